/*
 * Builds the server's main window and drives its life: the constructor creates the log, tray icon
 * and window channel, then starts the scheduler. After each scheduler step OnStepped either
 * finishes a pending stop or recounts the OPC clients, which may end the program. Closing by the
 * user only hides to the tray unless Ctrl is held or a Modbus port is set; a granted close starts
 * the stop and is turned down until StopMayFinish allows it, then tears down and emits Closed. Log
 * entries go through AddLogEntry, and the start line is written once before the first entry.
 */
#include "server/ui/uMain.h"

#include "common/QmCommonFun.h"
#include "platform/DialogService.h"
#include "platform/Folders.h"
#include "platform/WindowChannel.h"
#include "server/core/CoreScheduler.h"
#include "server/core/ServerStatusModel.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/ui/ExceptionLog.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace {

const QString kClientsConnected = QStringLiteral("个客户端连接");
constexpr int kClientWidth = 364;
constexpr int kClientHeight = 215;
// Largest size of the form, less its frame.
constexpr int kMaxClientWidth = 453;
// In Modbus mode the constructor overrides the width limits with kModbusWidth.
constexpr int kMaxClientHeight = 274;
constexpr int kModbusWidth = 600;
constexpr int kTrayFrames = 4;
constexpr int kTrayFrameMs = 250;

// Time prefix of the log lines.
QString LogStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd,HH:mm:ss] : "));
}

// One frame of the tray animation: the program's badge with a marker at one of four corners.
QIcon TrayFrame(int frame) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0, 90, 170));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(2, 2, 28, 28, 6, 6);
    painter.setPen(Qt::white);
    QFont font;
    font.setBold(true);
    font.setPixelSize(18);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("V"));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 200, 0));
    // Frames 0 to 3 move the marker clockwise: top-left (4,4), top-right (22,4), bottom-right
    // (22,22), bottom-left (4,22).
    const int x = frame == 1 || frame == 2 ? 22 : 4;
    const int y = frame >= 2 ? 22 : 4;
    painter.drawEllipse(x, y, 6, 6);
    return QIcon(pixmap);
}

}  // namespace

TfrmOpcServerMain::TfrmOpcServerMain(TVekMain& main, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      main_(main) {
    setObjectName(QStringLiteral("frmOpcServerMain"));
    setWindowTitle(kCaption);
    BuildForm();

    // The log: the start line goes in before the first entry of this run.
    startLine_ = QStringLiteral("OpcServerStart: ") + LogStamp();
    log_ = std::make_unique<TExceptionLog>(platform::ProgramFile(QStringLiteral("loginfo.txt")));
    // Headless message boxes write their texts to this log as well.
    platform::SetHeadlessLogSink([this](const QString& line) {
        // While HandleException shows its box, the sink stays silent, because the message is
        // already logged.
        if (!showingException_) {
            AddLogEntry(line);
        }
    });

    // A Modbus port fixes the width at 600, wide enough to show the Modbus panel placed at x 384.
    if (main_.Settings().ModbusPort > 0) {
        setMinimumWidth(kModbusWidth);
        setMaximumWidth(kModbusWidth);
        resize(kModbusWidth, height());
    }

    if (!platform::IsHeadless()) {
        for (int i = 0; i < kTrayFrames; ++i) {
            imgTray.push_back(TrayFrame(i));
        }
        TrayIcon1 = new QSystemTrayIcon(imgTray.front(), this);
        TrayIcon1->setToolTip(QStringLiteral("VekOpcServer"));
        connect(TrayIcon1, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Only a click or a double-click restores the window; other activations, such
                    // as the context menu, do not.
                    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                        RestoreFromTray();
                    }
                });
        tmTrayAnimation = new QTimer(this);
        tmTrayAnimation->setInterval(kTrayFrameMs);
        connect(tmTrayAnimation, &QTimer::timeout, this, &TfrmOpcServerMain::AnimateTray);
    }

    channel_ = new platform::TWindowChannel(kClassName, kCaption, this);
    channel_->OnMessage = [this](int message) {
        if (message == WM_SERVER_STOP) {
            CloseByProgram();
        }
    };
    channel_->OnRequest = [this](int message, const QByteArray& payload) {
        return AnswerServerRequest(main_, message, payload);
    };
    // A failed Listen is only reported; the window still runs, but the manager's stop message
    // cannot reach it.
    if (!channel_->Listen()) {
        std::fprintf(stderr, "VekOpcServer: the stop message cannot reach this window (%s)\n",
                     qPrintable(channel_->SocketPath()));
    }

    // The scheduler starts last, once everything its steps use through OnStepped exists.
    scheduler_->Start();
}

TfrmOpcServerMain::~TfrmOpcServerMain() {
    // The sink's function captures this window, so it is removed before the window goes.
    platform::SetHeadlessLogSink(nullptr);
}

QString TfrmOpcServerMain::LogPath() const {
    return log_->Path();
}

QString TfrmOpcServerMain::ServerStateCaption() const {
    return btnViewServerState->text();
}

