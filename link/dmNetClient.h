#pragma once

// Projects and IO servers at run time: the connection state machine and login of a project, the
// exchange machinery (tracked request, pending requests, write slot, adaptive delay), the variable
// dictionary and the value packets. All of it runs on the main thread and is driven by calls:
// OnReceive for every datagram, CheckTimeouts every 100 ms (the owner's timer or run-time step, in
// every state, also while the project has no network module);
// the clock and the transport are injected so that tests can drive both.

#include "common/OpcCfgFile.h"
#include "link/LinkContext.h"
#include "link/LinkStates.h"
#include "link/QmMultiHostDef.h"
#include "link/QmMultiHostDef_Codec.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class Clock;
}

class TOpcBaseNetClient;
class TOpcBaseIOServer;

// Modes of a project.
enum TNetMode : int { nmLoginOnly = 0, nmManage = 1, nmRefresh = 2, nmServer = 3 };

// The random number of the client names, drawn once per process from the system's random source.
std::uint32_t ProcessClientNumber();

// Device serial numbers: 11 digits, the last a check digit.
QString NormalizeSerial(const QString& text);
bool IsValidSerial(const QString& text);

// One IO client as reported by the server.
struct TNetUserItem {
    QString Name;
    std::uint32_t ID = 0;
};
using TNetUserList = std::vector<TNetUserItem>;

// Round-trip times of requests answered to their first send, counted per upper bound.
struct TRoundTrips {
    static constexpr std::array<int, 10> kBoundsMs{10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
    std::array<std::uint64_t, kBoundsMs.size()> Counts{};  // at or below each bound, above the one before
    std::uint64_t Count = 0;
    std::uint64_t SumMs = 0;

    void Record(std::uint64_t ms);
    void Add(const TRoundTrips& other);
};

// Traffic statistics.
struct TNetStats {
    std::uint64_t PacketsSent = 0;
    std::uint64_t PacketsReceived = 0;
    std::uint64_t Retries = 0;
    std::uint64_t BytesSent = 0;
    std::uint64_t BytesReceived = 0;
    std::uint64_t BadPackets = 0;  // received packets that did not fit their layout
    // Logins of a project by their outcome: accepted (also with a redirect), refused by the server,
    // or unanswered after the last retry.
    std::uint64_t LoginsAccepted = 0;
    std::uint64_t LoginsRefused = 0;
    std::uint64_t LoginsTimedOut = 0;
    TRoundTrips RoundTrips;

    void CountSent(int length) {
        ++PacketsSent;
        BytesSent += static_cast<std::uint64_t>(length) + kIpUdpHeader;
    }
    void CountReceived(int length) {
        ++PacketsReceived;
        BytesReceived += static_cast<std::uint64_t>(length) + kIpUdpHeader;
    }
    void AppendText(QStringList& list) const;

    static constexpr int kIpUdpHeader = 28;
};

// A pending request: the packet as sent, its send count and last send time.
struct TQmBackPack {
    TQmPacket Packet;
    int SendCount = 0;
    std::uint64_t SendTime = 0;
};

// --- IO server ----------------------------------------------------------------------------------

class TOpcBaseIOServer : public TOpcIOServerCfg {
  public:
    explicit TOpcBaseIOServer(TOpcBaseNetClient* owner);

    // Owner operations.
    virtual void OnReadReply(const TQmPacket& packet) = 0;
    virtual void OnWriteAck(const TQmPacket& packet) = 0;
    virtual void OnWriteOverflow(const TQmPacket& packet);
    // The device refused the write in flight (DevNAK or DevNakEx with its Seq); the write slot is
    // already free and the IO server goes on communicating. Nothing in the base.
    virtual void OnWriteRefused() {}
    virtual int RequestTimeBase() const { return 2 * NetDelay; }
    virtual void StatusText(QStringList& list) const;
    virtual void StatsText(QStringList& list) const;
    virtual void Send(TQmPacket& packet);
    virtual void Reset();
    virtual void OnDictReady() = 0;
    virtual void OnError() = 0;

    TOpcBaseNetClient& Project() const;

    void SetIOState(TIOState state);
    void SetIOError(TNetErrorIndex index);
    void Connect();
    bool EnumNextPage();

    // Exchange machinery.
    void SendRequest(TQmPacket& packet);
    void StartWrite(TQmPacket& packet);
    bool IsInWrite() const { return WriteSendCount != 0; }
    void DropPending(std::uint16_t type);
    void ClearPending();
    int PendingCount() const { return static_cast<int>(Pending.size()); }
    // The IO server's part of the receive dispatch; true when the packet was taken.
    bool OnPacket(const TQmPacket& packet);
    void CheckTimeouts();

