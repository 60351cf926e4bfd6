#pragma once

#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace platform {

enum class MsgIcon { Information, Error, Question };
enum class MsgButtons { Ok, OkCancel, YesNo };
enum class MsgResult { Ok, Cancel, Yes, No };

// Message boxes and the text query. With a display they are modal, stay-on-top Qt dialogs;
// headless, the text goes to stderr and to the log sink, and the default answer comes back
// (Ok for Ok, Cancel for OkCancel, No for YesNo; the text query is not confirmed).
class DialogService {
  public:
    virtual ~DialogService() = default;
    // owner may be null: the application's active window is used, else none.
    virtual MsgResult MessageBox(QWidget* owner, MsgIcon icon, const QString& caption, const QString& text,
                                 MsgButtons buttons) = 0;
    // True when confirmed; value holds the typed text then.
    virtual bool QueryText(const QString& caption, const QString& prompt, QString& value) = 0;
};

// True when no display is available (no DISPLAY / WAYLAND_DISPLAY) or QT_QPA_PLATFORM=offscreen.
bool IsHeadless();

// Where headless dialogs write their texts besides stderr (the server hands its exception log).
using DialogLogSink = std::function<void(const QString& line)>;

std::unique_ptr<DialogService> MakeGuiDialogService();
std::unique_ptr<DialogService> MakeHeadlessDialogService(DialogLogSink sink);

// The process-wide service: GUI or headless by IsHeadless(), unless one was installed.
DialogService& Dialogs();
// Installs a service (tests, programs with their own log); null restores the default.
void SetDialogService(std::unique_ptr<DialogService> service);
// Sets the log sink of the default headless service.
void SetHeadlessLogSink(DialogLogSink sink);

}  // namespace platform
