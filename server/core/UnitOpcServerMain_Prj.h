#pragma once

// The server's Net projects and IO servers at run time, and the run-time variables with their
// write queue.

#include "link/dmNetClient.h"
#include "server/core/ServerContext.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class TVekIOServer;

// One configured variable at run time.
class TVekVarItem {
  public:
    QString Name;
    std::int16_t DataType = 0;  // 1 switch, 2 integer, 3 float, 4 text
    bool ReadOnly = false;
    std::int32_t Id = 0;
    double Value = 0.0;  // the device's: read from it, or written and acknowledged by it
    bool Valid = false;
    // The device has delivered or acknowledged a value since the start: before that, Value is no
    // reading and no face shows it.
    bool HasValue = false;
    std::int64_t ReadTime = 0;
    std::int64_t WriteTime = 0;
    std::uint32_t LastSeq = 0;
    std::int32_t WriteCnt = 0;
    TVekIOServer* Owner = nullptr;
    bool Hidden = false;
    // The variable's name as the faces publish it: unique within its device (see FaceKeys).
    QString Key;
};
using TVekVarList = std::vector<std::unique_ptr<TVekVarItem>>;

// A client write waiting to be sent or acknowledged. Alone: it was in a packet of several writes
// that the device refused, and goes in a packet of its own so that a refusal names it alone.
// Ticket: non-zero when a client waits for the outcome (TServerContext::WriteSettled). Sent: it went
// to the device at least once (the device may hold it), so it is never taken back as unsent.
struct TVekWriteEntry {
    TVekVarItem* pVar = nullptr;
    double Value = 0.0;
    std::int64_t QueueTime = 0;
    bool Alone = false;
    std::uint64_t Ticket = 0;
    bool Sent = false;
};

// Whether a variable of the data type holds a written value exactly: a switch 0 or 1, an integer
// (and the number of a text variable) a whole number of 32 bits, a float any finite number whose
// nearest single is finite (it is rounded to that single). Faces convert by their own rules first
// (a Modbus register pair written to a switch is on when not zero; OPC rounds by VariantChangeType)
// and refuse what does not fit before anything is queued.
enum class TWriteCheck { Ok, NotANumber, OutOfRange, NotWhole, NotSwitch };
TWriteCheck CheckWriteValue(std::int16_t dataType, double value);
// Why a write was refused, for a client: "the value is out of the variable's range" and the like.
QString WriteCheckText(TWriteCheck check);
// The 32-bit value of a variable on the link and in the Modbus map: an IEEE single for float
// variables, a signed integer otherwise (a value outside 32 bits, which no accepted write holds, is
// held at the nearest end).
std::uint32_t VarValueToRaw(const TVekVarItem& var, double value);
double VarValueFromRaw(const TVekVarItem& var, std::uint32_t raw);
// The shortest decimal text of a finite value as clients see it: a float variable's by its
// single-precision form, so 1.2 reads "1.2" and not "1.2000000476837158".
std::string ValueText(std::int16_t dataType, double value);
// Usable: the owner IO server is communicating and the value valid. OPC quality: 192 (good), 0x20
// (bad, waiting for initial data) before the device delivered a value, 0 (bad) otherwise.
bool IsUsable(const TVekVarItem& var);
inline constexpr int kQualityGood = 192;
inline constexpr int kQualityWaitingForInitialData = 0x20;
int Quality(const TVekVarItem& var);

// A delay of ms in 20 ms steps.
constexpr int StepsOf(int ms) {
    return ms / 20;
}

class TVekPrjGroup : public TOpcBaseNetClient {
  public:
    static constexpr int kLocalPort = 17250;
    static constexpr std::int64_t kTimeoutCheckMs = 100;  // the periodic check's interval

    // The context outlives the project.
    TVekPrjGroup(TOpcCfgFile* owner, const TServerContext& context);

    int LocalPort() const override { return kLocalPort; }
    bool Start() override;
    QString ClientName() const override;
    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override;
    QString ReadSavedPassword(const QString& name) override;
    void WriteSavedPassword(const QString& name, const QString& scrambled) override;
    void StatusText(QStringList& list) const override;
    void OnError() override;
    void OnIOClientsKnown() override;
    void OnReceive(const TQmPacket& packet) override;
    void CheckTimeouts() override;
    // One 20 ms step; runs the periodic check every 100 ms, also while no network module exists.
    virtual void Tick();
    // Until when a step would do nothing: only while the project runs with every IO server
    // exchanging (or standing by for another) and nothing counted in steps; now otherwise.
    virtual std::int64_t QuietUntilMs(std::int64_t now) const;

    const TServerContext& Server() const { return *server_; }
    // The device's name as every face publishes it: unique among the server's devices (FaceKeys).
    QString Key;
    // A back-off of `ms` plus the random part, in 20 ms steps.
    int BackOffSteps(int ms) const;
    TVekIOServer& IO(std::size_t index) const;
    // Whether an IO server other than `except` is connecting to or exchanging with its device.
    bool HasOtherActiveIOServer(const TVekIOServer* except) const;
    // Running time and traffic rate lines shared with the IO servers.
    QString RunTimeText() const;
    std::int64_t RunTimeMs() const;

