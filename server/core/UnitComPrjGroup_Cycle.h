#pragma once

// The exchanges of one connection attempt of a serial or LAN project, without any I/O: opening, the
// dictionary check, then the cycles the main thread prepares, each a write phase and a bulk read
// phase (either may be empty), performed as soon as they are prepared. The worker asks it what to do
// next and tells it what came of it; every wait is a time on the injected clock.

#include "link/LinkNotices.h"
#include "link/dmNetClient.h"
#include "server/core/UnitComPrjGroup_Link.h"
#include "server/core/UnitOpcServerMain_Prj.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {
class Clock;
}

// Reports of a worker to the main thread.
enum class TWorkerReport : int {
    CycleDone = 0,
    OpenFailed = 1,
    ExchangeFailed = 2,
    BadReply = 3,
    DictChanged = 4,
};

// The report of a dictionary check that failed every try, by the result of the last try: no reply
// is a failed exchange; a damaged packet or a reply that is not the dictionary (Received) is a bad
// reply.
TWorkerReport ReportOfFailedCheck(TLinkReceive last);

// One variable to read in a cycle. NetType is the configured network type (bit width and decoding
// of its value in a bulk read reply).
struct TVekReadEntry {
    TVekVarItem* pVar = nullptr;
    std::int32_t Id = 0;
    double Value = 0.0;
    bool Valid = false;
    int NetType = 0;
};

// One write to send in a cycle. Alone: it was in a packet of several writes that the device
// refused, and goes in a packet of its own so that a refusal names it alone. Sent: the cycle put it
// in a request that left (the device may hold it even when no acknowledgement came back).
struct TVekCycleWrite {
    TVekVarItem* pVar = nullptr;
    std::int32_t Id = 0;
    double Value = 0.0;
    bool Alone = false;
    std::uint64_t Ticket = 0;  // of the queued write it came from
    bool Sent = false;
};

// End (exclusive) of the bulk read chunk that starts at entries[first] and may reach up to `last`:
// entries are added until the bit-packed reply would no longer fit the device's packet size (the
// entry that crosses the limit stays in the chunk); configuredVars sizes the error bitmap.
std::size_t ReadChunkEnd(const std::vector<TVekReadEntry>& entries, std::size_t first, std::size_t last,
                         int packetSize, std::size_t configuredVars);

// How a project's link is used.
struct TVekCycleConfig {
    int Tries = 3;               // of the dictionary query and of each phase
    int ReplyWaitMs = 200;       // for a reply to begin once its request has left
    int WriteReplyWaitMs = 200;  // the same for the reply to a write request
    QString DictCheckSum;        // the configured dictionary checksum, 32 hexadecimal digits
};

// The first IO server's data the attempt works on; null lists when the project has none. The cycle
// lists belong to the attempt while a cycle is prepared, Params while the dictionary is checked.
// Writes the device refused one by one move from Writes to Refused.
struct TVekCycleTarget {
    std::vector<TVekCycleWrite>* Writes = nullptr;
    std::vector<TVekReadEntry>* Reads = nullptr;
    TIOSessionParams* Params = nullptr;
    std::vector<int> NetTypes;  // configured network types of all variables
    std::vector<TVekCycleWrite>* Refused = nullptr;
};

// Shared services: the clock of every wait, the notices of the read diagnostic, the project's
// sequence counter and the count of failed read exchanges of all projects.
struct TVekCycleServices {
    const platform::Clock* Clock = nullptr;
    TLinkNotices* Notices = nullptr;
    std::uint32_t* SeqCounter = nullptr;
    std::atomic<int>* ReadErrors = nullptr;
};

enum class TCycleStep {
    Open,    // open the link, then OnOpened
    Send,    // send Packet, await its reply ReplyWaitMs: OnReply, OnNoReply or OnDamaged
    Wait,    // nothing to do until the clock reaches Until
    Report,  // hand Report to the main thread, then OnReported
    Idle,    // no cycle prepared: OnCyclePrepared once one is
    End,     // close the link; the attempt is over
};

