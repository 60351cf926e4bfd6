// Remote management rules: what each priority may change and the command text a choice becomes.

#include "manager/model/DevManage.h"

#include <gtest/gtest.h>

// Each row pairs a priority and a device serial with the five rights ManageRightsFor is expected
// to give. Priority 0 gets only LowPass, 1 adds MidPass, and 2 adds HighPass and RefreshMin. The
// two priority-2 rows differ only in the serial and only in NetCfgMode, so that right depends on
// the serial as well as the priority.
TEST(DevManage, RightsFollowThePriorityAndTheSerial) {
    const struct {
        std::int32_t pri;
        const char* serial;
        bool high, mid, low, mode, refresh;
    } cases[] = {
        {0, "10000000008", false, false, true, false, false},
        {1, "10000000008", false, true, true, false, false},
        {2, "10000000008", true, true, true, true, true},
        {2, "20000000004", true, true, true, false, true},
    };
    for (const auto& c : cases) {
        const TManageRights r = ManageRightsFor(c.pri, QString::fromLatin1(c.serial));
        // Streaming pri and serial into every failure message names the failing row, since the
        // loop gives the rows no other label.
        EXPECT_EQ(r.HighPass, c.high) << c.pri << c.serial;
        EXPECT_EQ(r.MidPass, c.mid) << c.pri << c.serial;
        EXPECT_EQ(r.LowPass, c.low) << c.pri << c.serial;
        EXPECT_EQ(r.NetCfgMode, c.mode) << c.pri << c.serial;
        EXPECT_EQ(r.RefreshMin, c.refresh) << c.pri << c.serial;
    }
}

// A run of one repeated character, fewer than six characters and the null string all count as
// weak. Changing one character of six to a second value is enough to pass.
TEST(DevManage, WeakPasswords) {
    EXPECT_TRUE(IsWeakPassword(QStringLiteral("111111")));
    EXPECT_TRUE(IsWeakPassword(QStringLiteral("ab12c")));
    EXPECT_TRUE(IsWeakPassword(QString()));
    EXPECT_FALSE(IsWeakPassword(QStringLiteral("111112")));
}

