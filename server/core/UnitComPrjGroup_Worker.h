#pragma once

// The worker thread of a serial or LAN project: it pumps between the link and the cycle object,
// performing each action the cycle asks for on the real clock and feeding back what came of it.

#include "platform/Dispatcher.h"
#include "server/core/UnitComPrjGroup_Cycle.h"
#include "server/core/UnitComPrjGroup_Link.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TVekThreadPrjGroup;

// The stop request of a worker thread and the waits it ends early. Also carries the hand-over of a
// report to the main thread: the worker waits until the main thread has applied it or a stop is
// requested.
class TWorkerSignal final : public TLinkWaits {
  public:
    // Sleeps ms; false, at once or early, when a stop is requested.
    bool Sleep(int ms) override;
    // Sleeps at most ms, ending early when ready() holds (checked on Wake()) or a stop is
    // requested; false when a stop is requested.
    bool SleepUntil(int ms, const std::function<bool()>& ready);
    // Main thread: lets a SleepUntil look at its condition again.
    void Wake();
    bool StopRequested() const override;
    // Main thread: asks the worker to stop and drops the report it waits for, if any.
    void RequestStop();
    // Main thread: clears the stop request for the next worker.
    void Rearm();

    // Worker: runs apply on the main thread and waits; false, without apply having run, when a
    // stop is requested before.
    bool Report(std::function<void()> apply) { return reports_.Send(std::move(apply)); }

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    platform::dispatcher::TSendGate reports_;
};

// The thread of one connection attempt of a serial or LAN project. It owns the attempt's link and
// cycle object and ends when the cycle ends, a report cannot be handed over, or it is told to stop.
// It counts the packets and bytes of its exchanges, and has the cycle count round trips,
// retransmissions and bad packets, in the project's traffic of the worker (merged at each report).
// Owned by its project, which joins it before starting the next one and before the project is
// destroyed (the thread does not free itself).
class TVekThreadWorkerThread {
  public:
    static constexpr int kIdlePollMs = 10;

    TVekThreadWorkerThread(TVekThreadPrjGroup& project, std::unique_ptr<TVekDeviceLink> link,
                           TVekLinkCycle cycle);
    ~TVekThreadWorkerThread();  // joins; the stop must have been requested or the body ended
    TVekThreadWorkerThread(const TVekThreadWorkerThread&) = delete;
    TVekThreadWorkerThread& operator=(const TVekThreadWorkerThread&) = delete;

  private:
    void Run();
    // False when the worker is to end: the cycle ended, a wait was cut short by a stop, or a report
    // was not handed over.
    bool Perform(const TCycleAction& action);
    void Exchange(const TQmPacket& request, int replyWaitMs);

    TVekThreadPrjGroup& project_;
    std::unique_ptr<TVekDeviceLink> link_;
    TVekLinkCycle cycle_;
    TQmPacket reply_;
    std::thread thread_;  // last: starts once the members above exist
};
