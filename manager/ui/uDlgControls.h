#pragma once

// Controls the manager's dialogs share.

#include <QString>

class QLineEdit;
class QWidget;

// An edit of at most maxLength characters (0: no limit).
QLineEdit* NewEdit(QWidget* parent, const QString& name, int maxLength = 0);
// An edit that takes decimal digits only.
QLineEdit* NewDigitsEdit(QWidget* parent, const QString& name, int maxLength = 0);
// The integer of a digits field; 0 when it is empty.
int FieldInt(const QLineEdit* edit);
// Shows an input error over owner and gives field the focus; false.
bool RefuseInput(QWidget* owner, const QString& text, QWidget* field);