TEST(DevManage, ChoicesBecomeCommandsOrRefusals) {
    // weakRule is the exact refusal expected for every rejected low password in the table below,
    // whatever the reason: too short, too long, repeated characters or a line break.
    const QString weakRule = QStringLiteral(
        "密码长度可以是6-16位，包括字母和数字。\n长度小于6位，或者由多个相同字符组成的密码(例如6个1)"
        "不可使用！");
    const QString ownEmpty = QStringLiteral("不可把自身的密码改为空，否则将无法登陆！");
    // With the Mid box ticked and no password, priority 2 sends "MP=" with an empty value.
    // Priority 1, where the middle level is the client's own, is refused with ownEmpty instead.
    TManageChoice emptyMid;
    emptyMid.Mid = true;
    TManageChoice all;
    // With every box ticked, the expected text joins the parts with CRLF in the fixed order HP,
    // MP, LP, NC, RD. RD=30 (in tenths of a second) gives RefreshMs 3000, so RefreshMs is the
    // tenths times 100.
    all.High = all.Mid = all.Low = all.Mode = all.Refresh = true;
    all.HighPass = QStringLiteral("high123");
    all.MidPass = QStringLiteral("mid1234");
    all.LowPass = QStringLiteral("low1234");
    all.NetMode = TNetCfgMode::Wired;
    all.RefreshTenths = QStringLiteral("30");
    // The refresh rows show the bounds: "0" is sent as RD=10 (1000 ms), unparsable text as RD=600
    // (60000 ms), and "60001" is refused as too large.
    TManageChoice refreshZero;
    refreshZero.Refresh = true;
    refreshZero.RefreshTenths = QStringLiteral("0");
    TManageChoice refreshText = refreshZero;
    refreshText.RefreshTenths = QStringLiteral("fast");
    TManageChoice refreshBig = refreshZero;
    refreshBig.RefreshTenths = QStringLiteral("60001");
    // Mode ticked with the default NetMode yields NC=G. The other rows map Mobile3G to NC=3,
    // Unlimited to NC=U, and Wired (in "every box") to NC=W.
    TManageChoice modeNone;
    modeNone.Mode = true;
    TManageChoice mode3G = modeNone;
    mode3G.NetMode = TNetCfgMode::Mobile3G;
    TManageChoice unlimited = modeNone;
    unlimited.NetMode = TNetCfgMode::Unlimited;
    TManageChoice weak;
    weak.Low = true;
    weak.LowPass = QStringLiteral("111111");
    TManageChoice shortPass = weak;
    shortPass.LowPass = QStringLiteral("abcde");
    TManageChoice longPass = weak;
    longPass.LowPass = QStringLiteral("abcdefghijklmnopq");
    TManageChoice injected = weak;
    // In the CRLF-joined command text, a CR LF inside a password would start a further line
    // (RD=1). The test expects such a password refused with the weak-password rule.
    injected.LowPass = QStringLiteral("abc123\r\nRD=1");
    TManageChoice good = weak;
    good.LowPass = QStringLiteral("111112");
    const struct {
        const char* what;
        TManageChoice choice;
        std::int32_t pri;
        QString refusal;
        QString text;
        std::int32_t refreshMs;
    } cases[] = {
        {"empty middle at high priority", emptyMid, 2, QString(), QStringLiteral("MP="), -1},
        {"empty middle at middle priority", emptyMid, 1, ownEmpty, QString(), -1},
        {"every box", all, 2, QString(),
         QStringLiteral("HP=high123\r\nMP=mid1234\r\nLP=low1234\r\nNC=W\r\nRD=30"), 3000},
        {"refresh 0 counts as 10", refreshZero, 2, QString(), QStringLiteral("RD=10"), 1000},
        {"refresh text counts as 600", refreshText, 2, QString(), QStringLiteral("RD=600"), 60000},
        {"refresh too large", refreshBig, 2, QStringLiteral("变量刷新间隔过大！"), QString(), -1},
        {"no mode chosen", modeNone, 2, QString(), QStringLiteral("NC=G"), -1},
        {"3G", mode3G, 2, QString(), QStringLiteral("NC=3"), -1},
        {"unlimited", unlimited, 2, QString(), QStringLiteral("NC=U"), -1},
        {"six equal characters", weak, 0, weakRule, QString(), -1},
        {"five characters", shortPass, 0, weakRule, QString(), -1},
        {"seventeen characters", longPass, 0, weakRule, QString(), -1},
        {"a line break", injected, 0, weakRule, QString(), -1},
        {"six characters, two different", good, 0, QString(), QStringLiteral("LP=111112"), -1},
    };
    // RefreshMs is expected as -1 whenever the Refresh box is not ticked, and as tenths times 100
    // when it is.
    for (const auto& c : cases) {
        const TManageCommand command = BuildManageCommand(c.choice, c.pri);
        EXPECT_EQ(command.Refusal, c.refusal) << c.what;
        // Text and RefreshMs are compared only for rows that expect no refusal, so a refused
        // command's other fields are left unchecked.
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(command.Text, c.text) << c.what;
            EXPECT_EQ(command.RefreshMs, c.refreshMs) << c.what;
        }
    }
}

// OwnNewPassword returns the new password only when the ticked box is the client's own level, here
// Mid at priority 1. At priorities 2 and 0 the same choice gives a null string.
TEST(DevManage, OwnPasswordFollowsOnlyTheOwnLevel) {
    TManageChoice choice;
    choice.Mid = true;
    choice.MidPass = QStringLiteral("newmid1");
    EXPECT_EQ(OwnNewPassword(choice, 1), QStringLiteral("newmid1"));
    EXPECT_TRUE(OwnNewPassword(choice, 2).isNull());
    EXPECT_TRUE(OwnNewPassword(choice, 0).isNull());
}
