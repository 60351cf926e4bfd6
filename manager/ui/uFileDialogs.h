#pragma once

// The manager's open and save dialogs behind one service, as message boxes are: with a display a
// modal Qt file dialog; headless, the request goes to the log and the dialog counts as cancelled.
// Tests install their own.

#include <QString>

#include <memory>

class QWidget;

struct TFileDialogSpec {
    QString Title;
    QString Filter;         // "description(*.ext)"
    QString DefaultSuffix;  // without the dot
    bool Save = false;
    bool MustExist = false;  // an open dialog that takes existing files only
};

class TFileDialogs {
  public:
    virtual ~TFileDialogs() = default;
    // The chosen file, empty when cancelled. The dialog starts in folder with no file name.
    virtual QString Choose(QWidget* owner, const TFileDialogSpec& spec, const QString& folder) = 0;
};

// The process-wide service: GUI or headless by platform::IsHeadless(), unless one was installed.
TFileDialogs& FileDialogs();
// Installs a service; null restores the default.
void SetFileDialogs(std::unique_ptr<TFileDialogs> dialogs);

// The manager's dialogs.
TFileDialogSpec ConfigOpenDialog();     // dlgOpen
TFileDialogSpec ConfigSaveDialog();     // dlgSave
TFileDialogSpec DeveloperOpenDialog();  // dlgOpenVEK
