#pragma once

// The LAN device editor "VEK本地局域网设备编辑器": the device's address (IP or host name), display
// name and the (hidden) optimisation level.

#include "manager/ui/uBaseDlg.h"

class QComboBox;
class QLineEdit;
class TOpcCfgPrj;

class TfrmLanPrjGroupEditor : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmLanPrjGroupEditor(QWidget* parent = nullptr);

    // Edits the project; true when confirmed. Opening names a nameless project "VEK".
    bool ExecuteLanEditor(TOpcCfgPrj& prj);

    QLineEdit* edtIP = nullptr;
    QLineEdit* edtDispName = nullptr;
    QComboBox* OptLevel = nullptr;

  protected:
    bool CheckOk() override;

  private:
    TOpcCfgPrj* prj_ = nullptr;
};
