#pragma once

// Serial and LAN projects: devices reached directly over a serial line or by UDP, polled in whole
// cycles by one worker thread per project. The main thread prepares a cycle (writes to send,
// variables to read), the worker performs it request by request and reports it back; the main
// thread then applies the values.

#include "link/uSerial.h"
#include "link/uframeUdpConn.h"
#include "platform/Dispatcher.h"
#include "server/core/UnitOpcServerMain_Prj.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TVekThreadPrjGroup;

// Reports of a worker to the main thread.
enum TWorkerReport : int {
    wrCycleDone = 0,
    wrOpenFailed = 1,
    wrExchangeFailed = 2,
    wrBadReply = 3,
    wrDictChanged = 4,
};

// Results of ReceiveOnLink.
enum TLinkReceive : int {
    lrReceived = 0,
    lrNoReply = 2,  // nothing arrived, or the link failed
    lrDamaged = 3,  // damaged or incomplete packet
};

// One variable to read in a cycle. NetType is the configured network type (bit width and decoding
// of its value in a bulk read reply).
struct TVekReadEntry {
    TVekVarItem* pVar = nullptr;
    std::int32_t Id = 0;
    double Value = 0.0;
    bool Valid = false;
    int NetType = 0;
};

// One write to send in a cycle.
struct TVekCycleWrite {
    TVekVarItem* pVar = nullptr;
    std::int32_t Id = 0;
    double Value = 0.0;
    bool Refused = false;  // the device refused the packet that carried it
};

// Transmission time of one byte at a baud rate (ten bits per byte); 0 for a rate of 0 or less.
double MsPerByteOf(int baud);
// Time for length bytes to leave the line, with 10 % to spare: trunc(length x msPerByte x 1.1).
int LineWaitMs(int length, double msPerByte);
// A LAN address "host" or "host:port" (port 1 to 65535; 7250 without a port part). False for an
// empty text, an empty host or port, a port that is no number in range, or more than one colon.
bool ParseLanAddress(const QString& text, QString& host, int& port);
// End (exclusive) of the bulk read chunk that starts at entries[first] and may reach up to `last`:
// entries are added until the bit-packed reply would no longer fit the device's packet size (the
// entry that crosses the limit stays in the chunk); configuredVars sizes the error bitmap.
std::size_t ReadChunkEnd(const std::vector<TVekReadEntry>& entries, std::size_t first, std::size_t last,
                         int packetSize, std::size_t configuredVars);
// The random session ID of all LAN projects, drawn once per process (never 0).
std::uint32_t LanSessionID();

// The stop request of a worker thread and the waits it ends early. Also carries the hand-over of a
// report to the main thread: the worker waits until the main thread has applied it or a stop is
// requested.
class TWorkerSignal {
  public:
    // Sleeps ms; false, at once or early, when a stop is requested.
    bool Sleep(int ms);
    // Sleeps at most ms, ending early when ready() holds (checked on Wake()) or a stop is
    // requested; false when a stop is requested.
    bool SleepUntil(int ms, const std::function<bool()>& ready);
    // Main thread: lets a SleepUntil look at its condition again.
    void Wake();
    bool StopRequested() const;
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

// The thread of one connection attempt of a serial or LAN project: opens the link, checks the
// dictionary, then performs the cycles its project prepares until the link fails or it is told to
// stop. Owned by its project, which joins it before starting the next one and before the project
// and its link objects are destroyed (the thread does not free itself).
class TVekThreadWorkerThread {
  public:
    explicit TVekThreadWorkerThread(TVekThreadPrjGroup& project);
    ~TVekThreadWorkerThread();  // joins; the stop must have been requested or the body ended
    TVekThreadWorkerThread(const TVekThreadWorkerThread&) = delete;
    TVekThreadWorkerThread& operator=(const TVekThreadWorkerThread&) = delete;

  private:
    void Run();
    // The cycles until the link fails (wrExchangeFailed) or a stop is requested (kEndQuietly).
    int RunCycles();

    TVekThreadPrjGroup& project_;
    std::thread thread_;
};

class TVekThreadIOServer;

// The hand-over between the main thread and the worker of a serial or LAN project.
class TVekThreadPrjGroup : public TVekPrjGroup {
  public:
    static constexpr int kCycleIdle = 0;      // the main thread owns the cycle lists
    static constexpr int kCyclePrepared = 1;  // the worker owns them
    static constexpr int kCycleDone = 2;      // performed, being reported
    static constexpr int kWritesPerPacket = 32;

    TVekThreadPrjGroup(TOpcCfgFile* owner, const TServerContext& context);
    ~TVekThreadPrjGroup() override;

    // Main thread: joins the previous worker, connection state 3, starts a new worker.
    bool Start() override;
    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override;
    // Main thread, every 20 ms step: a new attempt while in error or idle (after a back-off only
    // when the link did not open), otherwise a new cycle once the last one was applied.
    void Tick() override;
    void StatusText(QStringList& list) const override;