struct TCycleAction {
    TCycleStep Step = TCycleStep::End;
    const TQmPacket* Packet = nullptr;                // Send: the request, header finished
    int ReplyWaitMs = 0;                              // Send
    std::int64_t Until = 0;                           // Wait
    TWorkerReport Report = TWorkerReport::CycleDone;  // Report
};

// Each action is repeated by NextAction until the event it waits for arrives (for Wait: until the
// clock reaches its time). Events that do not answer the current action are ignored.
class TVekLinkCycle {
  public:
    static constexpr int kOpenSettleMs = 1000;
    static constexpr int kDictionaryRetryMs = 300;
    static constexpr int kPhaseRetryMs = 200;
    static constexpr int kWritesPerPacket = 32;
    static constexpr std::uint16_t kClientPri = 2;

    TVekLinkCycle(TVekCycleConfig config, TVekCycleTarget target, const TVekCycleServices& services);

    // From now on counts into `stats` (which outlives the cycle): each request answered at its
    // first send as a round trip, from the time it was asked for to the start of the reply; each
    // request that goes again (after a failed try, of the same writes or of a read chunk already
    // sent in the phase) as a retransmission; each damaged reply or answer that does not fit its
    // layout as a bad packet.
    void CountInto(TNetStats& stats) { stats_ = &stats; }

    TCycleAction NextAction();

    void OnOpened(bool opened);
    // A whole packet the link received (framed and checked by it), whose first bytes arrived at
    // `beganMs` on the clock.
    void OnReply(const TQmPacket& reply, std::int64_t beganMs);
    // A reply that began to arrive now.
    void OnReply(const TQmPacket& reply) { OnReply(reply, Now()); }
    void OnNoReply();
    void OnDamaged();
    // The report was handed to the main thread.
    void OnReported();
    // The main thread prepared the cycle lists; they belong to the attempt until the cycle is reported.
    void OnCyclePrepared();

  private:
    enum class TState { Opening, Waiting, Sending, Reporting, Idle, Ended };
    // What the current send or wait belongs to.
    enum class TPhase { Settle, Dictionary, Write, Read };

    std::int64_t Now() const;
    void WaitFor(int ms);
    void AfterWait();
    void Finish(TWorkerReport report);
    // A new request of `type` in the request packet, numbered from the project's counter and masked.
    TQmPacket& NewRequest(std::uint16_t type, std::uint32_t seqMask);
    // The request leaves now; `again`: it repeats one sent before.
    void SendRequest(int replyWaitMs, bool again);
    void OnFailedExchange(TLinkReceive result);
    // The reply answers the request in flight.
    void CountAnswer();
    void CountBadPacket();

    void SendDictionaryQuery();
    void OnDictionaryReply(const TQmPacket& reply);
    void FailDictionaryTry(TLinkReceive result);

    void StartWritePhase();
    void SendNextWrites();
    void OnWriteReply(const TQmPacket& reply);

    void StartReadPhase();
    void SendNextChunk();
    void OnReadReply(const TQmPacket& reply);
    void ReportReadErrorCount(int errorCount, int bitCount, const TQmPacket& reply);

    // A phase try failed: the next try after a pause, or the exchange failed.
    void FailPhaseTry();

    TVekCycleConfig config_;
    TVekCycleTarget target_;
    TVekCycleServices services_;
    TNetStats* stats_ = nullptr;

    TState state_ = TState::Opening;
    TPhase phase_ = TPhase::Settle;
    int tries_ = 0;
    TLinkReceive lastDictionaryResult_ = TLinkReceive::NoReply;
    std::int64_t waitUntil_ = 0;
    TWorkerReport report_ = TWorkerReport::CycleDone;
    TQmPacket request_;
    int requestReplyWaitMs_ = 0;
    std::int64_t requestSentAt_ = 0;
    bool requestAgain_ = false;
    std::int64_t replyBegan_ = 0;
    int writesInRequest_ = 0;
    bool writeTryFailed_ = false;  // the next write packet repeats the one that failed
    std::size_t chunkFirst_ = 0;
    std::size_t chunkEnd_ = 0;
    std::size_t chunksSentEnd_ = 0;  // the read phase has sent the chunks before this entry
    std::vector<std::uint16_t> ids_;
    std::vector<int> netTypes_;
    std::vector<TReadExValue> values_;
};
