#pragma once

// Devices on a direct link: a LAN device answering datagrams on its own UDP port, and a serial
// device reading frames from a byte stream (frame check in the RemoteID field). Free of sockets
// and terminals; the link's own faults (lost replies, garbled frame checks) apply here.

#include "link/QmMultiHostDef.h"
#include "tools/vek-devsim/DevSimDevice.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace devsim {

class TSimServer;

// Cuts frames out of the bytes of a serial line: a frame is a 16-byte header with a zero high
// half of RemoteID and the CRC-16/MODBUS of bytes 8 to the end in its low half, plus DataLen data
// bytes. Bytes that cannot belong to a frame are discarded; so is a partial frame left over when
// the line was silent for kStaleMs.
class TSerialFrameReader {
  public:
    static constexpr std::int64_t kStaleMs = 250;

    void Feed(const std::uint8_t* bytes, std::size_t count, std::int64_t nowMs);
    // The next whole frame with a correct check, if one has arrived.
    std::optional<TQmPacket> Next();

    std::uint64_t GarbageBytes() const { return garbage_; }
    std::size_t Pending() const { return buffer_.size(); }

  private:
    bool Plausible(std::size_t at) const;
    std::size_t FrameLength(std::size_t at) const;
    bool CheckMatches(std::size_t at) const;
    void Discard(std::size_t count);

    std::vector<std::uint8_t> buffer_;
    std::int64_t lastFeedMs_ = 0;
    std::uint64_t garbage_ = 0;
};

struct TDirectFaults {
    int drop = 0;       // the next replies not sent
    double loss = 0.0;  // probability of each reply being lost
    int badCheck = 0;   // the next serial replies with a garbled frame check
};

struct TDirectStats {
    std::uint64_t requests = 0;   // requests taken (well-formed, and for serial with a correct check)
                                  // or, while the device is silent, ignored
    std::uint64_t replies = 0;    // replies sent
    std::uint64_t dropped = 0;    // replies held back by a fault
    std::uint64_t malformed = 0;  // requests too short for what they claim, or oversized datagrams
};

class TSimDirectLink {
  public:
    TSimDirectLink(TSimDevice& device, std::uint64_t seed);

    TSimDevice& Device() { return device_; }
    TSimLink Kind() const { return device_.Config().link; }

    // LAN: one received datagram in, the datagrams to send back out.
    std::vector<TQmPacket> OnDatagram(const TQmPacket& datagram);
    // Serial: bytes read from the line in, bytes to write to it out.
    QByteArray OnSerialBytes(const std::uint8_t* bytes, std::size_t count, std::int64_t nowMs);

    TDirectFaults& Faults() { return faults_; }
    const TDirectStats& Stats() const { return stats_; }
    std::uint64_t GarbageBytes() const { return reader_.GarbageBytes(); }

  private:
    std::vector<TQmPacket> Answer(const TQmPacket& request);
    bool HoldBack();

    TSimDevice& device_;
    std::mt19937_64 random_;
    TDirectFaults faults_;
    TDirectStats stats_;
    TSerialFrameReader reader_;
};

// The direct links of a plant's "lan" and "serial" devices, by serial number.
using TSimDirectLinks = std::map<QString, std::unique_ptr<TSimDirectLink>>;
TSimDirectLinks MakeDirectLinks(const TSimPlant& plant, TSimServer& server, std::uint64_t seed);

}  // namespace devsim
