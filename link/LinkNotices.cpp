/*
 * Shows error boxes, clipboard text and dumps for the programs. A set of open box keys, guarded by
 * a mutex, keeps each kind and owner to one box at a time.
 */
#include "link/LinkNotices.h"

#include "link/ServerLog.h"
#include "platform/DialogService.h"
#include "platform/Dispatcher.h"
#include "platform/Folders.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>

bool TDialogNotices::ShowError(TNoticeKind kind, const void* owner, const QString& title,
                               const QString& text) {
    const auto key = std::make_pair(kind, owner);
    {
        const std::lock_guard lock(mutex_);
        // The key is claimed before posting, so a second call racing this one finds it taken and
        // returns false.
        if (!open_.insert(key).second) {
            return false;
        }
    }
    // The lambda holds copies of title and text. The key is released only when MessageBox returns,
    // that is, when the box has closed.
    const bool queued = platform::dispatcher::post([this, key, title, text] {
        platform::Dialogs().MessageBox(nullptr, platform::MsgIcon::Error, title, text,
                                       platform::MsgButtons::Ok);
        const std::lock_guard lock(mutex_);
        open_.erase(key);
    });
    if (!queued) {  // no main loop to show it: the kind is free again
        const std::lock_guard lock(mutex_);
        open_.erase(key);
    }
    return queued;
}

void TDialogNotices::ToClipboard(const QString& text) {
    // Without a GUI application there is no clipboard, so the text goes to the log instead.
    if (platform::IsHeadless() || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        LinkLog(text);
        return;
    }
    platform::dispatcher::post([text] { QGuiApplication::clipboard()->setText(text); });
}

void TDialogNotices::Dump(const QString& fileName, const QByteArray& bytes) {
    QFile file(platform::ProgramFile(fileName));
    // A file that cannot be opened is skipped without notice.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
    }
}

TLinkNotices& DialogNotices() {
    static TDialogNotices notices;
    return notices;
}
