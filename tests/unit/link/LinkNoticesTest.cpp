// The programs' notices: boxes through the dialog service on the main loop, one of a kind at a time.

#include "link/LinkNotices.h"
#include "link/ServerLog.h"
#include "platform/DialogService.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFile>

namespace {

// Stands in for the dialog service: every message box is recorded as "caption|text" and answered
// with Ok at once, and every text query is declined.
class RecordingDialogs : public platform::DialogService {
  public:
    explicit RecordingDialogs(QStringList& shown) : shown_(shown) {}
    platform::MsgResult MessageBox(QWidget*, platform::MsgIcon, const QString& caption, const QString& text,
                                   platform::MsgButtons) override {
        shown_ << caption + "|" + text;
        return platform::MsgResult::Ok;
    }
    bool QueryText(const QString&, const QString&, QString&) override { return false; }

  private:
    QStringList& shown_;
};

}  // namespace

TEST(DialogNotices, OneBoxOfAKindAndOwnerAtATime) {
    QStringList shown;
    // The recorder is installed before TDialogNotices is used, and it is removed at the end so
    // that later tests never write into this test's shown list.
    platform::SetDialogService(std::make_unique<RecordingDialogs>(shown));
    TDialogNotices notices;
    const int first = 1;
    const int second = 2;
    EXPECT_TRUE(notices.ShowError(TNoticeKind::WriteOverflow, &first, "t", "a"));
    // The same kind from the same owner pointer is refused while its box is still pending. A
    // different owner (second) or a different kind counts as separate.
    EXPECT_FALSE(notices.ShowError(TNoticeKind::WriteOverflow, &first, "t", "dropped"));
    EXPECT_TRUE(notices.ShowError(TNoticeKind::WriteOverflow, &second, "t", "b"));
    EXPECT_TRUE(notices.ShowError(TNoticeKind::DictionaryChanged, nullptr, "t", "c"));
    EXPECT_TRUE(shown.isEmpty());  // shown after the caller's step, by the main loop
    // Running the queued events shows the pending boxes in the order they were asked for. Each
    // returns at once, which closes it and frees its kind.
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, (QStringList{"t|a", "t|b", "t|c"}));
    // Closed: the kind may be shown again.
    EXPECT_TRUE(notices.ShowError(TNoticeKind::WriteOverflow, &first, "t", "d"));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.size(), 4);
    platform::SetDialogService(nullptr);
}

TEST(DialogNotices, DumpsReplaceTheirFileAndTheClipboardGoesToTheLogHeadless) {
    TDialogNotices notices;
    notices.Dump("notice-dump.bin", QByteArray("\x01\x02\x03", 3));
    // The second dump replaces the file, so only the last bytes remain.
    notices.Dump("notice-dump.bin", QByteArray("\x04", 1));
    QFile file(platform::ProgramFile("notice-dump.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("\x04", 1));

    QStringList log;
    SetLinkLogObserver([&](const QString& line) { log << line; });
    // With no display, clipboard text goes to the link log observer instead.
    notices.ToClipboard("ReadErrCnt ERROR!");
    SetLinkLogObserver(nullptr);
    EXPECT_EQ(log, QStringList{"ReadErrCnt ERROR!"});
}
