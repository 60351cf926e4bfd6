/*
 * Gives the program one process-wide way to show message boxes and ask for a line of text. With a
 * display these are modal Qt dialogs; without one they become log lines and return a fixed default
 * answer. Dialogs() returns the installed service if there is one, else the headless or GUI
 * default chosen by IsHeadless() at each call. Both defaults are built once inside a
 * function-local static, and one mutex guards them together with the installed service and the
 * headless sink.
 */
#include "platform/DialogService.h"

#include "platform/ServiceManager.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QWidget>

#include <mutex>
#include <utility>

namespace platform {
namespace {

// The answer a box gives when nobody chooses is the least committing button: Ok for Ok, Cancel for
// OkCancel, No for YesNo. Both the headless service and the GUI fallback use it.
MsgResult DefaultResult(MsgButtons buttons) {
    switch (buttons) {
        case MsgButtons::Ok:
            return MsgResult::Ok;
        case MsgButtons::OkCancel:
            return MsgResult::Cancel;
        case MsgButtons::YesNo:
            return MsgResult::No;
    }
    return MsgResult::Ok;
}

QWidget* OwnerOrActive(QWidget* owner) {
    return owner != nullptr ? owner : QApplication::activeWindow();
}

class GuiDialogService final : public DialogService {
  public:
    MsgResult MessageBox(QWidget* owner, MsgIcon icon, const QString& caption, const QString& text,
                         MsgButtons buttons) override {
        // Without an owner the box belongs to the active window, or has no parent when no window
        // is active.
        QMessageBox box(ToQtIcon(icon), caption, text, ToQtButtons(buttons), OwnerOrActive(owner));
        // QMessageBox::setWindowModality resets the window flags: set the modality first.
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
        // Only the four buttons this service offers are mapped; any other exec() result falls back
        // to the default answer for the requested buttons.
        switch (box.exec()) {
            case QMessageBox::Ok:
                return MsgResult::Ok;
            case QMessageBox::Cancel:
                return MsgResult::Cancel;
            case QMessageBox::Yes:
                return MsgResult::Yes;
            case QMessageBox::No:
                return MsgResult::No;
            default:
                return DefaultResult(buttons);
        }
    }

    bool QueryText(const QString& caption, const QString& prompt, QString& value) override {
        // This query takes no owner, so its parent is always the active window, if any.
        QInputDialog dialog(QApplication::activeWindow());
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowStaysOnTopHint);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setWindowTitle(caption);
        dialog.setLabelText(prompt);
        // value fills the field in advance and stays unchanged when the dialog is cancelled, so
        // callers keep their old text.
        dialog.setTextValue(value);
        if (dialog.exec() != QDialog::Accepted) {
            return false;
        }
        value = dialog.textValue();
        return true;
    }

  private:
    static QMessageBox::Icon ToQtIcon(MsgIcon icon) {
        switch (icon) {
            case MsgIcon::Information:
                return QMessageBox::Information;
            case MsgIcon::Error:
                return QMessageBox::Critical;
            case MsgIcon::Question:
                return QMessageBox::Question;
        }
        return QMessageBox::NoIcon;
    }

    static QMessageBox::StandardButtons ToQtButtons(MsgButtons buttons) {
        switch (buttons) {
            case MsgButtons::Ok:
                return QMessageBox::Ok;
            case MsgButtons::OkCancel:
                return QMessageBox::Ok | QMessageBox::Cancel;
            case MsgButtons::YesNo:
                return QMessageBox::Yes | QMessageBox::No;
        }
        return QMessageBox::Ok;
    }
};

class HeadlessDialogService final : public DialogService {
  public:
    explicit HeadlessDialogService(DialogLogSink sink) : sink_(std::move(sink)) {}

    MsgResult MessageBox(QWidget* /*owner*/, MsgIcon icon, const QString& caption, const QString& text,
                         MsgButtons buttons) override {
        // Only error boxes log at error priority; information and question boxes log as notices.
        Write(icon == MsgIcon::Error ? LogPriority::Error : LogPriority::Notice, caption, text);
        return DefaultResult(buttons);
    }

    // Nobody can type here, so the prompt is logged and the query reports no confirmation, leaving
    // value as it was passed in.
    bool QueryText(const QString& caption, const QString& prompt, QString& /*value*/) override {
        Write(LogPriority::Notice, caption, prompt);
        return false;
    }

  private:
    // Each text becomes one line "caption: text", for example "Save: Disk full". It goes to
    // ServiceLog and then, when one is set, to the sink.
    void Write(LogPriority priority, const QString& caption, const QString& text) const {
        const QString line = caption + QStringLiteral(": ") + text;
        ServiceLog(priority, line);
        if (sink_) {
            sink_(line);
        }
    }

    DialogLogSink sink_;
};

// Holds the process-wide state behind Dialogs(); every member is created on the first Globals()
// call.
struct Services {
    std::mutex mutex;
    std::unique_ptr<DialogService> installed;
    DialogLogSink headlessSink;
    std::unique_ptr<DialogService> gui = MakeGuiDialogService();
    // The default headless service gets a forwarding sink that looks up headlessSink at each
    // write, so SetHeadlessLogSink() also affects the service already built.
    std::unique_ptr<DialogService> headless = MakeHeadlessDialogService([](const QString& line) {
        DialogLogSink sink;
        {
            // The sink is copied under the lock and called only after the lock is released. A sink
            // that calls SetHeadlessLogSink() or Dialogs() therefore does not lock the
            // non-recursive mutex twice.
            std::lock_guard lock(Globals().mutex);
            sink = Globals().headlessSink;
        }
        if (sink) {
            sink(line);
        }
    });

    static Services& Globals() {
        static Services services;
        return services;
    }
};

}  // namespace

// An offscreen platform, plain or with options after a colon, counts as headless even with a
// display. Otherwise both DISPLAY and WAYLAND_DISPLAY must be empty, so QT_QPA_PLATFORM=xcb with
// neither set still returns true.
bool IsHeadless() {
    const QByteArray platformName = qgetenv("QT_QPA_PLATFORM");
    if (platformName == "offscreen" || platformName.startsWith("offscreen:")) {
        return true;
    }
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::unique_ptr<DialogService> MakeGuiDialogService() {
    return std::make_unique<GuiDialogService>();
}

std::unique_ptr<DialogService> MakeHeadlessDialogService(DialogLogSink sink) {
    return std::make_unique<HeadlessDialogService>(std::move(sink));
}

DialogService& Dialogs() {
    Services& s = Services::Globals();
    std::lock_guard lock(s.mutex);
    if (s.installed) {
        return *s.installed;
    }
    // The environment is read on every call, so a change to it switches between the two defaults.
    return IsHeadless() ? *s.headless : *s.gui;
}

// Installing a service destroys the one installed before it.
void SetDialogService(std::unique_ptr<DialogService> service) {
    Services& s = Services::Globals();
    std::lock_guard lock(s.mutex);
    s.installed = std::move(service);
}

void SetHeadlessLogSink(DialogLogSink sink) {
    Services& s = Services::Globals();
    std::lock_guard lock(s.mutex);
    s.headlessSink = std::move(sink);
}

}  // namespace platform
