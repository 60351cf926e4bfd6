/*
 * Drives the core from one single-shot precise timer: each firing runs RunDue, which steps the
 * projects on the kStepMs grid and runs the OPC scan cycle, then re-arms the timer for whichever
 * of the two is due first. Start puts the grid one step behind the clock so that the first pass
 * steps at once, and it installs Wake as the main object's wake hook. Stop removes that hook
 * before it stops the timer. Wake may come from any thread and is passed to the object's own
 * thread, where WakeHere can only move the next step earlier.
 */
#include "server/core/CoreScheduler.h"

#include "platform/Clock.h"
#include "server/core/UnitOpcServerMain.h"

#include <QThread>

#include <algorithm>

TCoreScheduler::TCoreScheduler(TVekMain& main, QObject* parent) : QObject(parent), main_(main) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { RunDue(); });
}

TCoreScheduler::~TCoreScheduler() {
    Stop();
}

void TCoreScheduler::Start() {
    if (running_) {
        return;
    }
    running_ = true;
    const std::int64_t now = main_.Clock().NowMs();
    // stepBase_ is the grid time of the last step; setting it one step behind now makes the first
    // RunDue step exactly once.
    stepBase_ = now - kStepMs;
    nextStep_ = now;
    nextScan_ = now + kScanMs;
    main_.SetWake([this] { Wake(); });
    Arm(now);
}

void TCoreScheduler::Stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    main_.SetWake(nullptr);  // under the core lock: no thread wakes this any more
    timer_.stop();
}

std::int64_t TCoreScheduler::RunDue() {
    const std::int64_t now = main_.Clock().NowMs();
    if (now >= nextStep_) {
        if (quietWait_) {
            // After a quiet wait nothing is owed, so the base jumps forward and at most one step
            // runs. E.g. base 1000 and waking at 1090 gives base 1070, then one step to 1090.
            stepBase_ = std::max(stepBase_, now - kStepMs);
        }
        // At most kMaxCatchUpSteps per pass. E.g. base 1000 at now 1100 runs three steps to 1060;
        // onGrid then arms for 1120, where the rest is stepped.
        for (int i = 0; i < kMaxCatchUpSteps && now - stepBase_ >= kStepMs; ++i) {
            stepBase_ += kStepMs;
            main_.StepProjects();
        }
        // The next step on the grid (a step from now while catching up), or later when all is quiet.
        const std::int64_t onGrid = stepBase_ + kStepMs > now ? stepBase_ + kStepMs : now + kStepMs;
        // The quiet time is capped at kMaxQuietMs ahead, and it is only waited for when it lies
        // beyond the grid step.
        const std::int64_t quietUntil = std::min(main_.QuietUntilMs(), now + kMaxQuietMs);
        quietWait_ = quietUntil > onGrid;
        nextStep_ = quietWait_ ? quietUntil : onGrid;
        emit Stepped();
    }
    if (now >= nextScan_) {
        const TServerHooks& hooks = main_.Hooks();
        // Without a count hook the scan runs whenever the scan hook exists; scanning_ also decides
        // whether NextDueMs considers nextScan_.
        scanning_ = hooks.ScanOpcServers && (!hooks.OpcServerCount || hooks.OpcServerCount() > 0);
        if (scanning_) {
            hooks.ScanOpcServers();
        }
        nextScan_ += kScanMs;
        if (nextScan_ <= now) {
            nextScan_ = now + kScanMs;  // late: the cycle is not run twice to catch up
        }
    }
    // A direct call while stopped leaves the timer unarmed but still returns the next due time.
    if (running_) {
        Arm(now);
    }
    return NextDueMs();
}

void TCoreScheduler::Wake() {
    if (QThread::currentThread() == thread()) {
        WakeHere();
        return;
    }
    // Only one queued wake is outstanding at a time; later wakes are absorbed because WakeHere
    // reads the clock itself.
    if (!wakePosted_.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The flag is cleared before WakeHere so that a wake arriving meanwhile posts
                // again.
                wakePosted_ = false;
                WakeHere();
            },
            Qt::QueuedConnection);
    }
}

void TCoreScheduler::WakeHere() {
    const std::int64_t now = main_.Clock().NowMs();
    // A wake never moves the step before the next grid point, and never later than planned. E.g.
    // base 1000, now 1005, quiet nextStep 1100 gives 1020.
    const std::int64_t earliest = std::max(now, stepBase_ + kStepMs);
    if (earliest < nextStep_) {
        nextStep_ = earliest;
        if (running_) {
            Arm(now);
        }
    }
}

void TCoreScheduler::Arm(std::int64_t now) {
    // While no client is connected the OPC cycle is looked at with the steps.
    timer_.start(static_cast<int>(std::clamp<std::int64_t>(NextDueMs() - now, 0, kMaxQuietMs)));
}
