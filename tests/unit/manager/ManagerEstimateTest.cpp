// The traffic estimates: the grouping of a variable list into read requests with the worked
// numbers, the parameter ranges, the refusals in their order and the texts.

#include "common/OpcCfgPlain.h"
#include "manager/model/FlowEstimate.h"

#include <gtest/gtest.h>

namespace {

// Builds a variable with only NetType and Hide set; every other field keeps its default.
TOpcCfgVar Var(std::int32_t netType, bool hide = false) {
    TOpcCfgVar var;
    var.NetType = netType;
    var.Hide = hide;
    return var;
}

// A single configuration object whose factory makes the net projects for the detailed-estimate
// tests.
TOpcPlainCfgFile g_cfg;

// A net project with exactly one IO server, which holds vars.
std::unique_ptr<TOpcNetClientCfg> NetPrj(const TOpcCfgVarList& vars) {
    auto prj = g_cfg.NewNetPrj();
    prj->IOServers.push_back(prj->NewIOServer());
    prj->IOServers.back()->Vars = vars;
    return prj;
}

}  // namespace

// The expected values are bytes per cycle times the number of cycles, plus a fixed 3145728 in
// every non-zero case. The number of cycles is hours × 3600000 / refreshMs, so 240 hours at 1000
// ms give 864000.
TEST(FlowEstimate, CycleBytesFollowTheRequestGrouping) {
    const TOpcCfgVarList ten16(10, Var(3));
    TOpcCfgVarList hiddenInside = ten16;
    hiddenInside.insert(hiddenInside.begin() + 5, Var(3, true));
    TOpcCfgVarList oldFormat = ten16;
    // A visible variable with NetType 0 makes the whole estimate 0. A hidden one, as in hiddenOld,
    // is skipped and gives the same result as ten16.
    oldFormat[4].NetType = 0;
    TOpcCfgVarList hiddenOld = ten16;
    hiddenOld.push_back(Var(0, true));
    // 300 variables of NetType 4, which the worked comment below counts at 4 data bytes each (106
    // of them make 424).
    const TOpcCfgVarList many32(300, Var(4));
    const struct {
        const char* what;
        TOpcCfgVarList vars;
        std::int64_t hours;
        std::int64_t refreshMs;
        std::int64_t expected;
    } cases[] = {
        // One group: data 20 + bitmap 2, one run; 48 + 70 bytes a cycle, 864 000 cycles.
        {"ten 16-bit variables", ten16, 240, 1000, 118LL * 864000 + 3145728},
        // The hidden variable splits the run (request 52) and counts in the bitmap (11 -> 2 bytes).
        {"a hidden variable inside", hiddenInside, 240, 1000, (52LL + 70) * 864000 + 3145728},
        {"a variable without network type", oldFormat, 240, 1000, 0},
        {"a hidden one without network type", hiddenOld, 240, 1000, 118LL * 864000 + 3145728},
        {"unknown network type", TOpcCfgVarList{Var(9)}, 240, 1000, 0},
        {"no refresh interval", ten16, 240, 0, 0},
        // Bitmap 38 bytes; 106 variables make 424 + 38 > 460, so groups of 106, 106 and 88, each
        // one run: requests 3 x 48, answers 48 x 3 + (424 + 424 + 352) + 3 x 38.
        {"three groups of 32-bit variables", many32, 1, 1000,
         (3LL * 48 + 3 * 48 + 1200 + 3 * 38) * 3600 + 3145728},
    };
    for (const auto& c : cases) {
        // The IO server is built with a null owner, since only its variable list matters here.
        TOpcIOServerCfg io(nullptr);
        io.Vars = c.vars;
        EXPECT_EQ(EstimateCycleBytes(io, c.hours, c.refreshMs), c.expected) << c.what;
    }
}

