/*
 * Estimates the monthly traffic of polling a device. EstimateCycleBytes packs the visible
 * variables, in list order, into groups whose reply data plus bitmap fits 460 bytes, and charges
 * each group a request and a reply per cycle. DetailedEstimateText scales that total to megabytes,
 * while the quick estimate uses only a variable count. RefreshFieldValue parses the refresh frame
 * that the management dialog also uses.
 */
#include "manager/model/FlowEstimate.h"

#include <cmath>
#include <vector>

namespace {

constexpr std::int64_t kMaxRequestBytes = 460;
constexpr std::int64_t kHeaderBytes = 48;
constexpr std::int64_t kBytesPerRun = 4;
constexpr std::int64_t kBaseBytes = 3145728;

std::int64_t RoundUp(std::int64_t value, std::int64_t multiple) {
    // RoundUp(17, 16) is 32, and RoundUp(16, 16) stays 16.
    return (value + multiple - 1) / multiple * multiple;
}

// Runs of consecutive numbers in an ascending list.
std::int64_t CountRuns(const std::vector<std::int64_t>& numbers) {
    std::int64_t runs = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // {3, 4, 5, 9} holds two runs; an empty list holds none.
        if (i == 0 || numbers[i] != numbers[i - 1] + 1) {
            ++runs;
        }
    }
    return runs;
}

std::optional<int> ToInt(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

std::int64_t VisibleCount(const TOpcIOServerCfg& io) {
    std::int64_t visible = 0;
    for (const TOpcCfgVar& var : io.Vars) {
        visible += var.Hide ? 0 : 1;
    }
    return visible;
}

}  // namespace

int NetTypeBits(std::int32_t netType) {
    static constexpr int kBits[] = {0, 1, 8, 16, 32, 8, 16, 32, 32};
    // A network type outside the table gives 0, which makes EstimateCycleBytes return 0.
    return netType >= 0 && netType < static_cast<std::int32_t>(std::size(kBits)) ? kBits[netType] : 0;
}

std::int64_t EstimateCycleBytes(const TOpcIOServerCfg& io, std::int64_t hours, std::int64_t refreshMs) {
    if (refreshMs <= 0) {
        return 0;
    }
    // Integer division drops a last partial cycle; 8 hours at 1000 ms gives 28800 cycles.
    const std::int64_t cycles = hours * 3600 * 1000 / refreshMs;
    const auto n = static_cast<std::int64_t>(io.Vars.size());
    // The bitmap spans every variable, hidden ones too: 20 variables round to 32 bits, which is 4
    // bytes.
    const std::int64_t bitmapBytes = RoundUp(n, 16) / 8;
    std::int64_t perCycle = 0;
    std::vector<std::int64_t> group;
    std::int64_t bits = 0;
    std::int64_t dataBytes = 0;
    const auto closeGroup = [&] {
        if (group.empty()) {
            return;
        }
        // The request costs a header plus 4 bytes for each run after the first. The reply costs a
        // header, the group's data and the bitmap.
        perCycle += kHeaderBytes + kBytesPerRun * (CountRuns(group) - 1);
        perCycle += kHeaderBytes + dataBytes + bitmapBytes;
        group.clear();
        bits = 0;
        dataBytes = 0;
    };
    for (std::int64_t i = 0; i < n; ++i) {
        const TOpcCfgVar& var = io.Vars[static_cast<std::size_t>(i)];
        if (var.Hide) {
            continue;
        }
        const int varBits = NetTypeBits(var.NetType);
        if (varBits == 0) {
            return 0;
        }
        group.push_back(i);
        bits += varBits;
        dataBytes = RoundUp(bits, 16) / 8;
        // The variable that crosses the limit stays in the group being closed, so a group may
        // exceed 460 bytes by that variable's data.
        if (dataBytes + bitmapBytes > kMaxRequestBytes) {
            closeGroup();
        }
    }
    closeGroup();
    // With no visible variables perCycle stays 0, and only the 3145728 base bytes remain.
    return perCycle * cycles + kBaseBytes;
}

