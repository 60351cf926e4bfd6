// The worker thread of a serial or LAN project and its stop signal.

#include "server/core/UnitComPrjGroup_Worker.h"

#include "platform/Clock.h"
#include "server/core/UnitComPrjGroup.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

// =================================================================================================
// Worker signal

bool TWorkerSignal::Sleep(int ms) {
    // The predicate is checked under mutex_, so a RequestStop made before the wait is seen. When
    // ms is 0 or less, the call returns at once with the stop state.
    std::unique_lock lock(mutex_);
    if (ms > 0) {
        wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    }
    return !stop_;
}

bool TWorkerSignal::SleepUntil(int ms, const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    // wait_for checks the predicate before blocking, so a ready() that already holds returns at
    // once. ready runs with mutex_ held.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_ || ready(); });
    return !stop_;
}

void TWorkerSignal::Wake() {
    std::lock_guard lock(mutex_);
    // Any SleepUntil is woken to re-check its ready condition under the mutex.
    wake_.notify_all();
}

bool TWorkerSignal::StopRequested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void TWorkerSignal::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // A worker blocked in Sleep or SleepUntil wakes and sees stop_.
        wake_.notify_all();
    }
    // The gate is closed outside the lock, so a worker blocked in Report gets false.
    reports_.Close();
}

void TWorkerSignal::Rearm() {
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    // The gate is reopened after stop_ is cleared, so the next worker's reports can be handed
    // over.
    reports_.Open();
}

// =================================================================================================
// Worker thread

namespace {

// The cycle, counting its exchanges with the worker's traffic.
TVekLinkCycle CountingInto(TVekLinkCycle cycle, TNetStats& stats) {
    // Counting is attached before the cycle is moved into cycle_, so every exchange it records
    // lands in linkStats_.
    cycle.CountInto(stats);
    return cycle;
}

}  // namespace

TVekThreadWorkerThread::TVekThreadWorkerThread(TVekThreadPrjGroup& project,
                                               std::unique_ptr<TVekDeviceLink> link, TVekLinkCycle cycle)
    : project_(project),
      link_(std::move(link)),
      cycle_(CountingInto(std::move(cycle), project.linkStats_)),
      thread_([this] { Run(); }) {}

TVekThreadWorkerThread::~TVekThreadWorkerThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TVekThreadWorkerThread::Run() {
    // A stop is checked before each action, and a false result from Perform ends the loop.
    while (!project_.Signal.StopRequested() && Perform(cycle_.NextAction())) {
    }
    // The link is closed on this thread before WorkerEnded is published with release order, so a
    // reader using acquire sees the closed link.
    link_->Close();
    project_.WorkerEnded.store(true, std::memory_order_release);
}

bool TVekThreadWorkerThread::Perform(const TCycleAction& action) {
    TWorkerSignal& signal = project_.Signal;
    switch (action.Step) {
        case TCycleStep::Open:
            cycle_.OnOpened(link_->Open());
            return true;
        case TCycleStep::Send:
            Exchange(*action.Packet, action.ReplyWaitMs);
            return true;
        case TCycleStep::Wait: {
            // If Until has already passed, left is 0 or less and Sleep returns at once.
            const std::int64_t left = action.Until - project_.Clock().NowMs();
            return signal.Sleep(
                static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max())));
        }
        case TCycleStep::Report:
            // CycleState is stored before the report is posted, so the main thread sees kCycleDone
            // when it applies the report.
            if (action.Report == TWorkerReport::CycleDone) {
                project_.CycleState.store(TVekThreadPrjGroup::kCycleDone, std::memory_order_release);
            }
            if (!project_.PostReport(action.Report)) {
                return false;
            }
            // OnReported is called only after PostReport succeeded.
            cycle_.OnReported();
            return true;
        case TCycleStep::Idle: {
            // Idle returns true on both branches, so the cycle asks for Idle again. Each pass
            // waits up to 10 ms until the main thread marks the cycle prepared.
            project_.LinkReady.store(true, std::memory_order_release);
            const auto prepared = [this] {
                return project_.CycleState.load(std::memory_order_acquire) ==
                       TVekThreadPrjGroup::kCyclePrepared;
            };
            if (prepared()) {
                cycle_.OnCyclePrepared();
            } else {
                signal.SleepUntil(kIdlePollMs, prepared);
            }
            return true;
        }
        case TCycleStep::End:
            break;
    }
    return false;
}

// A request that cannot be sent counts as one without a reply.
void TVekThreadWorkerThread::Exchange(const TQmPacket& request, int replyWaitMs) {
    TNetStats& stats = project_.linkStats_;
    // A request that fails to send is counted as neither sent nor received.
    if (!link_->Send(request)) {
        cycle_.OnNoReply();
        return;
    }
    stats.CountSent(request.Length);
    const TLinkReceive received = link_->Receive(reply_, project_.Clock().NowMs() + replyWaitMs);
    // Bytes are counted for any reply with a length, including a damaged one.
    if (reply_.Length > 0) {
        stats.CountReceived(reply_.Length);
    }
    switch (received) {
        case TLinkReceive::Received:
            // ReplyBeganMs is read right after this Receive, so it gives the start of this reply.
            cycle_.OnReply(reply_, link_->ReplyBeganMs());
            break;
        case TLinkReceive::NoReply:
            cycle_.OnNoReply();
            break;
        case TLinkReceive::Damaged:
            cycle_.OnDamaged();
            break;
    }
}
