#pragma once

// The input box: a word-wrapped prompt, one edit, OK and Cancel.

#include "manager/ui/uBaseDlg.h"

class QLabel;
class QLineEdit;

class TfrmInpBox : public TfrmBaseDlg {
    Q_OBJECT
  public:
    explicit TfrmInpBox(QWidget* parent = nullptr);

    QLabel* lbPrompt = nullptr;
    QLineEdit* edtVal = nullptr;
};

// Asks for a text with the input box of owner (created on first use); true when confirmed, value
// then holding the typed text. Cancelled, value stays as it was.
bool InputText(QWidget* owner, QString& value, const QString& prompt);
