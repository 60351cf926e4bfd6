/*
 * Runs remote management as a modal dialog driven by two polling timers over a TDevManageSession.
 * Execute starts the login and tmBeginManage, which waits for the session to rest and then either
 * fails out or unlocks the controls the user's rights allow. OK sends the ticked changes and
 * starts tmWaitManage, which waits for the outcome and closes the dialog. Finish stops both
 * timers, closes the session and ends the loop; finished_ keeps Execute and reject from doing that
 * a second time, and loginRunning_ tells reject whether a login must be cancelled first.
 */
#include "manager/ui/uDevManage.h"

#include "common/QmCommonFun.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/uDlgControls.h"
#include "manager/ui/uNetParam.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The upper bound of the password lengths that lbPassNote states, passed to NewEdit for each
// password field.
constexpr int kPasswordLength = 16;
// Poll intervals: the first login is checked every 500 ms and the management command every 1000
// ms.
constexpr int kBeginManageMs = 500;
constexpr int kWaitManageMs = 1000;

}  // namespace

TfrmDevManage::TfrmDevManage(TOpcCfgPrj& prj, QWidget* parent)
    : TfrmBaseDlg(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint), prj_(prj), session_(prj) {
    setObjectName(QStringLiteral("frmDevManage"));
    setWindowTitle(QStringLiteral("VEK设备远程管理"));
    auto* layout = new QGridLayout(Client());
    int row = 0;
    chkHighPass =
        AddPassword("chkHighPass", "edtHighPass", QStringLiteral("修改高优先级密码："), edtHighPass);
    chkMidPass = AddPassword("chkMidPass", "edtMidPass", QStringLiteral("修改中优先级密码："), edtMidPass);
    chkLowPass = AddPassword("chkLowPass", "edtLowPass", QStringLiteral("修改低优先级密码："), edtLowPass);
    for (const auto& [box, edit] : {std::pair{chkHighPass, edtHighPass}, std::pair{chkMidPass, edtMidPass},
                                    std::pair{chkLowPass, edtLowPass}}) {
        layout->addWidget(box, row, 0);
        layout->addWidget(edit, row, 1);
        ++row;
    }
    lbPassNote = new QLabel(QStringLiteral("(密码长度可以是6-16位，包括字母和数字)"), Client());
    lbPassNote->setObjectName(QStringLiteral("lbPassNote"));
    layout->addWidget(lbPassNote, row++, 0, 1, 2);

    chkNetCfgMode = new QCheckBox(QStringLiteral("修改网络配置模式："), Client());
    chkNetCfgMode->setObjectName(QStringLiteral("chkNetCfgMode"));
    layout->addWidget(chkNetCfgMode, row++, 0, 1, 2);
    rdNetCfgMode = new QGroupBox(QStringLiteral("网络配置模式(请根据设备的实际网络情况选择)"), Client());
    rdNetCfgMode->setObjectName(QStringLiteral("rdNetCfgMode"));
    auto* modes = new QVBoxLayout(rdNetCfgMode);
    rdNetCfgModeItems = new QButtonGroup(rdNetCfgMode);
    const QString items[] = {QStringLiteral("低速网络/GPRS "), QStringLiteral("中速网络/3G "),
                             QStringLiteral("高速网络/有线宽带 "), QStringLiteral("不限速模式 ")};
    for (int i = 0; i < static_cast<int>(std::size(items)); ++i) {
        auto* item = new QRadioButton(items[i], rdNetCfgMode);
        item->setObjectName(QStringLiteral("rdNetCfgMode%1").arg(i));
        rdNetCfgModeItems->addButton(item, i);
        modes->addWidget(item);
    }
    layout->addWidget(rdNetCfgMode, row++, 0, 1, 2);

    chkRefreshMin = new QCheckBox(QStringLiteral("修改变量刷新间隔最小值："), Client());
    chkRefreshMin->setObjectName(QStringLiteral("chkRefreshMin"));
    layout->addWidget(chkRefreshMin, row++, 0, 1, 2);
    fraNet = new TfraNetParam(Client());
    fraNet->setObjectName(QStringLiteral("fraNet"));
    fraNet->lbRefresh->setText(QStringLiteral("变量刷新间隔最小值(单位0.1秒, 可取0-60000)"));
    layout->addWidget(fraNet, row++, 0, 1, 2);

    // Every change box stays disabled until the login reports the rights, and each toggle
    // recomputes which fields are enabled and whether OK shows.
    for (QCheckBox* box : {chkHighPass, chkMidPass, chkLowPass, chkNetCfgMode, chkRefreshMin}) {
        box->setEnabled(false);
        connect(box, &QCheckBox::toggled, this, &TfrmDevManage::UpdateControls);
    }
    btnDlgCancel->setText(QStringLiteral("退出"));
    UpdateControls();

    // Covers the dialog while the first login runs; its button cancels the login.
    pnlWait = new QWidget(this);
    pnlWait->setObjectName(QStringLiteral("pnlWait"));
    pnlWait->setAutoFillBackground(true);
    auto* waitLayout = new QVBoxLayout(pnlWait);
    lbWait = new QLabel(QStringLiteral("正在连接服务器..."), pnlWait);
    lbWait->setObjectName(QStringLiteral("lbWait"));
    lbWait->setAlignment(Qt::AlignCenter);
    QFont bold = lbWait->font();
    bold.setBold(true);
    lbWait->setFont(bold);
    btnWaitCancel = new QPushButton(QStringLiteral("取消"), pnlWait);
    btnWaitCancel->setObjectName(QStringLiteral("btnWaitCancel"));
    connect(btnWaitCancel, &QPushButton::clicked, this, &TfrmDevManage::reject);
    waitLayout->addStretch();
    waitLayout->addWidget(lbWait);
    waitLayout->addWidget(btnWaitCancel, 0, Qt::AlignHCenter);
    waitLayout->addStretch();
    // Everything except the wait panel stays locked until OnBeginManage knows that the login
    // succeeded.
    Client()->setEnabled(false);
    btnDlgOk->setEnabled(false);
    btnDlgCancel->setEnabled(false);

    tmBeginManage = new QTimer(this);
    tmBeginManage->setObjectName(QStringLiteral("tmBeginManage"));
    tmBeginManage->setInterval(kBeginManageMs);
    connect(tmBeginManage, &QTimer::timeout, this, &TfrmDevManage::OnBeginManage);
    tmWaitManage = new QTimer(this);
    tmWaitManage->setObjectName(QStringLiteral("tmWaitManage"));
    tmWaitManage->setInterval(kWaitManageMs);
    connect(tmWaitManage, &QTimer::timeout, this, &TfrmDevManage::OnWaitManage);
}

