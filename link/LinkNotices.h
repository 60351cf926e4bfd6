#pragma once

// What the device link and the server core tell a user: error boxes, text for the clipboard and
// debug dumps. One box of a kind at a time: while one is open, further ones of the same kind and
// owner are dropped. Each program brings its implementation; tests record what was shown.

#include <QByteArray>
#include <QString>

#include <mutex>
#include <set>
#include <utility>

// The kinds of boxes, each with its own one-at-a-time rule.
enum class TNoticeKind {
    LinkError,          // a project's error, where its owner shows one
    SocketOption,       // a socket option could not be set
    DictionaryChanged,  // a device's variables no longer match the configuration
    InconsistentReply,  // a reply named a variable the device does not have
    WriteOverflow,      // the data server's write buffer overflowed
    WriteQueueFull,     // the write queue stayed nearly full
    ReadErrorCount,     // a bulk read reply whose error count disagrees with its bitmap
};

class TLinkNotices {
  public:
    virtual ~TLinkNotices() = default;

    // Any thread. A modal, topmost error box, shown after the caller's step; false, with nothing
    // shown, while one of the same kind and owner is open. `owner` tells boxes of one kind apart
    // (an IO server); null means one in the whole process.
    virtual bool ShowError(TNoticeKind kind, const void* owner, const QString& title,
                           const QString& text) = 0;
    // Any thread: puts the text on the clipboard (without a display: into the log).
    virtual void ToClipboard(const QString& text) = 0;
    // Replaces the file `fileName` in the program folder by bytes.
    virtual void Dump(const QString& fileName, const QByteArray& bytes) = 0;
};

// The notices of the programs: boxes through the platform's dialog service on the main thread, after
// the current step and outside the caller's locks.
class TDialogNotices : public TLinkNotices {
  public:
    bool ShowError(TNoticeKind kind, const void* owner, const QString& title, const QString& text) override;
    void ToClipboard(const QString& text) override;
    void Dump(const QString& fileName, const QByteArray& bytes) override;

  private:
    std::mutex mutex_;
    std::set<std::pair<TNoticeKind, const void*>> open_;  // boxes shown and not yet closed
};

// The process's dialog notices, for contexts that bring none of their own.
TLinkNotices& DialogNotices();
