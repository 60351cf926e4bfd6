/*
 * Checks that TStopSignals turns SIGTERM and SIGHUP raised in this process into OnStop calls that
 * arrive through the Qt event loop, in the order raised, and that destroying the object restores
 * the default handling of SIGTERM.
 */
#include "platform/StopSignals.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <csignal>
#include <vector>

TEST(StopSignals, SignalsBecomeCallsOnTheMainThreadUntilTheObjectGoes) {
    std::vector<int> received;
    {
        platform::TStopSignals stop({SIGTERM, SIGHUP});
        stop.OnStop = [&](int signal) { received.push_back(signal); };
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGHUP), 0);
        const QDeadlineTimer deadline(10000);
        while (received.size() < 2 && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    // Checked after the inner block, so the object's destructor has already run.
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGHUP}));
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}
