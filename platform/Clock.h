#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Monotonic millisecond time source. Protocol cores take a Clock& so tests can drive time.
class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary fixed origin; never goes backwards, never wraps.
    virtual std::int64_t NowMs() const = 0;
};

// The steady clock of the system.
class SteadyClock final : public Clock {
  public:
    std::int64_t NowMs() const override;
};

// A clock that moves only when told; for tests.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(std::int64_t startMs = 0) : now_(startMs) {}
    std::int64_t NowMs() const override { return now_.load(std::memory_order_relaxed); }
    void Advance(std::int64_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }
    void Set(std::int64_t ms) { now_.store(ms, std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> now_;  // read by other threads than the one that moves it
};

// Process-wide clock used where nothing else was injected: the steady clock.
const Clock& SystemClock();

inline constexpr std::int64_t kMsPerDay = 86'400'000;

// Local date-time in milliseconds: whole days since 1899-12-30 (day 0 of the Delphi/OLE date-time)
// x 86 400 000 + milliseconds of the day. The wall-clock counterpart that the clock base of
// QmCommonFun relates to NowMs().
std::int64_t WallClockMs();

}  // namespace platform
