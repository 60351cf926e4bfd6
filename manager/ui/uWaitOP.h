#pragma once

// The waiting dialog of a single-device refresh: modal, without system buttons; it looks at the
// project every 300 ms and closes once the project is at rest, with OK when it ended without a net
// error and with Cancel otherwise. Its button "取消" (or Escape, or closing it) cancels the refresh:
// the device is left as it was before.

#include "manager/ui/uBaseDlg.h"

class QTimer;
class TOpcCfgPrj;

class TfrmWaitOP : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmWaitOP(QWidget* parent = nullptr);

    // Waits for the project, whose refresh has been started; true when it ended without error.
    bool WaitForRefresh(TOpcCfgPrj& prj);

    // Cancels the refresh that runs.
    void reject() override;

    QTimer* tmWait = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void OnWait();

    TOpcCfgPrj* prj_ = nullptr;
    bool finishing_ = false;
};
