/*
 * Builds the input box dialog and asks through it for one line of text, reusing a single box per
 * owner window.
 */
#include "manager/ui/uInpBox.h"

#include "common/QmCommonFun.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TfrmInpBox::TfrmInpBox(QWidget* parent) : TfrmBaseDlg(parent) {
    setObjectName(QStringLiteral("frmInpBox"));
    auto* layout = new QVBoxLayout(Client());
    lbPrompt = new QLabel(Client());
    lbPrompt->setObjectName(QStringLiteral("lbPrompt"));
    lbPrompt->setWordWrap(true);
    lbPrompt->setMinimumWidth(260);
    layout->addWidget(lbPrompt);
    edtVal = new QLineEdit(Client());
    edtVal->setObjectName(QStringLiteral("edtVal"));
    layout->addWidget(edtVal);
}

bool InputText(QWidget* owner, QString& value, const QString& prompt) {
    // Only direct children are searched, so a box owned by a child widget is not reused; a new box
    // is parented to owner and lives as long as it does.
    auto* box = owner->findChild<TfrmInpBox*>(QString(), Qt::FindDirectChildrenOnly);
    if (box == nullptr) {
        box = new TfrmInpBox(owner);
    }
    // Captions, title, prompt and text are set on every call because a reused box keeps what the
    // previous call left in it.
    box->btnDlgOk->setText(QStringLiteral("确认"));
    box->btnDlgCancel->setText(QStringLiteral("取消"));
    box->setWindowTitle(ApplicationTitle());
    box->lbPrompt->setText(prompt);
    box->edtVal->setText(value);
    box->edtVal->selectAll();
    box->edtVal->setFocus();
    if (box->exec() != QDialog::Accepted) {
        return false;
    }
    value = box->edtVal->text();
    return true;
}