    // Value packets, built in the project's work packet and returned for sending. A request holds
    // at most what fits one packet; callers size their batches by these limits.
    static constexpr int kMaxReadIDs = (TQmPacket::kMaxDataLen - 2) / 2;
    static constexpr int kMaxWriteValues = (TQmPacket::kMaxDataLen - 2) / 6;
    TQmPacket& BuildIORead(const std::vector<std::uint16_t>& ids);
    TQmPacket& BuildIOWrite(const std::vector<TIOValue>& values);

    TIOState IOState = isIdle;
    TNetErrorIndex IOError = neNone;
    std::uint32_t RemoteID = 0;
    QString NewMD5;
    TIOSessionParams Params;
    int PagesTotal = 0;
    int PagesSent = 0;
    int Window = 8;
    int HalfRefreshMs = 0;
    int RefreshSteps = 0;
    int NetDelay = 1000;
    std::deque<TQmBackPack> Pending;
    TQmPacket WriteSlot;
    int WriteSendCount = 0;
    std::uint64_t WriteSendTime = 0;
    bool WriteWait = false;
    std::array<int, 5> RetryHistory{-1, -1, -1, -1, -1};
    TNetStats Stats;

  protected:
    std::uint64_t Now() const;

  private:
    // The write or pending request that `packet` answers, taken off the books; false when it
    // answers none of them.
    bool MatchReply(const TQmPacket& packet);
    void AdaptNetDelay(int sendCount, std::uint64_t sendTime);
    void GrowNetDelay();
    void OnConnectAck(const TIOConnectAck& message);
    void OnEnumVarAck(const TIOEnumVarAck& message);
    void FillWindow();
};

// --- bulk reads of serial and LAN devices --------------------------------------------------------

// Width in bits of a network type's value in an IOReadExACK (0 to 8); 0 for types without a width.
int NetTypeBits(int netType);

// A run of consecutive variable IDs.
struct TReadRun {
    std::uint16_t FirstID = 0;
    std::uint16_t Count = 0;
    bool operator==(const TReadRun&) const = default;
};
// Packs IDs, in order, into runs of consecutive IDs.
std::vector<TReadRun> PackReadRuns(const std::vector<std::uint16_t>& ids);
// Writes the runs as IOReadEx data (u16 first ID, u16 count each) and sets DataLen.
void PutIOReadExData(TQmPacket& packet, const std::vector<TReadRun>& runs);
// The runs of an IOReadEx; nothing when the data is not whole runs.
std::optional<std::vector<TReadRun>> ParseIOReadExData(const TQmPacket& packet);

struct TReadExValue {
    bool Valid = false;    // the device delivered a value
    bool Decoded = false;  // the network type has a decoding (1 to 8)
    double Value = 0.0;    // every decoded width fits a double exactly
};
enum class TReadExResult { Ok, Malformed, ErrorCountMismatch };
// Decodes an IOReadExACK for variables of the given network types, in request order. Types
// without a width (0 and above 8) take 32 bits and are not decoded. errorCount and bitCount
// receive the error count and the number of set bits of the bitmap.
TReadExResult DecodeIOReadExAck(const TQmPacket& packet, const std::vector<int>& netTypes,
                                std::vector<TReadExValue>& values, int& errorCount, int& bitCount);
// The device side: writes the IOReadExACK data for values of the given network types, in request
// order, and sets DataLen. Each valid value is converted to its network type (wrapping to the
// width; types without a width carry it as a 32-bit integer). `reportedErrors`, when given,
// replaces the true error count in the reply (a faulty device); the bitmap is written whenever
// the count written is not 0. False, with nothing written, when the reply does not fit the buffer.
bool PutIOReadExAckData(TQmPacket& packet, const std::vector<int>& netTypes,
                        const std::vector<TReadExValue>& values,
                        std::optional<int> reportedErrors = std::nullopt);

// --- project ------------------------------------------------------------------------------------

// A project's pause after a refusal, as a deadline on the clock: until it has passed, the project's
// owner neither steps it nor runs its periodic check, and its endpoint keeps its datagrams, so that
// its servers see the pause. Nothing sleeps, and the program's other projects go on. Main thread
// only.
class TLinkHold {
  public:
    // Holds until nowMs + ms (a later deadline already set stays).
    void HoldFor(std::int64_t nowMs, int ms) { until_ = std::max(until_, nowMs + ms); }
    bool IsHeld(std::int64_t nowMs) const { return nowMs < until_; }
    // Until when; in the past when nothing is held.
    std::int64_t Until() const { return until_; }

