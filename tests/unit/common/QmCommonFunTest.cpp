/*
 * Tests the common helper functions: message boxes and text queries routed through the swappable
 * platform dialog service, the admin check, recursive enabling of widget trees, long path
 * resolution, integer and millisecond conversions, and the clock base. The fixture installs a
 * RecordingDialogs double that appends each box or query to vectors owned by the fixture and
 * replies with a scripted answer. TearDown passes nullptr to SetDialogService so no test leaves
 * its double installed for the next. Every table-driven case calls Install first, which clears the
 * vectors, so the size-1 assertions count only that case's call. The system tests compare results
 * with the live process, filesystem and clock.
 */
#include "common/QmCommonFun.h"

#include "platform/DialogService.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <grp.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

// One recorded MessageBox call with its arguments as received; the owner pointer is only stored
// for comparison, never owned or dereferenced.
struct BoxCall {
    QWidget* owner;
    MsgIcon icon;
    QString caption;
    QString text;
    MsgButtons buttons;
};

// valueIn holds the value the caller passed in, captured before the double overwrites it, so tests
// can check what the prompt was prefilled with.
struct QueryCall {
    QString caption;
    QString prompt;
    QString valueIn;
};

// Records every call and answers with scripted results.
class RecordingDialogs final : public platform::DialogService {
  public:
    // Holds references to the fixture's vectors, so the fixture must outlive the installed
    // service; a typed of nullopt makes every query behave as if the user cancelled.
    RecordingDialogs(std::vector<BoxCall>& boxes, std::vector<QueryCall>& queries, MsgResult boxAnswer,
                     std::optional<QString> typed)
        : boxes_(boxes), queries_(queries), boxAnswer_(boxAnswer), typed_(std::move(typed)) {}

    // Returns the same scripted answer whatever buttons were asked for, so a case can script
    // Cancel or No to test the negative branch of a helper.
    MsgResult MessageBox(QWidget* owner, MsgIcon icon, const QString& caption, const QString& text,
                         MsgButtons buttons) override {
        boxes_.push_back({owner, icon, caption, text, buttons});
        return boxAnswer_;
    }

    bool QueryText(const QString& caption, const QString& prompt, QString& value) override {
        // Recorded before value is changed, so valueIn is the caller's original text on both
        // branches.
        queries_.push_back({caption, prompt, value});
        // Cancel path: returns false and leaves value exactly as the caller passed it.
        if (!typed_) {
            return false;
        }
        value = *typed_;
        return true;
    }

  private:
    std::vector<BoxCall>& boxes_;
    std::vector<QueryCall>& queries_;
    MsgResult boxAnswer_;
    std::optional<QString> typed_;
};

class QmCommonFunTest : public ::testing::Test {
  protected:
    // Replacing the service drops the previous double, and the new one refers to boxes_ and
    // queries_, which live as long as the fixture.
    void Install(MsgResult boxAnswer, std::optional<QString> typed = std::nullopt) {
        boxes_.clear();
        queries_.clear();
        platform::SetDialogService(std::make_unique<RecordingDialogs>(boxes_, queries_, boxAnswer, typed));
    }
    void TearDown() override { platform::SetDialogService(nullptr); }

    std::vector<BoxCall> boxes_;
    std::vector<QueryCall> queries_;
};

TEST_F(QmCommonFunTest, BoxesUseTheirCaptionsButtonsAndOwner) {
    const QString appTitle = ApplicationTitle();
    ASSERT_FALSE(appTitle.isEmpty());
    QWidget owner;
    struct Case {
        std::function<bool(QWidget*)> call;
        MsgResult answer;
        bool expected;
        MsgIcon icon;
        QString caption;
        MsgButtons buttons;
    };
    // ShowInfo and ShowError return nothing, so their lambdas use the comma operator to yield
    // true; only the Ask helpers turn the scripted answer into a bool, e.g. Cancel gives false.
    const Case cases[] = {
        {[](QWidget* o) { return ShowInfo("Saved", o), true; }, MsgResult::Ok, true, MsgIcon::Information,
         appTitle, MsgButtons::Ok},
        {[](QWidget* o) { return ShowError("Saved", o), true; }, MsgResult::Ok, true, MsgIcon::Error,
         QString::fromUtf8("错误"), MsgButtons::Ok},
        {[](QWidget* o) { return AskOkCancel("Saved", o); }, MsgResult::Ok, true, MsgIcon::Question,
         QString::fromUtf8("询问"), MsgButtons::OkCancel},
        {[](QWidget* o) { return AskOkCancel("Saved", o); }, MsgResult::Cancel, false, MsgIcon::Question,
         QString::fromUtf8("询问"), MsgButtons::OkCancel},
        {[](QWidget* o) { return AskYesNo("Saved", o); }, MsgResult::Yes, true, MsgIcon::Question,
         QString::fromUtf8("询问"), MsgButtons::YesNo},
        {[](QWidget* o) { return AskYesNo("Saved", o); }, MsgResult::No, false, MsgIcon::Question,
         QString::fromUtf8("询问"), MsgButtons::YesNo},
    };
    // Every case runs once with a real widget and once with nullptr, checking the owner is passed
    // through unchanged, null included.
    for (QWidget* given : {&owner, static_cast<QWidget*>(nullptr)}) {
        for (const Case& c : cases) {
            Install(c.answer);
            EXPECT_EQ(c.call(given), c.expected);
            // ASSERT rather than EXPECT, so boxes_[0] is never read when no box was recorded.
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].owner, given);
            EXPECT_EQ(boxes_[0].icon, c.icon);
            EXPECT_EQ(boxes_[0].caption, c.caption);
            EXPECT_EQ(boxes_[0].text, "Saved");
            EXPECT_EQ(boxes_[0].buttons, c.buttons);
        }
    }
}

