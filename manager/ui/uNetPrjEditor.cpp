/*
 * Edits a Net project. ExecuteNetEditor points prj_ at the project, Load copies it into the
 * fields, the dialog runs, and only on confirmation does Store write the fields back. During exec,
 * CheckOk checks the serial number and display name against the project through CheckNetEditor,
 * and checks the port through CheckServerPort. The built-in server check box disables the custom
 * server group, and the estimate button calls whatever SetFlowEstimate installed.
 */
#include "manager/ui/uNetPrjEditor.h"

#include "common/QmCommonFun.h"
#include "link/LinkConstants.h"
#include "manager/model/DeviceRules.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/uDlgControls.h"

#include <QCheckBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kPortZero = QStringLiteral("0");

}  // namespace

TfrmNetPrjEditor::TfrmNetPrjEditor(QWidget* parent) : TfrmBaseDlg(parent) {
    setObjectName(QStringLiteral("frmNetPrjEditor"));
    setWindowTitle(QStringLiteral("VEK网络设备编辑器"));
    auto* layout = new QVBoxLayout(Client());

    auto* device = new QFormLayout;
    edtGroup = NewDigitsEdit(Client(), QStringLiteral("edtGroup"), 11);
    // The event filter watches this edit losing focus, so it can fill in a default display name.
    edtGroup->installEventFilter(this);
    edtPass = NewEdit(Client(), QStringLiteral("edtPass"), LinkConstants::kMaxPasswordChars);
    edtPass->setEchoMode(QLineEdit::Password);
    edtDispName = NewEdit(Client(), QStringLiteral("edtDispName"), 15);
    device->addRow(QStringLiteral("设备序号"), edtGroup);
    device->addRow(QStringLiteral("设备密码"), edtPass);
    device->addRow(new QLabel(QStringLiteral("设备显示名(也是OPC的变量组名,整个工程中不可重复)"), Client()));
    device->addRow(edtDispName);
    layout->addLayout(device);

    chkNoPass = new QCheckBox(QStringLiteral("密码不保存到文件 (在OpcServer中需要手工输入)"), Client());
    chkNoPass->setObjectName(QStringLiteral("chkNoPass"));
    layout->addWidget(chkNoPass);

    chkDefServer = new QCheckBox(QStringLiteral("使用系统内置的登录服务器"), Client());
    chkDefServer->setObjectName(QStringLiteral("chkDefServer"));
    layout->addWidget(chkDefServer);
    connect(chkDefServer, &QCheckBox::toggled, this, &TfrmNetPrjEditor::ApplyDefServer);

    grpCustomServer = new QGroupBox(QStringLiteral("自定义登录服务器"), Client());
    grpCustomServer->setObjectName(QStringLiteral("grpCustomServer"));
    auto* server = new QFormLayout(grpCustomServer);
    edtServer = NewEdit(grpCustomServer, QStringLiteral("edtServer"));
    edtPort = NewDigitsEdit(grpCustomServer, QStringLiteral("edtPort"), 5);
    edtServerBak = NewEdit(grpCustomServer, QStringLiteral("edtServerBak"));
    edtPortBak = NewDigitsEdit(grpCustomServer, QStringLiteral("edtPortBak"), 5);
    server->addRow(QStringLiteral("服务器地址"), edtServer);
    server->addRow(QStringLiteral("端口"), edtPort);
    server->addRow(edtServerBak);  // the backup server is kept but not shown
    server->addRow(edtPortBak);
    edtServerBak->hide();
    edtPortBak->hide();
    layout->addWidget(grpCustomServer);

    chkAutoRefresh = new QCheckBox(QStringLiteral("确认后自动刷新本设备，以获取变量信息"), Client());
    chkAutoRefresh->setObjectName(QStringLiteral("chkAutoRefresh"));
    layout->addWidget(chkAutoRefresh);

    btnFlowCalc = new QPushButton(QStringLiteral("流量估算"), Client());
    btnFlowCalc->setObjectName(QStringLiteral("btnFlowCalc"));
    btnFlowCalc->setAutoDefault(false);
    // The button stays disabled until SetFlowEstimate installs a callback.
    btnFlowCalc->setEnabled(false);
    connect(btnFlowCalc, &QPushButton::clicked, this, [this] {
        if (estimate_) {
            estimate_(*this);
        }
    });
    layout->addWidget(btnFlowCalc);
}