void TfrmOpcServerMain::BuildForm() {
    resize(kClientWidth, kClientHeight);
    setMinimumSize(kClientWidth, kClientHeight);
    setMaximumSize(kMaxClientWidth, kMaxClientHeight);

    lbAppName = new QLabel(QStringLiteral("VekOpcServer V2.6.4"), this);
    lbAppName->setObjectName(QStringLiteral("lbAppName"));
    QFont bold = lbAppName->font();
    bold.setBold(true);
    lbAppName->setFont(bold);
    lbAppName->setGeometry(24, 20, 320, 24);

    lbCompName = new QLabel(this);
    lbCompName->setObjectName(QStringLiteral("lbCompName"));
    lbCompName->setGeometry(24, 52, 320, 20);

    lbClient = new QLabel(QStringLiteral("0客户端连接"), this);
    lbClient->setObjectName(QStringLiteral("lbClient"));
    lbClient->setGeometry(24, 96, 320, 20);

    btnViewServerState = new QPushButton(QStringLiteral("查看服务器状态"), this);
    btnViewServerState->setObjectName(QStringLiteral("btnViewServerState"));
    btnViewServerState->setGeometry(24, 160, 140, 28);
    connect(btnViewServerState, &QPushButton::clicked, this, &TfrmOpcServerMain::OnViewServerState);

    pnlModbus = new QWidget(this);
    pnlModbus->setObjectName(QStringLiteral("pnlModbus"));
    // The panel lies beyond the normal width of 364 to 453 and is seen only in the 600-pixel
    // Modbus mode.
    pnlModbus->setGeometry(384, 4, 346, 208);

    scheduler_ = new TCoreScheduler(main_, this);
    scheduler_->setObjectName(QStringLiteral("scheduler"));
    connect(scheduler_, &TCoreScheduler::Stepped, this, &TfrmOpcServerMain::OnStepped);

    // The window is centred on the primary screen's available area; without a screen it stays
    // where it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

bool TfrmOpcServerMain::IsChannelListening() const {
    return channel_->IsListening();
}

void TfrmOpcServerMain::OnStepped() {
    if (main_.IsStopping()) {
        // The steps carry out the writes the stop waits for; the window closes once they are out.
        if (main_.StopMayFinish()) {
            // The close permission was granted when the stop began, so this close goes through
            // closeEvent to the teardown.
            close();
        }
        return;
    }
    CountClients();
}

bool TfrmOpcServerMain::CountClients() {
    // Without a count hook the count is 0.
    const int n = main_.Hooks().OpcServerCount ? main_.Hooks().OpcServerCount() : 0;
    // shownClients_ starts at -1, so the first step always updates the label; with a Modbus port
    // every step goes on to the end check.
    if (n == shownClients_ && main_.Settings().ModbusPort <= 0) {
        return false;
    }
    shownClients_ = n;
    lbClient->setText(QString::number(n) + kClientsConnected);
    if (!main_.MayEndOnItsOwn(n)) {
        return false;
    }
    // The status dialog runs its own modal loop inside OnViewServerState, so it is closed first to
    // let the window close.
    if (statusOpen_ && CloseServerState) {
        CloseServerState();
    }
    CloseByProgram();
    return true;
}

void TfrmOpcServerMain::OnViewServerState() {
    // The flag is set only while ShowServerState blocks in the dialog, which lets CountClients
    // know it must close it.
    statusOpen_ = true;
    if (ShowServerState) {
        ShowServerState();
    }
    statusOpen_ = false;
}

void TfrmOpcServerMain::CloseByProgram() {
    closeAllowed_ = true;
    close();
}

void TfrmOpcServerMain::closeEvent(QCloseEvent* event) {
    // A user close without Ctrl and with no Modbus port only hides the window.
    if (!closeAllowed_ && ((QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) != 0 ||
                           main_.Settings().ModbusPort > 0)) {
        closeAllowed_ = true;
    }
    if (!closeAllowed_) {
        event->ignore();
        HideToTray();
        return;
    }
    // Writes clients were told were taken go out before the projects leave; the scheduler goes on
    // stepping them and the window closes again once they are acknowledged or their time is up.
    main_.BeginStop();
    // The stop is turned down while writes are still pending; OnStepped closes again once
    // StopMayFinish allows it.
    if (!main_.StopMayFinish()) {
        event->ignore();
        return;
    }
    scheduler_->Stop();
    if (TrayIcon1 != nullptr) {
        tmTrayAnimation->stop();
        TrayIcon1->hide();
    }
    main_.ReportUnsentWrites();
    main_.DisconnectAll();
    event->accept();
    emit Closed();
}

void TfrmOpcServerMain::HideToTray() {
    // Headless there is no tray icon, and the window is simply hidden.
    if (TrayIcon1 != nullptr && !QSystemTrayIcon::isSystemTrayAvailable()) {
        // Without a tray the hidden window could not be brought back: minimise it instead.
        showMinimized();
        return;
    }
    if (TrayIcon1 != nullptr) {
        TrayIcon1->show();
        tmTrayAnimation->start();
    }
    hide();
}

void TfrmOpcServerMain::RestoreFromTray() {
    showNormal();
    activateWindow();
    // Only reached from the tray icon's signal, so the icon and its timer exist here.
    tmTrayAnimation->stop();
    TrayIcon1->hide();
}

void TfrmOpcServerMain::AnimateTray() {
    // The frame index cycles 0, 1, 2, 3, 0 over the four frames.
    trayFrame_ = (trayFrame_ + 1) % imgTray.size();
    TrayIcon1->setIcon(imgTray[trayFrame_]);
}

void TfrmOpcServerMain::HandleException(const QString& message) {
    AddLogEntry(message);
    // Headless, the box writes its text to the log sink; the entry is already there.
    showingException_ = true;
    ShowError(message, this);
    showingException_ = false;
}

void TfrmOpcServerMain::AddLogEntry(const QString& text) {
    if (!startLine_.isEmpty()) {
        log_->Append(startLine_);
        startLine_.clear();
    }
    log_->Append(LogStamp() + text);
}
