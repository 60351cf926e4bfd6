// The LAN link of a LAN project.

#include "server/core/UnitComPrjGroup_Lan.h"

#include "common/QmCommonFun.h"
#include "link/dmNetClient.h"
#include "platform/Clock.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// Draws from the kernel's random source until the value is nonzero, so 0 never comes out. A short
// or failed read throws instead of retrying.
std::uint32_t DrawNonZero() {
    std::uint32_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            throw std::runtime_error("CryptGenRandom");
        }
    }
    return value;
}

}  // namespace

bool ParseLanAddress(const QString& text, QString& host, int& port) {
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    // split returns at least one part even for empty text, so parts[0] exists. An empty text or
    // ":80" gives an empty host and fails, and "a:b:c" gives three parts and fails.
    if (parts.size() > 2 || parts[0].isEmpty()) {
        return false;
    }
    int value = TOpcBaseNetClient::kDefaultPort;
    if (parts.size() == 2) {
        bool ok = false;
        value = parts[1].toInt(&ok);
        if (!ok || value < 1 || value > 65535) {
            return false;
        }
    }
    // The outputs are written only on success, so the caller's host and port keep their values
    // when false is returned.
    host = parts[0];
    port = value;
    return true;
}

std::uint32_t LanSessionID() {
    // A function-local static is initialised once even across threads, so every LAN link in the
    // process gets the same ID. If DrawNonZero throws, initialisation is tried again on the next
    // call.
    static const std::uint32_t id = DrawNonZero();
    return id;
}

TVekLanLink::TVekLanLink(QString address, std::uint32_t sessionId, const platform::Clock& clock,
                         TLinkWaits& waits, TLinkNotices& notices)
    : address_(std::move(address)), sessionId_(sessionId), clock_(clock), waits_(waits), notices_(notices) {}

bool TVekLanLink::Open() {
    // Any earlier socket is dropped first, so after a failed Open the link stays closed and Send
    // returns false.
    socket_.reset();
    QString host;
    int port = 0;
    sockaddr_in address{};
    if (!ParseLanAddress(address_, host, port) || !ResolveIPv4(host, address)) {
        return false;
    }
    // ResolveIPv4 has filled in the address, and the port is set afterwards in network byte order.
    // The cast fits because ParseLanAddress keeps the port within 1 to 65535.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socket_ = std::make_unique<TQmUdpClientSocket>(address);
    if (!socket_->IsOpen()) {
        socket_.reset();
        return false;
    }
    if (!socket_->HasReceiveTimeout()) {
        notices_.ShowError(TNoticeKind::SocketOption, nullptr, g_CaptionError,
                           QStringLiteral("SetSockOpt Error!"));
    }
    return true;
}

void TVekLanLink::Close() {
    socket_.reset();
}

bool TVekLanLink::Send(const TQmPacket& request) {
    if (!socket_) {
        return false;
    }
    // The request is copied into datagram_, so the caller's packet keeps its own RemoteID and
    // session fields.
    datagram_ = request;
    datagram_.SetRemoteID(0);
    datagram_.SetSessionID(sessionId_);
    return socket_->Send(datagram_.Buf.data(), datagram_.Length) == datagram_.Length;
}

TLinkReceive TVekLanLink::Receive(TQmPacket& reply, std::int64_t deadline) {
    const std::int64_t left = deadline - clock_.NowMs();
    // This rounds up: a deadline 1200 ms away gives (1200 + 499) / 500 = 3 attempts. A deadline
    // 100 ms past gives 0, raised to 1.
    const std::int64_t attempts =
        std::max<std::int64_t>((left + kReceiveTimeoutMs - 1) / kReceiveTimeoutMs, 1);
    for (std::int64_t i = 0; i < attempts && socket_ && !waits_.StopRequested(); ++i) {
        reply.Clear();
        const int length = socket_->Receive(reply.Buf.data(), kMaxDatagram);
        // A length of 0 or less, from a time-out or an error, moves on to the next attempt.
        if (length >= 1) {
            replyBegan_ = clock_.NowMs();
            reply.Length = length;
            // replyBegan_ is set before the check, so it also covers a Damaged datagram.
            return reply.IsWellFormed() ? TLinkReceive::Received : TLinkReceive::Damaged;
        }
    }
    reply.Clear();
    return TLinkReceive::NoReply;
}
