/*
 * Factories and helpers that the manager's dialogs use to build their edits and refuse input, so
 * every edit gets its object name and length limit, and number fields get a digits-only validator,
 * in the same way.
 */
#include "manager/ui/uDlgControls.h"

#include "common/QmCommonFun.h"

#include <QLineEdit>
#include <QRegularExpressionValidator>

QLineEdit* NewEdit(QWidget* parent, const QString& name, int maxLength) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    // Zero or a negative length keeps the QLineEdit default limit.
    if (maxLength > 0) {
        edit->setMaxLength(maxLength);
    }
    return edit;
}

QLineEdit* NewDigitsEdit(QWidget* parent, const QString& name, int maxLength) {
    QLineEdit* edit = NewEdit(parent, name, maxLength);
    // The validator is parented to the edit, so it goes with it; the pattern also accepts an empty
    // text.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    return edit;
}

int FieldInt(const QLineEdit* edit) {
    return edit->text().toInt();
}

bool RefuseInput(QWidget* owner, const QString& text, QWidget* field) {
    ShowError(text, owner);
    field->setFocus();
    return false;
}
