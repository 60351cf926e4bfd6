#pragma once

// The parameter dialog of the traffic estimate "流量估算": working hours a day, working days a
// month and the refresh interval in 0.1 s, digits only; and the detailed estimate of the Net
// editor's device that asks for them.

#include "manager/ui/uBaseDlg.h"

class QLineEdit;
class TfrmNetPrjEditor;

class TfrmCalcFlow : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmCalcFlow(QWidget* parent = nullptr);

    // Shows the days, the hours and refreshMs / 100; true when the user confirmed valid values
    // (1-24 hours, 1-31 days, 1-60000 tenths), which then replace the three (refresh in ms).
    bool AskEstimateParameters(int& hours, int& days, int& refreshMs);

    QLineEdit* edtHour = nullptr;
    QLineEdit* edtDay = nullptr;
    QLineEdit* edtRefresh = nullptr;
};

// The Net editor's traffic estimate of its device's first IO server, with the editor's parameters
// (a refresh of 0 becomes 10000 ms), which keep what the user confirmed. Refusals and results are
// shown in boxes; invalid parameters end it silently.
void DetailedEstimate(TfrmNetPrjEditor& editor, TfrmCalcFlow& calc);
