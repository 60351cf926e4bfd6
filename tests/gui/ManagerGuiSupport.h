#pragma once

// What the manager's GUI tests share: a dialog service and file dialogs that record what was
// asked and answer as told, running code inside the next modal dialog, and folders of a test.

#include "manager/ui/uFileDialogs.h"
#include "platform/DialogService.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <vector>

class QWidget;

namespace mgrgui {

struct TBox {
    platform::MsgIcon Icon;
    QString Caption;
    QString Text;
    platform::MsgButtons Buttons;
};

// Message boxes recorded; answers taken from the queue, else the headless default.
class RecordingDialogs : public platform::DialogService {
  public:
    platform::MsgResult MessageBox(QWidget* owner, platform::MsgIcon icon, const QString& caption,
                                   const QString& text, platform::MsgButtons buttons) override;
    bool QueryText(const QString& caption, const QString& prompt, QString& value) override;

    QStringList Texts() const;

    std::vector<TBox> boxes;
    std::deque<platform::MsgResult> answers;
};

struct TFileAsk {
    TFileDialogSpec Spec;
    QString Folder;
};

// File dialogs recorded; each answers the next file of the queue, empty (cancelled) when none.
class RecordingFileDialogs : public TFileDialogs {
  public:
    QString Choose(QWidget* owner, const TFileDialogSpec& spec, const QString& folder) override;

    std::vector<TFileAsk> asked;
    std::deque<QString> files;
};

// Installs both recorders for the life of the object.
class Recorders {
  public:
    Recorders();
    ~Recorders();
    Recorders(const Recorders&) = delete;
    Recorders& operator=(const Recorders&) = delete;

    RecordingDialogs& boxes;
    RecordingFileDialogs& files;
};

// Runs fn with the next modal dialog once it runs its loop; the test fails when none comes.
void OnModal(std::function<void(QWidget* modal)> fn);

// The private temporary folder of the test process, and a fresh folder below it.
QString TestRoot();
QString FreshDir(const QString& name);
void WriteFile(const QString& path, const QByteArray& bytes);
QByteArray ReadFile(const QString& path);

// Registers a server at serverFile under the classes root as the server's registration does.
void RegisterServer(const QString& serverFile);
void UnregisterServer();

}  // namespace mgrgui