std::optional<TEstimateParameters> ParseEstimateParameters(const QString& hours, const QString& days,
                                                           const QString& refreshTenths) {
    const std::optional<int> h = ToInt(hours);
    const std::optional<int> d = ToInt(days);
    const std::optional<int> r = ToInt(refreshTenths);
    if (!h || !d || !r || *h < 1 || *h > 24 || *d < 1 || *d > 31 || *r < 1 || *r > 60000) {
        return std::nullopt;
    }
    // Tenths become milliseconds: 10 gives 1000 ms.
    return TEstimateParameters{*h, *d, *r * 100};
}

QString DetailedEstimateRefusal(const TOpcNetClientCfg& prj) {
    if (prj.IOServers.empty()) {
        return QStringLiteral("无VEK设备，不可执行此命令！");
    }
    const TOpcIOServerCfg& io = *prj.IOServers.front();
    if (io.Vars.empty()) {
        return QStringLiteral("VEK设备中无变量，不可执行此命令！");
    }
    // Only the first variable's network type is looked at.
    if (io.Vars.front().NetType == 0) {
        return QStringLiteral("设备中的变量是旧的格式，请重新刷新或从VekDeveloper导入！");
    }
    return QString();
}

bool DetailedEstimateText(const TOpcNetClientCfg& prj, const TEstimateParameters& params, QString& text) {
    // Expects at least one IO server, which an empty DetailedEstimateRefusal ensures.
    const TOpcIOServerCfg& io = *prj.IOServers.front();
    const std::int64_t bytes =
        EstimateCycleBytes(io, static_cast<std::int64_t>(params.Hours) * params.Days, params.RefreshMs);
    if (bytes == 0) {
        text = QStringLiteral("VEK设备中无变量，无法执行此命令。");
        return false;
    }
    // Bytes are scaled by 4/3 and rounded to whole megabytes of 10^6 bytes, so 3000000 bytes give
    // 4.
    const auto mb = static_cast<std::int64_t>(std::floor(static_cast<double>(bytes) * 4 / 3 / 1e6 + 0.5));
    text = QStringLiteral(
               "平均每月%1天X%2小时，IO变量共有%3个，刷新周期%4秒\n每月30天需要流量%5MB(含30%的重发余量)")
               .arg(params.Days)
               .arg(params.Hours)
               .arg(VisibleCount(io))
               .arg(QString::asprintf("%g", params.RefreshMs * 0.001))
               .arg(mb);
    return true;
}

std::int64_t QuickCycleBytes(std::int64_t count) {
    // Each started block of 64 variables costs 104 bytes, plus 6 per variable: 100 variables give
    // 2 × 104 + 600 = 808.
    return (count + 63) / 64 * 104 + count * 6;
}

QString QuickEstimateText(std::int64_t count, int refreshTenths) {
    // Bytes per cycle times 1.3, times the cycles in 30 days at refreshTenths, plus 3 MB. At 10
    // tenths, 100 variables give about 2726.
    const double mb =
        static_cast<double>(QuickCycleBytes(count)) * 1.3 * 10 / refreshTenths * 3600 * 24 * 30 / 1e6 + 3;
    return QStringLiteral(
               "%1个变量，刷新间隔%2秒\n一个月的流量估算值为%3MB\n(该流量是理论值加上30%丢包余量的计算结果)")
        .arg(count)
        .arg(QString::asprintf("%.1f", refreshTenths * 0.1))
        .arg(QString::asprintf("%.0f", mb));
}

int RefreshFieldValue(const QString& text) {
    // The field takes digits only; anything else is no number.
    const QString digits = text.trimmed();
    for (const QChar c : digits) {
        // A sign, an inner space or a letter gives 600. An empty text, or a number toInt cannot
        // hold, also gives 600 through value_or.
        if (!c.isDigit()) {
            return 600;
        }
    }
    return ToInt(digits).value_or(600);
}