TEST_F(QmCommonFunTest, ShowInfoCaptionFollowsTheApplicationTitle) {
    // An empty title must fall back to the application name, so the test needs a non-empty one to
    // tell the cases apart.
    const QString name = QCoreApplication::applicationName();
    ASSERT_FALSE(name.isEmpty());
    const struct {
        QString title;  // set; empty: none
        QString caption;
    } cases[] = {
        {"", name},
        {QString::fromUtf8("Vek OPC 服务器"), QString::fromUtf8("Vek OPC 服务器")},
    };
    for (const auto& c : cases) {
        SetApplicationTitle(c.title);
        Install(MsgResult::Ok);
        ShowInfo("Hello");
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].caption, c.caption);
    }
    // The title is process-wide state outside the fixture, so it is reset here for later tests.
    SetApplicationTitle(QString());
}

TEST_F(QmCommonFunTest, AskTextHandsBackTheTypedTextOnlyWhenConfirmed) {
    struct Case {
        std::optional<QString> typed;
        bool expected;
        QString valueAfter;
    };
    // Confirming with "new" overwrites the value and returns true; cancelling returns false and
    // keeps "old".
    const Case cases[] = {{QString("new"), true, "new"}, {std::nullopt, false, "old"}};
    for (const Case& c : cases) {
        Install(MsgResult::Ok, c.typed);
        QString value = "old";
        EXPECT_EQ(AskText(value, "Port"), c.expected);
        EXPECT_EQ(value, c.valueAfter);
        ASSERT_EQ(queries_.size(), 1u);
        EXPECT_EQ(queries_[0].caption, QString::fromUtf8("询问"));
        EXPECT_EQ(queries_[0].prompt, "Port");
        // In both cases the query was prefilled with the caller's current value.
        EXPECT_EQ(queries_[0].valueIn, "old");
    }
}

TEST_F(QmCommonFunTest, HeadlessDefaultsAnswerNegatively) {
    // The headless service is built with nullptr; TearDown later replaces it with nullptr too.
    platform::SetDialogService(platform::MakeHeadlessDialogService(nullptr));
    EXPECT_FALSE(AskOkCancel("Stop the server?"));
    EXPECT_FALSE(AskYesNo("Delete?"));
    QString value = "v";
    EXPECT_FALSE(AskText(value, "Value"));
    EXPECT_EQ(value, "v");
}

// The expected answer is derived independently of IsUserAdmin, from the kernel's status file and
// the group database.
TEST(QmCommonFunSystemTest, IsUserAdminMatchesRootOrAdminGroups) {
    // The kernel's view of this process: effective uid, effective gid and supplementary groups.
    bool expected = false;
    QList<QByteArray> gids;
    for (const QByteArray& line : testenv::ReadFile("/proc/self/status").split('\n')) {
        // simplified() turns the tab-separated status line into single spaces, e.g.
        // "Uid:\t1000\t1000\t1000\t1000" becomes fields "Uid:", "1000", "1000", ..., so fields[2]
        // is the effective id.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 3 && fields[0] == "Uid:") {
            expected = fields[2] == "0";
        } else if (fields.size() >= 3 && fields[0] == "Gid:") {
            gids << fields[2];
        } else if (fields[0] == "Groups:") {
            // Every id after the "Groups:" label is a supplementary group; mid(1) is empty when
            // the process has none.
            gids << fields.mid(1);
        }
    }
    for (const QByteArray& gid : gids) {
        // getgrgid returns null for an id with no group entry; the empty name then matches none of
        // the admin names.
        const group* entry = ::getgrgid(static_cast<gid_t>(gid.toUInt()));
        const QByteArray name = entry != nullptr ? QByteArray(entry->gr_name) : QByteArray();
        // Admin means effective uid 0 or any of the collected groups named sudo, wheel or admin.
        expected = expected || name == "sudo" || name == "wheel" || name == "admin";
    }
    EXPECT_EQ(IsUserAdmin(), expected);
}

