#pragma once

// The login server and the data server of the simulated plant, sharing one session table and
// relaying device packets to the simulated devices. Free of sockets: a received datagram goes in
// with the peer it came from, the datagrams to send come out with their destinations.

#include "link/QmMultiHostDef.h"
#include "platform/Clock.h"
#include "tools/vek-devsim/DevSimDevice.h"
#include "tools/vek-devsim/DevSimPlant.h"

#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace devsim {

enum class TServerRole { Login, Data };

// Where a datagram came from or goes to: IPv4 address and port (host order) and the server socket.
struct TSimPeer {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    TServerRole via = TServerRole::Login;
    bool operator==(const TSimPeer&) const = default;
};

struct TSimOutput {
    TQmPacket packet;
    TSimPeer to;
};

struct TServerResult {
    std::vector<TSimOutput> out;
    bool malformed = false;  // counted and dropped
};

struct TManageRecord {
    QString serial;
    QString text;
};

struct TProbeAck {
    QString serial;
    std::uint32_t seq = 0;
};

// Refusal codes the servers send in NetNakEx.
inline constexpr std::uint16_t kRefuseVekID = 1;
inline constexpr std::uint16_t kRefusePassError = 3;
inline constexpr std::uint16_t kRefuseNotSupport = 5;
inline constexpr std::uint16_t kRefuseSession = 8;
inline constexpr std::uint16_t kRefuseModeTrans = 10;
inline constexpr std::uint16_t kRefuseNoConn = 14;
inline constexpr std::uint16_t kRefuseParam = 16;
inline constexpr std::uint16_t kRefusePassLocked = 18;

class TSimServer {
  public:
    TSimServer(const TSimPlant& plant, const platform::Clock& clock, std::uint64_t seed);

    // Host and port written into LoginRedirect.
    void SetDataServer(const QString& host, std::uint16_t port);

    TServerResult Handle(TServerRole role, const TQmPacket& packet, const TSimPeer& from);

    // ServerProbe to every logged-in session of the device; empty when there is none.
    std::vector<TSimOutput> Probe(const QString& serial);

    TSimDevice* Device(const QString& serial);
    // Values that change by themselves, on every device whatever its link.
    void ApplyChanges(std::int64_t nowMs);
    bool HasChanges() const;
    std::vector<TWriteRecord> TakeWrites();
    std::vector<TManageRecord> TakeManageCommands() { return std::exchange(manage_, {}); }
    std::vector<TProbeAck> TakeProbeAcks() { return std::exchange(probeAcks_, {}); }
    std::size_t SessionCount() const { return sessions_.size(); }

  private:
    struct TSession {
        TSimDevice* device = nullptr;
        bool manage = false;
        bool loggedIn = false;
        std::array<std::uint8_t, 32> challenge{};
        std::uint16_t priority = 0;
        TSimPeer peer;
        // Last answered request, resent when the same request (type and Seq) arrives again.
        bool hasLast = false;
        std::uint16_t lastType = 0;
        std::uint32_t lastSeq = 0;
        TQmPacket lastReply;
    };
    struct TLock {
        int failures = 0;
        std::int64_t lockedUntil = 0;
    };

    TQmPacket Refusal(const TQmPacket& request, std::uint32_t session, std::uint16_t code) const;
    TServerResult OnLoginRequest(TServerRole role, const TQmPacket& packet, const TSimPeer& from);
    TQmPacket OnLoginAnswer(TSession& session, std::uint32_t id, const TQmPacket& packet);
    TQmPacket OnQueryIOClient(const TSession& session, std::uint32_t id, const TQmPacket& packet) const;
    TQmPacket OnManageCmd(const TSession& session, std::uint32_t id, const TQmPacket& packet);
    TServerResult Relay(TServerRole role, const TSession& session, std::uint32_t id, const TQmPacket& packet,
                        const TSimPeer& from);
    std::uint32_t NewSessionNumber();

    TSimServerConfig config_;
    const platform::Clock& clock_;
    std::mt19937_64 random_;
    std::vector<std::unique_ptr<TSimDevice>> devices_;
    std::map<QString, TLock> locks_;
    std::map<std::uint32_t, TSession> sessions_;
    std::map<std::uint32_t, QString> pendingProbes_;  // Seq -> serial
    std::uint32_t probeSeq_ = 0x20000000;
    QString dataHost_ = QStringLiteral("127.0.0.1");
    std::uint16_t dataPort_ = 0;
    std::vector<TManageRecord> manage_;
    std::vector<TProbeAck> probeAcks_;
};

}  // namespace devsim
