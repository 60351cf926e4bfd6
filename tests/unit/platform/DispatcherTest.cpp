/*
 * Tests the dispatcher that carries work from other threads to the main thread. post queues a job
 * and returns. send queues a job and blocks its caller until the main thread has run it, returning
 * false when the job was dropped or threw; on the main thread, send runs the job inline. Stop
 * drops queued work and fails waiting and later senders until Restart is called, while a TSendGate
 * does the same only for its own sends through Close and Open. Jobs run only while the main thread
 * processes events, so each test pumps a QEventLoop or calls processEvents.
 */
#include "platform/Dispatcher.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dispatcher = platform::dispatcher;

namespace {

class DispatcherTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Restart undoes any Stop a test left behind, and processEvents runs whatever is still
        // queued, so the next test starts with a running dispatcher.
        dispatcher::Restart();
        QCoreApplication::processEvents();
    }
};

TEST_F(DispatcherTest, PostsFromAWorkerRunInOrderOnTheMainThread) {
    constexpr int kCount = 500;
    std::vector<int> order;
    // order and allOnMain are touched only by the jobs, which all run on the main thread, so they
    // need no lock.
    bool allOnMain = true;
    QEventLoop loop;

    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i) {
            dispatcher::post([&, i] {
                order.push_back(i);
                allOnMain = allOnMain && dispatcher::IsMainThread();
            });
        }
        // This quit is posted after the 500 jobs and posts keep their order, so it runs only after
        // all of them.
        dispatcher::post([&] { loop.quit(); });
    });
    loop.exec();
    worker.join();

    ASSERT_EQ(order.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_TRUE(allOnMain);
}

TEST_F(DispatcherTest, SendsFromSeveralThreadsRunOnTheMainThreadBeforeReturning) {
    constexpr int kThreads = 4;
    constexpr int kSendsPerThread = 50;
    int ranOnMain = 0;  // touched by the main thread only
    std::vector<std::vector<int>> seenAfterReturn(kThreads);
    std::atomic<int> finished{0};
    QEventLoop loop;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            EXPECT_FALSE(dispatcher::IsMainThread());
            for (int i = 0; i < kSendsPerThread; ++i) {
                int result = -1;
                // send blocks until the job has run, so result already holds i when it returns.
                const bool sent = dispatcher::send([&, i] {
                    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                        ++ranOnMain;
                    }
                    result = i;
                });
                EXPECT_TRUE(sent);
                seenAfterReturn[static_cast<std::size_t>(t)].push_back(result);
            }
            // The last thread to finish posts the quit; until then, loop.exec serves the blocked
            // sends.
            if (++finished == kThreads) {
                dispatcher::post([&] { loop.quit(); });
            }
        });
    }
    loop.exec();
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(ranOnMain, kThreads * kSendsPerThread);
    for (const std::vector<int>& seen : seenAfterReturn) {
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSendsPerThread));
        for (int i = 0; i < kSendsPerThread; ++i) {
            EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
        }
    }
}

