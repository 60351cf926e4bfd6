#pragma once

// The Net device editor "VEK网络设备编辑器": serial number, password, display name, the login
// server (built-in or custom), whether the password stays out of the file, and for a new device
// whether it is refreshed once confirmed.

#include "manager/ui/uBaseDlg.h"

#include <functional>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class TOpcCfgPrj;

class TfrmNetPrjEditor : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmNetPrjEditor(QWidget* parent = nullptr);

    // Edits the project; true when confirmed, the project then holding the fields.
    bool ExecuteNetEditor(TOpcCfgPrj& prj);

    // The traffic estimate of the project being edited; the button is enabled only while one is
    // set.
    void SetFlowEstimate(std::function<void(TfrmNetPrjEditor&)> estimate);
    TOpcCfgPrj* Project() const { return prj_; }
    // The estimate's parameters, kept for the editing session.
    int EstimateHours = 8;
    int EstimateDays = 30;
    int EstimateRefreshMs = 0;

    QLineEdit* edtGroup = nullptr;
    QLineEdit* edtPass = nullptr;
    QLineEdit* edtDispName = nullptr;
    QCheckBox* chkDefServer = nullptr;
    QGroupBox* grpCustomServer = nullptr;
    QLineEdit* edtServer = nullptr;
    QLineEdit* edtPort = nullptr;
    QLineEdit* edtServerBak = nullptr;
    QLineEdit* edtPortBak = nullptr;
    QCheckBox* chkNoPass = nullptr;
    QCheckBox* chkAutoRefresh = nullptr;
    QPushButton* btnFlowCalc = nullptr;

  protected:
    bool CheckOk() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Load();
    void Store();
    void ApplyDefServer();

    TOpcCfgPrj* prj_ = nullptr;
    std::function<void(TfrmNetPrjEditor&)> estimate_;
};