    std::int64_t StartTime = 0;
    int RetryTicks = 0;

  protected:
    void OnSeqWrap() override;

  private:
    const TServerContext* server_;
    std::int64_t lastTimeoutCheck_ = 0;
};

class TVekIOServer : public TOpcBaseIOServer {
  public:
    static constexpr std::size_t kMaxQueuedWrites = 512;
    static constexpr int kWriteCollectMs = 150;
    static constexpr std::size_t kFullQueueWrites = 480;  // a queue this long is watched

    explicit TVekIOServer(TOpcBaseNetClient* owner);

    void OnReadReply(const TQmPacket& packet) override;
    void OnWriteAck(const TQmPacket& packet) override;
    void OnWriteOverflow(const TQmPacket& packet) override;
    // A refused packet of several writes is sent again one write a packet; a refused single write
    // is dropped and logged with its variable.
    void OnWriteRefused() override;
    void StatusText(QStringList& list) const override;
    void Reset() override;
    void OnDictReady() override;
    void OnError() override;
    virtual void SendWrites();
    virtual void SendRead();
    virtual void Tick();
    // When the next read or write of an exchanging IO server is due, as far as time decides.
    std::int64_t NextSendDueMs(std::int64_t now) const;
    // When the next read is due: half the refresh interval after the last scan began, sooner after
    // a recent write, at once when reads are continuous or forced.
    std::int64_t ReadDueMs(std::int64_t now) const;
    virtual double GetValue(const TVekVarItem& var) const { return var.Value; }
    // Queues a client write, unless the variable cannot hold the value (nothing is queued then);
    // a non-zero ticket has its outcome told through WriteSettled. The variable keeps the device's
    // value until the device acknowledges the write.
    virtual TWriteCheck WriteVar(TVekVarItem& var, double value, std::uint64_t ticket = 0);
    // Takes the write of `ticket` out of the queue while it waits there never sent; false otherwise
    // (sent at least once, in flight, settled or unknown).
    bool CancelQueuedWrite(std::uint64_t ticket);
    // Whether the write of `ticket` was sent, not acknowledged, and waits in the queue to be sent
    // again once the device answers.
    bool WaitsToBeSentAgain(std::uint64_t ticket) const;
    // Writes taken from clients that the device has not acknowledged yet.
    virtual std::size_t PendingWrites() const { return WriteQueue.size() + WriteInProcess.size(); }

    TVekPrjGroup& Group() const { return static_cast<TVekPrjGroup&>(Project()); }
    // Runtime variables from the configured ones (start-up).
    void BuildVarItems();
    // Communicating: the project runs and the IO server exchanges values with its device without
    // error. Only then do the gateway and the OPC items serve its variables as current.
    bool IsCommunicating() const;

    std::deque<TVekWriteEntry> WriteQueue;
    std::deque<TVekWriteEntry> WriteInProcess;
    std::int64_t LastScanStart = 0;
    int ReadCursor = 0;
    std::vector<TVekVarItem*> IdMap;
    TVekVarList VarItems;
    std::int64_t ReadAllCount = 0;
    int ForceRefresh = 0;
    bool OverflowNotice = false;
    int FullQueueTicks = 0;
    int RetryTicks = 0;
    // Client writes by outcome: acknowledged by the device, refused by it, dropped from the front
    // of a full queue.
    std::uint64_t WritesAcknowledged = 0;
    std::uint64_t WritesRefused = 0;
    std::uint64_t WritesDropped = 0;
    // Time from a client write's queueing to the device's acknowledgement.
    TRoundTrips WriteAckTimes;
    // Clock value of the last read that brought values from the device; 0 before the first.
    std::int64_t LastGoodReadMs = 0;

  protected:
    // Puts writes that were not acknowledged back at the front of the queue, oldest first, so
    // that they are sent again once the device answers; each keeps its queueing time and whether it
    // was sent. The queue bound then drops the oldest.
    void Requeue(std::deque<TVekWriteEntry>& unacknowledged);
    void DropOldestBeyondBound();
    // The device answered these writes: they no longer hold their variables' values.
    static void Release(std::deque<TVekWriteEntry>& answered);
    // The device acknowledged a write: its value is the variable's now, and the time it waited is
    // counted.
    void TakeAcknowledged(const TVekWriteEntry& entry, std::int64_t now);
    // Tells the waiting client (if any) what became of a write.
    void Settle(std::uint64_t ticket, TWriteOutcome outcome) const;

  private:
    std::int64_t NowMs() const;
    // One read request if one is due and the window has room; false otherwise.
    bool SendOneRead();
    void DumpInconsistentReply(const TQmPacket& packet);
};
