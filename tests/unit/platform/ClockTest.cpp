/*
 * Checks the three time sources. SystemClock must be a SteadyClock whose millisecond readings fall
 * between steady_clock reads taken around them and never go backwards. FakeClock changes only
 * through Advance and Set. WallClockMs counts milliseconds of local time from the Delphi day zero.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <QDateTime>

#include <chrono>

namespace {

TEST(ClockTest, SystemClockIsTheSteadyClockInMilliseconds) {
    using namespace std::chrono;
    const auto steadyMs = [] {
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    };
    const platform::Clock& clock = platform::SystemClock();
    // dynamic_cast gives null unless the returned object is a SteadyClock or derives from one.
    EXPECT_NE(dynamic_cast<const platform::SteadyClock*>(&clock), nullptr);
    std::int64_t last = clock.NowMs();
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t before = steadyMs();
        const std::int64_t now = clock.NowMs();
        const std::int64_t after = steadyMs();
        EXPECT_LE(before, now);
        EXPECT_GE(after, now);
        EXPECT_GE(now, last);
        last = now;
    }
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
    platform::FakeClock clock(5000);
    EXPECT_EQ(clock.NowMs(), 5000);
    clock.Advance(20);
    EXPECT_EQ(clock.NowMs(), 5020);
    clock.Set(7);
    EXPECT_EQ(clock.NowMs(), 7);
}

TEST(ClockTest, WallClockCountsDaysFromDelphiEpoch) {
    // Julian day number of 1899-12-30, day 0 of the Delphi/OLE date-time.
    constexpr std::int64_t kEpochJulianDay = 2415019;
    // Worked example: 1899-12-31 at 00:00:01 gives (2415020 - 2415019) * kMsPerDay + 1000.
    const auto asMs = [&](const QDateTime& t) {
        return (t.date().toJulianDay() - kEpochJulianDay) * platform::kMsPerDay +
               t.time().msecsSinceStartOfDay();
    };
    // Reading the wall clock between two QDateTime samples bounds it from both sides.
    const QDateTime before = QDateTime::currentDateTime();
    const std::int64_t wall = platform::WallClockMs();
    const QDateTime after = QDateTime::currentDateTime();

    EXPECT_LE(asMs(before), wall);
    EXPECT_GE(asMs(after), wall);
}

}  // namespace
