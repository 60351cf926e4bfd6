#pragma once

// The run-time core's one lock: recursive (a hook may call another under it), and timed on the
// monotonic clock, so that a thread that waits for it in slices is not thrown off by a change of
// the wall clock. Made of a mutex and a condition variable: ThreadSanitizer follows both, while a
// steady-clock wait on a timed mutex takes pthread_mutex_clocklock, which it does not see.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TCoreLock {
  public:
    TCoreLock() = default;
    TCoreLock(const TCoreLock&) = delete;
    TCoreLock& operator=(const TCoreLock&) = delete;

    void lock() {
        std::unique_lock state(state_);
        const std::thread::id self = std::this_thread::get_id();
        released_.wait(state, [&] { return depth_ == 0 || owner_ == self; });
        Take(self);
    }

    bool try_lock() {
        const std::lock_guard state(state_);
        const std::thread::id self = std::this_thread::get_id();
        if (depth_ != 0 && owner_ != self) {
            return false;
        }
        Take(self);
        return true;
    }

    // Waits at most `timeout` on the monotonic clock; whether the lock was taken.
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock state(state_);
        const std::thread::id self = std::this_thread::get_id();
        if (!released_.wait_until(state, deadline, [&] { return depth_ == 0 || owner_ == self; })) {
            return false;
        }
        Take(self);
        return true;
    }

    void unlock() {
        {
            const std::lock_guard state(state_);
            if (--depth_ != 0) {
                return;
            }
            owner_ = std::thread::id();
        }
        released_.notify_one();
    }

  private:
    void Take(std::thread::id self) {
        owner_ = self;
        ++depth_;
    }

    std::mutex state_;
    std::condition_variable released_;
    std::thread::id owner_;  // under state_
    unsigned depth_ = 0;     // under state_
};