QCheckBox* TfrmDevManage::AddPassword(const char* box, const char* edit, const QString& caption,
                                      QLineEdit*& field) {
    auto* check = new QCheckBox(caption, Client());
    check->setObjectName(QString::fromLatin1(box));
    field = NewEdit(Client(), QString::fromLatin1(edit), kPasswordLength);
    // Readable while typed, masked once the field is left.
    field->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    return check;
}

void TfrmDevManage::resizeEvent(QResizeEvent* event) {
    TfrmBaseDlg::resizeEvent(event);
    // The panel is not in the layout, so at every resize it is sized by hand to cover the whole
    // dialog and kept on top.
    pnlWait->setGeometry(rect());
    pnlWait->raise();
}

void TfrmDevManage::UpdateControls() {
    edtHighPass->setEnabled(chkHighPass->isChecked());
    edtMidPass->setEnabled(chkMidPass->isChecked());
    edtLowPass->setEnabled(chkLowPass->isChecked());
    rdNetCfgMode->setEnabled(chkNetCfgMode->isChecked());
    // OK shows only while at least one change is ticked.
    btnDlgOk->setVisible(chkHighPass->isChecked() || chkMidPass->isChecked() || chkLowPass->isChecked() ||
                         chkNetCfgMode->isChecked() || chkRefreshMin->isChecked());
}

bool TfrmDevManage::Execute() {
    loginRunning_ = true;
    tmBeginManage->start();
    session_.StartLogin();
    const int result = exec();
    // exec can also return without Finish; in that case the session is ended here so that it is
    // not left open.
    if (!finished_) {
        tmBeginManage->stop();
        tmWaitManage->stop();
        finished_ = true;
        session_.Close();
    }
    return result == QDialog::Accepted;
}

