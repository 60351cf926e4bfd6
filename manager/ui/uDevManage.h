#pragma once

// Remote management of a Net device "VEK设备远程管理": a first login (behind the panel
// "正在连接服务器...") tells what the user's password may change; the user ticks the passwords of
// the three priorities, the network configuration mode and the minimum refresh interval to change;
// OK sends them as one management command and the dialog closes with the outcome. Every way out
// ends the session: the project at rest without error, the tree rebuilt, the configuration saved.
// The dialog has no system buttons; while a login runs, "取消" (or Escape) cancels it and the
// project is left as it was before the session.

#include "manager/model/DevManageSession.h"
#include "manager/ui/uBaseDlg.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TOpcCfgPrj;
class TfraNetParam;

class TfrmDevManage : public TfrmBaseDlg {
    Q_OBJECT
  public:
    TfrmDevManage(TOpcCfgPrj& prj, QWidget* parent = nullptr);

    // Starts the first login and shows the dialog modally until it closes; true after a successful
    // management command. The session ends also when the dialog's loop is left otherwise.
    bool Execute();

    // Cancels the login that runs, or ends the session; the dialog closes.
    void reject() override;

    QWidget* pnlWait = nullptr;
    QLabel* lbWait = nullptr;
    QPushButton* btnWaitCancel = nullptr;
    QCheckBox* chkHighPass = nullptr;
    QLineEdit* edtHighPass = nullptr;
    QCheckBox* chkMidPass = nullptr;
    QLineEdit* edtMidPass = nullptr;
    QCheckBox* chkLowPass = nullptr;
    QLineEdit* edtLowPass = nullptr;
    QLabel* lbPassNote = nullptr;
    QCheckBox* chkNetCfgMode = nullptr;
    QGroupBox* rdNetCfgMode = nullptr;
    QButtonGroup* rdNetCfgModeItems = nullptr;  // ids are the item indexes
    QCheckBox* chkRefreshMin = nullptr;
    TfraNetParam* fraNet = nullptr;
    QTimer* tmBeginManage = nullptr;
    QTimer* tmWaitManage = nullptr;

  protected:
    bool CheckOk() override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QCheckBox* AddPassword(const char* box, const char* edit, const QString& caption, QLineEdit*& field);
    void UpdateControls();
    void OnBeginManage();
    void OnWaitManage();
    // Ends the session and closes the dialog with the result.
    void Finish(int result);

    TOpcCfgPrj& prj_;
    TDevManageSession session_;
    // A login runs (the first one or the management one): cancelling it leaves the project as it
    // was.
    bool loginRunning_ = false;
    bool finished_ = false;
};

// Opens the remote management of a Net project modally (other kinds are not managed remotely);
// true after a successful management command.
bool ManageDevice(TOpcCfgPrj& prj, QWidget* owner = nullptr);