void TfrmNetPrjEditor::SetFlowEstimate(std::function<void(TfrmNetPrjEditor&)> estimate) {
    estimate_ = std::move(estimate);
    // Passing an empty function disables the button again.
    btnFlowCalc->setEnabled(static_cast<bool>(estimate_));
}

bool TfrmNetPrjEditor::ExecuteNetEditor(TOpcCfgPrj& prj) {
    prj_ = &prj;
    Load();
    const bool confirmed = exec() == QDialog::Accepted;
    if (confirmed) {
        Store();
    }
    prj_ = nullptr;
    return confirmed;
}

void TfrmNetPrjEditor::Load() {
    TOpcCfgPrj& prj = *prj_;
    const TOpcCfgMgr& mgr = prj.Mgr();
    // The estimate parameters restart from 8 hours, 30 days and the project's refresh delay each
    // time the editor opens.
    EstimateHours = 8;
    EstimateDays = 30;
    EstimateRefreshMs = prj.Server_RefreshDelayMS;

    // The auto-refresh box is shown only while the manager is adding a device, and its state comes
    // from the manager, not from the project.
    chkAutoRefresh->setVisible(mgr.EditorAdding);
    chkAutoRefresh->setChecked(mgr.AutoRefreshAfterAdd);

    edtServer->setText(prj.Address);
    edtPort->setText(QString::number(prj.Port));
    edtServerBak->setText(prj.AddressBak);
    edtPortBak->setText(QString::number(prj.PortBak));
    edtGroup->setText(prj.Name);
    edtPass->setText(prj.Password);
    chkNoPass->setChecked(prj.NoSavePass);
    edtDispName->setText(prj.DispName);

    // With the built-in server, the custom fields show empty addresses and port 0 rather than what
    // the project holds.
    const bool builtIn = prj.IsDefaultServer();
    if (builtIn) {
        edtServer->clear();
        edtPort->setText(kPortZero);
        edtServerBak->clear();
        edtPortBak->setText(kPortZero);
    }
    chkDefServer->setChecked(builtIn);
    // Called directly because setChecked emits toggled only when the state changes, and the
    // group's enabled state must match in either case.
    ApplyDefServer();
    edtGroup->setFocus();
}

void TfrmNetPrjEditor::ApplyDefServer() {
    SetEnabledDeep(grpCustomServer, !chkDefServer->isChecked());
}

bool TfrmNetPrjEditor::eventFilter(QObject* watched, QEvent* event) {
    // Leaving the serial number names the device "VEK" when it has no name yet.
    if (watched == edtGroup && event->type() == QEvent::FocusOut && edtDispName->text().isEmpty() &&
        !edtGroup->text().isEmpty()) {
        edtDispName->setText(QStringLiteral("VEK"));
    }
    // Events are never consumed here; every one, including this focus loss, goes on to the base
    // class filter.
    return TfrmBaseDlg::eventFilter(watched, event);
}

bool TfrmNetPrjEditor::CheckOk() {
    // The serial number takes the focus first; a refusal then moves it to the field at fault
    // through RefuseInput.
    edtGroup->setFocus();
    const std::optional<TDeviceRefusal> refusal =
        CheckNetEditor(*prj_, edtGroup->text(), edtDispName->text());
    if (refusal) {
        return RefuseInput(this, refusal->Message,
                           refusal->Field == TDeviceField::Serial ? edtGroup : edtDispName);
    }
    // The port is checked in any case, but it is refused only while a custom server is in use.
    if (const QString why = CheckServerPort(edtPort->text()); !chkDefServer->isChecked() && !why.isEmpty()) {
        return RefuseInput(this, why, edtPort);
    }
    return true;
}

void TfrmNetPrjEditor::Store() {
    TOpcCfgPrj& prj = *prj_;
    // With the built-in server the fields are emptied first, so the project gets empty addresses
    // and ports of 0, since FieldInt gives 0 for an empty text.
    if (chkDefServer->isChecked()) {
        edtServer->clear();
        edtPort->clear();
        edtServerBak->clear();
        edtPortBak->clear();
    }
    prj.DispName = edtDispName->text();
    prj.Address = edtServer->text();
    prj.AddressBak = edtServerBak->text();
    prj.PortBak = FieldInt(edtPortBak);
    prj.Port = FieldInt(edtPort);
    prj.Name = edtGroup->text();
    prj.Password = edtPass->text();
    // This choice is stored on the manager, so it carries over to the next device added.
    prj.Mgr().AutoRefreshAfterAdd = chkAutoRefresh->isChecked();
    prj.NoSavePass = chkNoPass->isChecked();
}