TEST_F(DispatcherTest, StopReleasesABlockedSenderAndDropsQueuedWork) {
    std::atomic<bool> sendRan{false};
    bool postRan = false;
    bool sendResult = true;

    dispatcher::post([&] { postRan = true; });
    std::thread worker([&] { sendResult = dispatcher::send([&] { sendRan = true; }); });
    // The main thread does not run its event loop, so the sender waits with its work queued.
    while (dispatcher::PendingCount() < 2) {
        std::this_thread::yield();
    }
    // Stop with both jobs queued wakes the sender with false, and the processEvents that follows
    // runs neither job.
    dispatcher::Stop();
    worker.join();
    QCoreApplication::processEvents();

    EXPECT_FALSE(sendResult);
    EXPECT_FALSE(sendRan);
    EXPECT_FALSE(postRan);
    EXPECT_EQ(dispatcher::PendingCount(), 0u);

    // Stopped: later sends fail at once, later posts are dropped.
    bool laterRan = false;
    std::thread late([&] { sendResult = dispatcher::send([&] { laterRan = true; }); });
    late.join();
    dispatcher::post([&] { laterRan = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(sendResult);
    // Even on the main thread, where send would otherwise run inline, a stopped dispatcher refuses
    // the job.
    EXPECT_FALSE(dispatcher::send([&] { laterRan = true; }));
    EXPECT_FALSE(laterRan);

    // Restarted: work runs again.
    dispatcher::Restart();
    QEventLoop loop;
    dispatcher::post([&] {
        postRan = true;
        loop.quit();
    });
    loop.exec();
    EXPECT_TRUE(postRan);
}

TEST_F(DispatcherTest, ClosingAGateReleasesItsSenderAndLeavesOtherWorkQueued) {
    dispatcher::TSendGate gate;
    std::atomic<bool> gateRan{false};
    bool otherRan = false;
    bool sendResult = true;

    // A gate send is queued like a plain send and counts toward PendingCount.
    std::thread worker([&] { sendResult = gate.Send([&] { gateRan = true; }); });
    while (dispatcher::PendingCount() < 1) {
        std::this_thread::yield();
    }
    dispatcher::post([&] { otherRan = true; });
    // Close releases only the sender waiting on this gate; the plain post stays queued and runs
    // during processEvents.
    gate.Close();
    worker.join();
    QCoreApplication::processEvents();

    EXPECT_FALSE(sendResult);
    EXPECT_FALSE(gateRan);
    EXPECT_TRUE(otherRan);

    // Closed: later sends fail at once; reopened, they run.
    std::thread late([&] { sendResult = gate.Send([&] { gateRan = true; }); });
    late.join();
    EXPECT_FALSE(sendResult);
    gate.Open();
    QEventLoop loop;
    std::thread reopened([&] {
        sendResult = gate.Send([&] { gateRan = true; });
        dispatcher::post([&] { loop.quit(); });
    });
    loop.exec();
    reopened.join();
    EXPECT_TRUE(sendResult);
    EXPECT_TRUE(gateRan);
}

TEST_F(DispatcherTest, SendOnTheMainThreadRunsInline) {
    ASSERT_TRUE(dispatcher::IsMainThread());
    std::vector<int> steps;
    const bool sent = dispatcher::send([&] {
        steps.push_back(1);
        EXPECT_TRUE(dispatcher::IsMainThread());
    });
    steps.push_back(2);
    EXPECT_TRUE(sent);
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
    EXPECT_EQ(dispatcher::PendingCount(), 0u);
}

}  // namespace

TEST_F(DispatcherTest, AJobThatThrowsReleasesItsSenderWithAFailure) {
    std::vector<std::string> caught;
    dispatcher::SetExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            caught.emplace_back(ex.what());
        }
    });
    dispatcher::TSendGate gate;
    bool plain = true;
    bool gated = true;
    bool gatedThrew = false;
    bool after = false;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        plain = dispatcher::send([] { throw std::runtime_error("plain"); });
        gated = gate.Send([] { throw std::runtime_error("gated"); });
        gatedThrew = gate.LastSendThrew();
        after = gate.Send([] {});
        done = true;
    });
    // The worker blocks on each send, so the main thread pumps events, at most 5 ms per call,
    // until the worker sets done.
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    worker.join();
    // The handler captures caught by reference, so it is cleared before caught goes out of scope.
    dispatcher::SetExceptionHandler(nullptr);
    EXPECT_FALSE(plain);
    EXPECT_FALSE(gated);
    EXPECT_TRUE(gatedThrew);
    EXPECT_TRUE(after);  // the gate serves on
    // The worker sends one job after another, so the handler sees the exceptions in that order.
    EXPECT_EQ(caught, (std::vector<std::string>{"plain", "gated"}));
}
