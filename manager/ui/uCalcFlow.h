#pragma once

// The parameter dialog of the traffic estimate "流量估算": working hours a day, working days a
// month and the refresh interval in 0.1 s, digits only. The estimate reads and checks the fields.

#include "manager/ui/uBaseDlg.h"

class QLineEdit;

class TfrmCalcFlow : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmCalcFlow(QWidget* parent = nullptr);

    QLineEdit* edtHour = nullptr;
    QLineEdit* edtDay = nullptr;
    QLineEdit* edtRefresh = nullptr;
};
