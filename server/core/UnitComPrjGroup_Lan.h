#pragma once

// The LAN link of a LAN project: one connected UDP socket to the device at "IpName"; requests carry
// the process-wide LAN session ID and RemoteID 0; no frame check.

#include "link/LinkNotices.h"
#include "link/uframeUdpConn.h"
#include "server/core/UnitComPrjGroup_Link.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace platform {
class Clock;
}

// A LAN address "host" or "host:port" (port 1 to 65535; 7250 without a port part). False for an
// empty text, an empty host or port, a port that is no number in range, or more than one colon.
bool ParseLanAddress(const QString& text, QString& host, int& port);
// The random session ID of all LAN projects, drawn once per process (never 0).
std::uint32_t LanSessionID();

class TVekLanLink final : public TVekDeviceLink {
  public:
    static constexpr int kReceiveTimeoutMs = 500;  // of the socket, per datagram awaited
    static constexpr int kMaxDatagram = 1500;

    // The clock, the waits and the notices outlive the link.
    TVekLanLink(QString address, std::uint32_t sessionId, const platform::Clock& clock, TLinkWaits& waits,
                TLinkNotices& notices);

    // Fails for an address that does not parse or resolve and for a socket that does not connect.
    // A socket without its receive time-out is used all the same, after the "SetSockOpt Error!" box.
    bool Open() override;
    void Close() override;
    bool Send(const TQmPacket& request) override;
    // As many receive attempts of 500 ms as the time to the deadline holds (at least one); the first
    // datagram of one byte or more ends them: Received when its header and length fit, else Damaged.
    TLinkReceive Receive(TQmPacket& reply, std::int64_t deadline) override;
    // When the reply's datagram was taken from the socket.
    std::int64_t ReplyBeganMs() const override { return replyBegan_; }

  private:
    QString address_;
    std::uint32_t sessionId_;
    const platform::Clock& clock_;
    TLinkWaits& waits_;
    TLinkNotices& notices_;
    std::unique_ptr<TQmUdpClientSocket> socket_;
    TQmPacket datagram_;
    std::int64_t replyBegan_ = 0;
};
