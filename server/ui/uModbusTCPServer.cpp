/*
 * Hosts the Modbus TCP server panel inside the main window's Modbus area and runs the server when
 * a Modbus port is set. Activate starts the server and its state label, and the timer then
 * refreshes the read and write counters from it. The panel clears those counters and exports the
 * address table of the variables as a web page. Without a running server the counters show zeros
 * and the buttons keep working.
 */
#include "server/ui/uModbusTCPServer.h"

#include "common/QmCommonFun.h"
#include "platform/DialogService.h"
#include "platform/ServiceManager.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/modbus/ModbusAddressTable.h"
#include "server/modbus/ModbusTcpServer.h"
#include "server/modbus/uModbusTCPServer_Map.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

namespace {

// Room between the group box and the window's right edge.
constexpr int kRightMargin = 12;

}  // namespace

TfrmModbusTCP::TfrmModbusTCP(TVekMain& main, QWidget* host) : QWidget(host), main_(main) {
    setObjectName(QStringLiteral("frmModbusTCP"));
    setWindowTitle(QStringLiteral("VEK Modbus TCP Server"));
    BuildForm();
    const int port = main_.Settings().ModbusPort;
    // With no port the panel stays hidden and no server or timer is started.
    if (port <= 0) {
        hide();
        return;
    }
    if (host != nullptr) {
        auto* fill = new QVBoxLayout(host);
        fill->setContentsMargins(0, 0, 0, 0);
        fill->addWidget(this);
        // The window shows the left part of its Modbus area only.
        const QWidget* window = host->parentWidget();
        const int visible =
            window != nullptr ? std::min(host->width(), window->width() - host->x()) : host->width();
        grpModbus->setMaximumWidth(visible - kRightMargin);
        show();  // on screen with the window
    }
    Activate(port);
}

TfrmModbusTCP::~TfrmModbusTCP() = default;

void TfrmModbusTCP::BuildForm() {
    grpModbus = new QGroupBox(QStringLiteral("Modbus TCP Server"), this);
    QGroupBox* box = grpModbus;
    st1 = new QLabel(box);
    st1->setObjectName(QStringLiteral("st1"));
    st1->setWordWrap(true);
    stRW = new QLabel(box);
    stRW->setObjectName(QStringLiteral("stRW"));
    btnClear = new QPushButton(QStringLiteral("计数器清零"), box);
    btnClear->setObjectName(QStringLiteral("btnClear"));
    btnExport = new QPushButton(QStringLiteral("导出变量地址表"), box);
    btnExport->setObjectName(QStringLiteral("btnExport"));
    connect(btnClear, &QPushButton::clicked, this, &TfrmModbusTCP::OnClear);
    connect(btnExport, &QPushButton::clicked, this, &TfrmModbusTCP::OnExport);

    auto* inBox = new QVBoxLayout(box);
    inBox->addWidget(st1);
    inBox->addWidget(stRW);
    inBox->addStretch();
    inBox->addWidget(btnClear);
    inBox->addWidget(btnExport);
    auto* outer = new QHBoxLayout(this);
    outer->addWidget(box);
    outer->addStretch();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kRefreshMs);
    connect(Timer1, &QTimer::timeout, this, &TfrmModbusTCP::OnTimer);

    dlgSave = new QFileDialog(this);
    dlgSave->setObjectName(QStringLiteral("dlgSave"));
    dlgSave->setAcceptMode(QFileDialog::AcceptSave);
    dlgSave->setDefaultSuffix(QStringLiteral("htm"));
    dlgSave->setNameFilter(QStringLiteral("网页文件(*.htm)"));
    dlgSave->selectFile(QStringLiteral("ModbusTCP变量地址表.htm"));
}

void TfrmModbusTCP::Activate(int port) {
    mb = std::make_unique<TModbusTcpServer>(main_);
    std::string why;
    if (mb->Start(port, &why)) {
        st1->setText(QStringLiteral("服务器成功启动,端口:") + QString::number(port));
    } else {
        // A server that failed to start is dropped, so the counters show zeros and clearing does
        // nothing.
        mb.reset();
        st1->setText(QStringLiteral("服务器无法! 端口被占用:") + QString::number(port));
        // The panel names the usual cause only; the log of a headless run gets the real one.
        platform::ServiceLog(platform::LogPriority::Error,
                             QStringLiteral("VekOpcServer: Modbus TCP port %1: %2")
                                 .arg(port)
                                 .arg(QString::fromStdString(why)));
    }
    ShowCounters();
    // The timer runs even after a failed start, so the counters keep being shown as zeros.
    Timer1->start();
}

void TfrmModbusTCP::OnTimer() {
    ShowCounters();
    // The idle count advances by kIdleSecondsPerTick on every tick after the counters are shown.
    ModbusIdleSeconds += kIdleSecondsPerTick;
}

void TfrmModbusTCP::ShowCounters() {
    std::uint32_t counts[4] = {0, 0, 0, 0};
    if (mb) {
        counts[0] = mb->Counters.ReadCount;
        counts[1] = mb->Counters.WriteCount;
        counts[2] = mb->Counters.ReadErrors;
        counts[3] = mb->Counters.WriteErrors;
    }
    stRW->setText(
        QString::asprintf("读:%u,写:%u\n读错误:%u,写错误%u", counts[0], counts[1], counts[2], counts[3]));
}

void TfrmModbusTCP::OnClear() {
    if (mb) {
        mb->Counters.Clear();
    }
    ShowCounters();
}

void TfrmModbusTCP::OnExport() {
    // A cancelled dialog, or one with no file chosen, leaves nothing to export.
    if (dlgSave->exec() != QDialog::Accepted || dlgSave->selectedFiles().isEmpty()) {
        return;
    }
    ExportAddressTable(dlgSave->selectedFiles().front());
}

bool TfrmModbusTCP::ExportAddressTable(const QString& fileName) {
    QString why;
    if (!SaveModbusAddressTable(ModbusAddressTable(main_), fileName, &why)) {
        ShowError(QStringLiteral("无法保存文件 %1: %2").arg(fileName, why), this);
        return false;
    }
    // Headless there is no desktop to open the page, so the saved file is only written.
    if (!platform::IsHeadless()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(fileName));
    }
    return true;
}
