#pragma once

// The waiting dialog of a single-device refresh: modal, without system buttons and with both
// buttons disabled; it looks at the project every 300 ms and closes only once the project is at
// rest, with OK when it ended without a net error and with Cancel otherwise.

#include "manager/ui/uBaseDlg.h"

class QTimer;
class TOpcBaseNetClient;

class TfrmWaitOP : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmWaitOP(QWidget* parent = nullptr);

    // Waits for the project, whose refresh has been started; true when it ended without error.
    bool WaitForRefresh(const TOpcBaseNetClient& prj);

    // Ignored until the project has come to rest.
    void reject() override;

    QTimer* tmWait = nullptr;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void OnWait();

    const TOpcBaseNetClient* prj_ = nullptr;
    bool finishing_ = false;
};