  private:
    std::int64_t until_ = 0;
};

class TOpcBaseNetClient : public TOpcNetClientCfg {
  public:
    static constexpr std::uint32_t kSeqStart = 0x10001000u;
    static constexpr std::uint16_t kIOClientPage = 16;  // IO clients asked for at a time
    static constexpr int kRefusalPauseMs = 500;         // a refused project holds this long
    static constexpr int kDefaultPort = 7250;
    static constexpr int kLookupTimeoutMs = 5000;  // a host name not found by then is a fault

    // The context outlives the project.
    TOpcBaseNetClient(TOpcCfgFile* owner, const TLinkContext& context);
    ~TOpcBaseNetClient() override;

    virtual int LocalPort() const { return 0; }
    virtual bool Start() { return false; }
    virtual void OnManageDone();
    virtual QString ClientName() const;
    virtual void StatusText(QStringList& list) const;
    virtual void StatsText(QStringList& list) const;
    virtual void Disconnect();
    virtual void OnReceive(const TQmPacket& packet);
    virtual void OnError();
    virtual void OnIOClientsKnown() = 0;

    TOpcBaseIOServer& IOServer(std::size_t index) const;

    void SetNetState(TNetState state);
    void SetNetError(TNetErrorIndex index);
    // The manager's start of an operation in `mode`.
    void StartOperation(int mode);
    // Opens a new endpoint (port 0 means 7250), replacing the previous one.
    bool OpenTransport(const TNetEndpoint& endpoint);
    void SendLoginRequest();
    void SendManageCommand();
    void QueryIOClients();
    bool IsDefaultServer() const;

    std::uint32_t NextSeq();
    // Clears the work packet and makes it a request of `type` to `remoteId` with the next Seq.
    TQmPacket& NewRequest(std::uint16_t type, std::uint32_t remoteId);
    void SendPacket(TQmPacket& packet);
    void SendTracked(TQmPacket& packet);
    // The periodic check, every 100 ms.
    virtual void CheckTimeouts();

    const TLinkContext& Context() const { return *context_; }
    const platform::Clock& Clock() const { return *context_->Clock; }
    TLinkNotices& Notices() const { return *context_->Notices; }

    int Mode = nmServer;
    TNetState NetState = nsIdle;
    TNetErrorIndex NetError = neNone;
    std::uint32_t SessionNo = 0;
    int LoginDelayFloor = 500;
    int NetDelay = 1000;
    bool Redirected = false;
    QString RedirectHost;
    int RedirectPort = 0;
    bool UseBackup = false;
    TNetUserList IOClients;
    int NextQueryStart = 0;
    int IOClientTotal = 0;
    QString ManageCommand;
    std::unique_ptr<TNetTransport> Net;

    TQmPacket WorkPacket;
    TQmPacket TrackedPacket;
    int RetryCount = 0;
    std::uint64_t TrackedSendTime = 0;
    std::uint32_t SeqCounter = kSeqStart;
    TNetStats Stats;
    TLinkHold Hold;

  protected:
    // Steps shared by every start of a Net project: reset, state, endpoint, login request.
    void ConnectLogin(TNetState state, const QString& host, int port, bool resetError);
    // The sequence counter wrapped: sequence numbers start again below every earlier one.
    virtual void OnSeqWrap() {}
    std::uint64_t Now() const;

  private:
    // What follows once the endpoint of a connection is open.
    enum class TAfterConnect { Login, Session };
    // A connection waiting for its host name to be looked up.
    struct TPendingConnect {
        QString Host;
        int Port = 0;
        TAfterConnect Next = TAfterConnect::Login;
        std::int64_t DeadlineMs = 0;
        std::shared_ptr<void> Lookup;  // dropping it drops the answer
        std::optional<TKnownHost> Answer;
    };
    // Opens the endpoint to host:port and goes on with `next`: at once when the address is known,
    // otherwise once the lookup has answered (seen by the periodic check), or a communication fault.
    void ConnectTo(const QString& host, int port, TAfterConnect next);
    void ConnectToAddress(const QString& host, std::optional<TIPv4Address> address, int port,
                          TAfterConnect next);
    // The periodic check's part of a pending connection.
    void CheckPendingConnect();
    // Logged in (at the data server after a redirect): the mode's first request.
    void BeginSession();
    enum class TReplyCheck { Act, Ignore, Malformed };
    // Whether a packet from the server is one the project acts on now: its type is awaited in this
    // state and its data fits the type's layout. Only such a packet ends the tracking of the
    // request it answers.
    TReplyCheck CheckServerReply(const TQmPacket& packet) const;
    void OnLoginChallenge(const TQmPacket& packet, const TLoginChallenge& challenge);
    void OnLoginAccepted(const TQmPacket& packet, const TLoginAccepted& message);
    void OnIOClientPage(const TIOClientPage& page);
    void OnRefusal(const TQmPacket& packet);

    const TLinkContext* context_;
    std::optional<TPendingConnect> pendingConnect_;
};
