#pragma once

// The about box: the product line, the maker and, where the package installed them, a link to the
// product's documents, which opens with the system's handler for it. Only OK is shown; Escape closes
// the box as well.

#include "manager/ui/uBaseDlg.h"

class QLabel;

class TfrmAboutDlg : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmAboutDlg(QWidget* parent = nullptr);

    // Shows the box modally.
    void ShowAbout();

    QLabel* Label4 = nullptr;  // the link; hidden without the documents
};