    // Worker: hands a report to the main thread and waits until it was applied; false when the
    // worker was told to stop meanwhile (it must then end).
    virtual bool PostReport(int code);
    // Main thread: applies a report (codes of TWorkerReport).
    virtual void OnWorkerReport(int code);
    // The link, used by the worker only.
    virtual bool OpenLink() = 0;
    virtual void CloseLink() = 0;
    // False when the packet could not be handed to the link.
    virtual bool SendOnLink(TQmPacket& packet) = 0;
    virtual int TryCount() const = 0;
    // A result of TLinkReceive.
    virtual int ReceiveOnLink(TQmPacket& packet) = 0;

    // Main thread: builds the next cycle on the first IO server.
    void PrepareCycle();
    // Main thread: asks the worker to stop without waiting (shutdown of many projects at once).
    void RequestWorkerStop();
    // Main thread: stops the worker and joins it.
    void StopWorker();
    TVekThreadIOServer& ThreadIO() const;

    std::atomic<int> CycleState{kCycleIdle};
    // Set by the worker as it ends; a worker that ends while its project runs lost the hand-over
    // of a report.
    std::atomic<bool> WorkerEnded{false};
    bool LastWasWrite = false;  // worker: the last packet sent was a write request
    int MinCycleMs = 500;       // shortest cycle; taken from the server's settings at each start

    // Failed read exchanges of all serial and LAN projects ("ErrorCnt=").
    static std::atomic<int> ErrorCnt;

  protected:
    // Worker side, called by TVekThreadWorkerThread. Results: 0 passed, a report code, or
    // kEndQuietly: the worker ends without a report (stop requested, nothing to do).
    static constexpr int kEndQuietly = -1;
    int CheckDictionary();
    // Runs a phase up to TryCount() times, 200 ms apart; false when every try failed or a stop was
    // requested.
    bool RunPhase(bool (TVekThreadPrjGroup::*phase)());
    bool WritePhase();
    bool ReadPhase();
    // SendOnLink, then ReceiveOnLink into ReplyPacket; a failed send counts as a lost reply.
    int Exchange(TQmPacket& request);
    // A new request of type in the work packet with the next Seq masked by seqMask.
    TQmPacket& NewLinkRequest(std::uint16_t type, std::uint32_t seqMask);
    // Sets DataLen for fixed-length types and the total length, and notes whether it is a write;
    // false when the packet does not fit.
    bool FinishHeader(TQmPacket& packet);
    void CountReceived(const TQmPacket& packet);

    TWorkerSignal Signal;
    TQmPacket ReplyPacket;

  private:
    friend class TVekThreadWorkerThread;

    void ApplyCycle();
    // The link is down: the cycle's unacknowledged writes wait for the next one, then the error.
    void LinkFailed(int error);
    void DecodeChunk(std::size_t first, std::size_t end, const std::vector<TReadExValue>& values);
    void ReportReadErrorCount(int errorCount, int bitCount);

    std::unique_ptr<TVekThreadWorkerThread> worker_;
    TNetStats linkStats_;  // worker's traffic since its last report; merged by the main thread
};

// Serial project: the device on a local serial port, frames checked by CRC-16/MODBUS.
class TVekComPrjGroup final : public TVekThreadPrjGroup {
  public:
    static constexpr int kTries = 3;

    TVekComPrjGroup(TOpcCfgFile* owner, const TServerContext& context);
    ~TVekComPrjGroup() override;

    bool OpenLink() override;
    void CloseLink() override;
    bool SendOnLink(TQmPacket& packet) override;
    int TryCount() const override { return kTries; }
    int ReceiveOnLink(TQmPacket& packet) override;

    CQmSerial Serial;
    double MsPerByte = 0.0;
    TSerialSettings PortSettings;

  private:
    int FailRead(int result);
};

// LAN project: the device by UDP at "IpName".
class TVekLanPrjGroup : public TVekThreadPrjGroup {
  public:
    static constexpr int kTries = 2;
    static constexpr int kWriteReplyAttempts = 6;
    static constexpr int kMaxDatagram = 1500;

    TVekLanPrjGroup(TOpcCfgFile* owner, const TServerContext& context);
    ~TVekLanPrjGroup() override;

    bool OpenLink() override;
    void CloseLink() override;
    bool SendOnLink(TQmPacket& packet) override;
    int TryCount() const override { return kTries; }
    int ReceiveOnLink(TQmPacket& packet) override;

    std::unique_ptr<TQmUdpClientSocket> Socket;
};

// IO server of a serial or LAN project: writes wait in the queue for the next cycle; the cycle
// lists carry the work between the main thread and the worker.
class TVekThreadIOServer : public TVekIOServer {
  public:
    explicit TVekThreadIOServer(TOpcBaseNetClient* owner) : TVekIOServer(owner) {}

    // Writes and reads leave in whole cycles, never from the IO server's own tick.
    void SendWrites() override {}
    void SendRead() override {}
    // With the project's "OptLevel" above 0, a write of exactly the current value is dropped.
    void WriteVar(TVekVarItem& var, double value) override;
    // Main thread, after a failed cycle: the writes of WriteList, which the device neither
    // acknowledged nor refused, go back to the front of the queue.
    void RequeueCycleWrites();

    std::vector<TVekReadEntry> ReadList;
    std::vector<TVekCycleWrite> WriteList;
};