TEST(QmCommonFunSystemTest, SetEnabledDeepReachesEveryNestedWidget) {
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    auto* panel = new QWidget;
    layout->addWidget(panel);
    auto* inner = new QVBoxLayout(panel);
    auto* edit = new QLineEdit;
    auto* button = new QPushButton("OK");
    inner->addWidget(edit);
    inner->addWidget(button);
    button->setEnabled(false);  // explicitly disabled before: enabling the tree enables it too

    const std::vector<QWidget*> all{&root, panel, edit, button};
    // The sequence false, true, false checks disabling, re-enabling (which must also clear the
    // button's own earlier disable) and disabling again after that.
    for (bool enabled : {false, true, false}) {
        SetEnabledDeep(&root, enabled);
        for (QWidget* w : all) {
            EXPECT_EQ(w->isEnabled(), enabled);
            // WA_Disabled is the widget's own explicit flag, so this checks that each widget was
            // set directly, not merely disabled through its parent.
            EXPECT_EQ(w->testAttribute(Qt::WA_Disabled), !enabled);
        }
    }
    // A null root takes no expectations; the call must simply return.
    SetEnabledDeep(nullptr, true);
}

TEST(QmCommonFunSystemTest, LongPathNameResolvesExistingPathsOnly) {
    const QString dir = testenv::FreshDir("longpath");
    QDir(dir).mkpath("real/sub");
    testenv::WriteFile(dir + "/real/sub/file.txt", "x");
    // The alias symlink lets the first case check that links are resolved to their target.
    ASSERT_TRUE(QFile::link(dir + "/real", dir + "/alias"));
    // Compared against the canonical form because dir itself may lie under a symlinked directory.
    const QString canonicalDir = QDir(dir).canonicalPath();
    // "/no/such/" plus 300 letters is 309 characters, longer than the 260 the last case truncates
    // to.
    const QString longMissing = "/no/such/" + QString(300, 'a');

    struct Case {
        QString input;
        QString expected;
    };
    // Existing paths come back canonical (link resolved, "." and ".." removed); missing and
    // relative paths come back unchanged, except that a missing path longer than 260 characters is
    // cut to its first 260.
    const Case cases[] = {
        {dir + "/alias/sub/file.txt", canonicalDir + "/real/sub/file.txt"},
        {dir + "/real/./sub/../sub", canonicalDir + "/real/sub"},
        {dir + "/missing.txt", dir + "/missing.txt"},
        {"relative\\name", "relative\\name"},
        {longMissing, longMissing.left(260)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LongPathName(c.input), c.expected) << c.input.toStdString();
    }
}

TEST(QmCommonFunSystemTest, IntTextAndMsToDays) {
    // INT_MAX and INT_MIN check the extremes, including the minus sign of the most negative value.
    for (const int value : {0, 7, -42, INT_MAX, INT_MIN}) {
        EXPECT_EQ(IntText(value).toStdString(), std::to_string(value));
    }
    struct Case {
        std::int64_t ms;
        double days;
    };
    // One day is 86,400,000 ms, so 43,200,000 gives 0.5 and -21,600,000 gives -0.25;
    // EXPECT_DOUBLE_EQ tolerates the rounding of the 20 ms ratio.
    const Case cases[] = {
        {0, 0.0}, {86'400'000, 1.0}, {43'200'000, 0.5}, {-21'600'000, -0.25}, {20, 20.0 / 86'400'000.0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(MsToDays(c.ms), c.days);
    }
}

TEST(QmCommonFunSystemTest, ClockBaseRelatesTickAndWallTime) {
    struct Case {
        std::int64_t clockMs;
        std::int64_t wallMs;
    };
    const Case cases[] = {
        {123'456, 3'900'000'000'000},
        {(std::int64_t{1} << 32) + 5'000, 3'900'000'000'000},
    };
    for (const Case& c : cases) {
        const platform::FakeClock clock(c.clockMs);
        const TQmClockBase base = InitClockBase(clock, c.wallMs);
        EXPECT_EQ(base.StartTick, static_cast<std::uint32_t>(c.clockMs & 0xFFFFFFFF));
        EXPECT_EQ(base.WrapCount, 0u);
        // WallDiffMs is the offset from tick to wall time, e.g. 3,900,000,000,000 - 123,456 for
        // the first case, so their sum gives back the wall time.
        EXPECT_EQ(base.StartTick + base.WallDiffMs, c.wallMs);
    }

    // The overload without arguments reads the real clocks, so its result can only be bracketed by
    // wall-clock readings taken before and after.
    const std::int64_t before = platform::WallClockMs();
    const TQmClockBase base = InitClockBase();
    const std::int64_t after = platform::WallClockMs();
    EXPECT_GE(base.StartTick + base.WallDiffMs, before);
    EXPECT_LE(base.StartTick + base.WallDiffMs, after);
}

}  // namespace
