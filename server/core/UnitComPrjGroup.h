#pragma once

// Serial and LAN projects: devices reached directly over a serial line or by UDP, polled in whole
// cycles by one worker thread per project. The main thread prepares a cycle when one is due (writes
// to send, variables to read), the worker performs it request by request and reports it back; the
// main thread then applies the values. Reads are due every MinCycleMs; queued writes once their
// collection window has passed, in a cycle of their own between read cycles when no read is due.

#include "server/core/UnitComPrjGroup_Cycle.h"
#include "server/core/UnitComPrjGroup_Lan.h"
#include "server/core/UnitComPrjGroup_Link.h"
#include "server/core/UnitComPrjGroup_Serial.h"
#include "server/core/UnitComPrjGroup_Worker.h"
#include "server/core/UnitOpcServerMain_Prj.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class TVekThreadIOServer;

// The hand-over between the main thread and the worker of a serial or LAN project.
class TVekThreadPrjGroup : public TVekPrjGroup {
  public:
    static constexpr int kCycleIdle = 0;      // the main thread owns the cycle lists
    static constexpr int kCyclePrepared = 1;  // the worker owns them
    static constexpr int kCycleDone = 2;      // performed, being reported

    TVekThreadPrjGroup(TOpcCfgFile* owner, const TServerContext& context);
    ~TVekThreadPrjGroup() override;

    // Main thread: joins the previous worker, connection state 3, starts a new worker with a new
    // link and cycle object.
    bool Start() override;
    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override;
    // Main thread, every 20 ms step: a new attempt while in error or idle (after a back-off only
    // when the link did not open), otherwise, once the worker waits for cycles and the last one was
    // applied, the next cycle when one is due.
    void Tick() override;
    // Every step looks at the worker's cycle.
    std::int64_t QuietUntilMs(std::int64_t now) const override { return now; }
    void StatusText(QStringList& list) const override;

    // Worker: hands a report to the main thread and waits until it was applied; false when the
    // worker was told to stop meanwhile or applying it failed (the worker must then end).
    virtual bool PostReport(TWorkerReport report);
    // Main thread: applies a report.
    virtual void OnWorkerReport(TWorkerReport report);
    // Main thread: the link of a new attempt, used by its worker only.
    virtual std::unique_ptr<TVekDeviceLink> NewLink() = 0;
    // Tries of the dictionary query and of each phase.
    virtual int TryCount() const = 0;
    // How long the reply to a request, or to a write request, may take to begin once it was sent.
    virtual int ReplyWaitMs(bool writeRequest) const = 0;

    // Main thread: builds the next cycle on the first IO server: every queued write, and with
    // `reads` every variable to read (the next read cycle is then due MinCycleMs from now).
    void PrepareCycle(bool reads);
    // Main thread: asks the worker to stop without waiting (shutdown of many projects at once).
    void RequestWorkerStop();
    // Main thread: stops the worker and joins it.
    void StopWorker();
    TVekThreadIOServer& ThreadIO() const;

    std::atomic<int> CycleState{kCycleIdle};
    // Set by the worker once its link is open and the dictionary checked: from then on it takes
    // each cycle as soon as it is prepared.
    std::atomic<bool> LinkReady{false};
    // Set by the worker as it ends; a worker that ends while its project runs lost the hand-over
    // of a report.
    std::atomic<bool> WorkerEnded{false};
    int MinCycleMs = 500;  // shortest cycle; taken from the server's settings at each start

    // Failed read exchanges of all serial and LAN projects ("ErrorCnt=").
    static std::atomic<int> ErrorCnt;

  protected:
    TWorkerSignal Signal;

  private:
    friend class TVekThreadWorkerThread;

    // The cycle object of a new attempt, on the first IO server.
    TVekLinkCycle NewCycle();
    enum class TCycleKind { None, Writes, Full };
    // The cycle due now: Full when reads are due (with every queued write), Writes when only the
    // oldest queued write has waited out its collection window (at once while the server stops).
    TCycleKind DueCycle(std::int64_t now) const;
    void ApplyCycle();
    // The values of a cycle that read them, except of variables written meanwhile.
    void ApplyReads(TVekThreadIOServer& io);
    // The link is down: the cycle's unacknowledged writes wait for the next one, then the error.
    void LinkFailed(TNetErrorIndex error);

    std::unique_ptr<TVekThreadWorkerThread> worker_;
    std::int64_t nextReadMs_ = 0;  // when the next read cycle is due
    bool cycleReads_ = false;      // the cycle handed over reads the variables
    TNetStats linkStats_;          // worker's traffic since its last report; merged by the main thread
};

// Serial project: the device on a local serial port, frames checked by CRC-16/MODBUS.
class TVekComPrjGroup final : public TVekThreadPrjGroup {
  public:
    static constexpr int kTries = 3;
    static constexpr int kReplyWaitMs = 200;  // for the first bytes of the header

    TVekComPrjGroup(TOpcCfgFile* owner, const TServerContext& context);
    ~TVekComPrjGroup() override;

    std::unique_ptr<TVekDeviceLink> NewLink() override;
    int TryCount() const override { return kTries; }
    int ReplyWaitMs(bool) const override { return kReplyWaitMs; }
};

// LAN project: the device by UDP at "IpName".
class TVekLanPrjGroup : public TVekThreadPrjGroup {
  public:
    static constexpr int kTries = 2;
    // A write request waits for its reply through this many receive time-outs, others through one.
    static constexpr int kWriteReplyAttempts = 6;

    TVekLanPrjGroup(TOpcCfgFile* owner, const TServerContext& context);
    ~TVekLanPrjGroup() override;

    std::unique_ptr<TVekDeviceLink> NewLink() override;
    int TryCount() const override { return kTries; }
    int ReplyWaitMs(bool writeRequest) const override {
        return (writeRequest ? kWriteReplyAttempts : 1) * TVekLanLink::kReceiveTimeoutMs;
    }
};

// IO server of a serial or LAN project: writes wait in the queue for the next cycle; the cycle
// lists carry the work between the main thread and the worker.
class TVekThreadIOServer : public TVekIOServer {
  public:
    explicit TVekThreadIOServer(TOpcBaseNetClient* owner) : TVekIOServer(owner) {}

    // Writes and reads leave in whole cycles, never from the IO server's own tick.
    void SendWrites() override {}
    void SendRead() override {}
    // With the project's "OptLevel" above 0, a write of exactly the value the device holds is
    // dropped.
    TWriteCheck WriteVar(TVekVarItem& var, double value, std::uint64_t ticket = 0) override;
    // Main thread, after each cycle, done or failed: takes, counts and settles the writes the
    // device acknowledged, logs and settles the ones it refused, and puts the ones it did neither
    // (those left in WriteList by a failed cycle) back at the front of the queue as they were
    // queued, marked sent when the cycle sent them.
    void SettleCycleWrites();
    std::size_t PendingWrites() const override { return WriteQueue.size() + CycleSent.size(); }

    std::vector<TVekReadEntry> ReadList;
    std::vector<TVekCycleWrite> WriteList;
    std::vector<TVekCycleWrite> RefusedList;
    // Main thread: the writes handed to the worker with the cycle in progress, as they were queued.
    std::vector<TVekWriteEntry> CycleSent;
};
