#pragma once

// The serial device editor "VEK本机串口设备编辑器": port number, slave address, baud rate, display
// name and the (hidden) optimisation level.

#include "manager/ui/uBaseDlg.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLineEdit;
class TOpcCfgPrj;

class TfrmComPrjGroupEditor : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmComPrjGroupEditor(QWidget* parent = nullptr);

    // Edits the project; true when confirmed. Opening names a nameless project "VEK".
    bool ExecuteComEditor(TOpcCfgPrj& prj);

    QLineEdit* edtComNum = nullptr;
    QLineEdit* edtSlaveID = nullptr;
    QGroupBox* cbBaud = nullptr;
    QButtonGroup* baudItems = nullptr;
    QLineEdit* edtDispName = nullptr;
    QComboBox* OptLevel = nullptr;

  protected:
    bool CheckOk() override;

  private:
    void Load();
    void Store();

    TOpcCfgPrj* prj_ = nullptr;
};