void TfrmDevManage::OnBeginManage() {
    // The session is still busy, so the check is repeated at the next tick.
    if (!session_.IsAtRest()) {
        return;
    }
    tmBeginManage->stop();
    loginRunning_ = false;
    if (!session_.LoginSucceeded()) {
        ShowError(QStringLiteral("无法连接服务器，不能执行远程管理"), this);
        Finish(QDialog::Rejected);
        return;
    }
    pnlWait->hide();
    Client()->setEnabled(true);
    btnDlgOk->setEnabled(true);
    btnDlgCancel->setEnabled(true);
    const TManageRights rights = session_.Rights();
    chkHighPass->setEnabled(rights.HighPass);
    chkMidPass->setEnabled(rights.MidPass);
    chkLowPass->setEnabled(rights.LowPass);
    chkNetCfgMode->setEnabled(rights.NetCfgMode);
    // An exclusive group will not let its checked button be unchecked, so exclusivity is lifted
    // while every mode is cleared and no mode is preselected.
    rdNetCfgModeItems->setExclusive(false);
    for (QAbstractButton* item : rdNetCfgModeItems->buttons()) {
        item->setChecked(false);
    }
    rdNetCfgModeItems->setExclusive(true);
    // The minimum refresh row appears only with that right, while the other boxes stay visible and
    // are merely disabled.
    chkRefreshMin->setVisible(rights.RefreshMin);
    chkRefreshMin->setEnabled(rights.RefreshMin);
    fraNet->setVisible(rights.RefreshMin);
    // The field shows tenths of a second, so a delay of 2500 ms shows as 25.
    fraNet->edtRefresh->setText(QString::number(prj_.Server_RefreshDelayMS / 100));
}

bool TfrmDevManage::CheckOk() {
    TManageChoice choice;
    choice.High = chkHighPass->isChecked();
    choice.HighPass = edtHighPass->text();
    choice.Mid = chkMidPass->isChecked();
    choice.MidPass = edtMidPass->text();
    choice.Low = chkLowPass->isChecked();
    choice.LowPass = edtLowPass->text();
    choice.Mode = chkNetCfgMode->isChecked();
    // The button id is the mode's item index; with no mode picked, checkedId gives -1.
    choice.NetMode = static_cast<TNetCfgMode>(rdNetCfgModeItems->checkedId());
    choice.Refresh = chkRefreshMin->isChecked();
    choice.RefreshTenths = fraNet->edtRefresh->text();
    const TManageCommand command = session_.Send(choice);
    if (!command.Refusal.isEmpty()) {
        ShowError(command.Refusal, this);
        return false;
    }
    // With neither a refusal nor a Text there is nothing to wait for, and the dialog simply stays
    // open.
    if (!command.Text.isEmpty()) {
        // The command's login now counts as running, so Cancel (relabelled "取消") or Escape cancels
        // it.
        loginRunning_ = true;
        btnDlgOk->setEnabled(false);
        btnDlgCancel->setText(QStringLiteral("取消"));
        tmWaitManage->start();
    }
    return false;  // the dialog closes once the command's outcome is known
}

void TfrmDevManage::OnWaitManage() {
    if (!session_.IsAtRest()) {
        return;
    }
    tmWaitManage->stop();
    loginRunning_ = false;
    // Every outcome closes the dialog: failure as Rejected, and success as Accepted, which makes
    // Execute return true.
    if (!session_.CommandSucceeded()) {
        ShowError(QStringLiteral("远程管理失败"), this);
        Finish(QDialog::Rejected);
        return;
    }
    ShowInfo(QStringLiteral("远程管理成功!"), this);
    Finish(QDialog::Accepted);
}

void TfrmDevManage::reject() {
    // After Finish the session is already closed, and only the base close remains.
    if (finished_) {
        QDialog::reject();
        return;
    }
    // The running login is cancelled before Finish closes the session.
    if (loginRunning_) {
        loginRunning_ = false;
        session_.Cancel();
    }
    Finish(QDialog::Rejected);
}

// finished_ makes later reject and Execute calls skip the session.
void TfrmDevManage::Finish(int result) {
    finished_ = true;
    tmBeginManage->stop();
    tmWaitManage->stop();
    session_.Close();
    done(result);
}

bool ManageDevice(TOpcCfgPrj& prj, QWidget* owner) {
    // Only Net projects are managed; any other kind returns false without a dialog.
    if (prj.ComType != pkNet) {
        return false;
    }
    TfrmDevManage dialog(prj, owner);
    return dialog.Execute();
}
