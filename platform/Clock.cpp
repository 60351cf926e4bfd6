/*
 * Implements the steady millisecond clock, the shared process clock and the local wall-clock
 * count.
 */
#include "platform/Clock.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <chrono>

namespace platform {

std::int64_t SteadyClock::NowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const Clock& SystemClock() {
    static const SteadyClock clock;
    return clock;
}

std::int64_t WallClockMs() {
    static const QDate epoch(1899, 12, 30);
    const QDateTime now = QDateTime::currentDateTime();
    // For example, noon on 1899-12-31 gives 1 x 86,400,000 + 43,200,000 = 129,600,000.
    return epoch.daysTo(now.date()) * kMsPerDay + now.time().msecsSinceStartOfDay();
}

}  // namespace platform