// The refusals come in order: no IO server at all, an IO server without variables, then a visible
// variable with NetType 0.
TEST(FlowEstimate, DetailedEstimateRefusesInOrderAndReportsTheMonth) {
    auto none = g_cfg.NewNetPrj();
    EXPECT_EQ(DetailedEstimateRefusal(*none), QStringLiteral("无VEK设备，不可执行此命令！"));
    EXPECT_EQ(DetailedEstimateRefusal(*NetPrj({})), QStringLiteral("VEK设备中无变量，不可执行此命令！"));
    EXPECT_EQ(DetailedEstimateRefusal(*NetPrj({Var(0), Var(3)})),
              QStringLiteral("设备中的变量是旧的格式，请重新刷新或从VekDeveloper导入！"));

    // vars has an extra hidden variable, yet the 500 ms text below still reports 10 variables, so
    // hidden ones are not counted. prj itself is built from a separate list of ten.
    TOpcCfgVarList vars(10, Var(3));
    vars.push_back(Var(3, true));
    const auto prj = NetPrj(TOpcCfgVarList(10, Var(3)));
    EXPECT_TRUE(DetailedEstimateRefusal(*prj).isEmpty());
    QString text;
    // The parameters are 8 hours a day, 30 days and 1000 ms. The text repeats them and gives the
    // monthly traffic, including a 30% resend margin.
    ASSERT_TRUE(DetailedEstimateText(*prj, TEstimateParameters{8, 30, 1000}, text));
    EXPECT_EQ(text,
              QStringLiteral(
                  "平均每月30天X8小时，IO变量共有10个，刷新周期1秒\n每月30天需要流量140MB(含30%的重发余量)"));
    ASSERT_TRUE(DetailedEstimateText(*NetPrj(vars), TEstimateParameters{8, 30, 500}, text));
    // A 500 ms refresh is shown as 0.5 seconds.
    EXPECT_TRUE(text.contains(QStringLiteral("IO变量共有10个，刷新周期0.5秒"))) << text.toStdString();

    // A later variable without network type leaves nothing to estimate.
    EXPECT_FALSE(DetailedEstimateText(*NetPrj({Var(3), Var(0)}), TEstimateParameters{8, 30, 1000}, text));
    EXPECT_EQ(text, QStringLiteral("VEK设备中无变量，无法执行此命令。"));
}

// The rows mark the accepted ranges: hours 1 to 24, days 1 to 31 and the refresh field 1 to 60000
// tenths. Non-numeric or empty fields are refused.
TEST(FlowEstimate, ParametersAndTheRefreshField) {
    const struct {
        const char* hours;
        const char* days;
        const char* refresh;
        bool valid;
    } cases[] = {
        {"8", "30", "10", true},  {"24", "31", "5", true},     {"1", "1", "60000", true},
        {"0", "30", "10", false}, {"25", "30", "10", false},   {"8", "32", "10", false},
        {"8", "30", "0", false},  {"8", "30", "60001", false}, {"x", "30", "10", false},
        {"8", "", "10", false},
    };
    for (const auto& c : cases) {
        const auto params = ParseEstimateParameters(QString::fromLatin1(c.hours), QString::fromLatin1(c.days),
                                                    QString::fromLatin1(c.refresh));
        EXPECT_EQ(params.has_value(), c.valid) << c.hours << " " << c.days << " " << c.refresh;
    }
    const auto params =
        ParseEstimateParameters(QStringLiteral("24"), QStringLiteral("31"), QStringLiteral("5"));
    ASSERT_TRUE(params);
    // A refresh field of "5" tenths becomes RefreshMs 500.
    EXPECT_EQ(params->RefreshMs, 500);

    // The parsed number is returned, and 600 replaces text, negatives and the null string.
    EXPECT_EQ(RefreshFieldValue(QStringLiteral("30")), 30);
    EXPECT_EQ(RefreshFieldValue(QStringLiteral("abc")), 600);
    EXPECT_EQ(RefreshFieldValue(QStringLiteral("-5")), 600);
    EXPECT_EQ(RefreshFieldValue(QString()), 600);
}

TEST(FlowEstimate, QuickEstimate) {
    // Ten variables cost 104 + 6 × 10 = 164 bytes. 64 cost 104 + 384, and 65 cost 208 + 390, so
    // each variable adds 6 bytes and a second 104 appears once the count passes 64.
    EXPECT_EQ(QuickCycleBytes(10), 164);
    EXPECT_EQ(QuickCycleBytes(64), 104 + 384);
    EXPECT_EQ(QuickCycleBytes(65), 208 + 390);
    // Ten variables with a refresh field of 10 tenths are reported as a 1.0-second interval.
    EXPECT_EQ(
        QuickEstimateText(10, 10),
        QStringLiteral(
            "10个变量，刷新间隔1.0秒\n一个月的流量估算值为556MB\n(该流量是理论值加上30%丢包余量的计算结果)"));
}
