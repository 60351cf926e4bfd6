// The run-time core's lock: recursive for its owner, exclusive for the others, waited for on the
// monotonic clock; threads that wait in slices give up once told to stop. Also run under
// ThreadSanitizer, which must see every wait.

#include "server/core/ServerContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CoreLock, RecursiveForItsOwnerExclusiveForOthers) {
    TCoreLock lock;
    int shared = 0;
    lock.lock();
    ASSERT_TRUE(lock.try_lock()) << "the owner takes it again";
    shared = 1;
    lock.unlock();
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.try_lock(); }).get()) << "still held once";
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.try_lock_for(30ms); }).get());
    lock.unlock();
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    const bool taken = lock.try_lock_for(30ms);
                    if (taken) {
                        ++shared;
                        lock.unlock();
                    }
                    return taken;
                }).get());
    EXPECT_EQ(shared, 2);
}

TEST(CoreLock, AWaiterTakesItWhenItIsReleased) {
    TCoreLock lock;
    std::atomic<bool> waiting{false};
    int shared = 0;
    lock.lock();
    std::thread waiter([&] {
        waiting = true;
        const std::lock_guard held(lock);
        ++shared;
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    shared = 10;
    lock.unlock();
    waiter.join();
    EXPECT_EQ(shared, 11);
}

TEST(CoreLock, ASliceWaiterGivesUpOnceToldToStopAndTakesItOtherwise) {
    TCoreLock lock;
    std::atomic<bool> stopping{false};
    lock.lock();
    auto givesUp =
        std::async(std::launch::async, [&] { return LockCoreUnlessStopping(lock, stopping).owns_lock(); });
    EXPECT_EQ(givesUp.wait_for(60ms), std::future_status::timeout) << "it waits while the lock is held";
    stopping = true;
    EXPECT_FALSE(givesUp.get());
    stopping = false;
    auto takes =
        std::async(std::launch::async, [&] { return LockCoreUnlessStopping(lock, stopping).owns_lock(); });
    lock.unlock();
    EXPECT_TRUE(takes.get());
}

}  // namespace
