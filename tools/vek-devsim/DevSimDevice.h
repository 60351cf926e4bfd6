#pragma once

// A simulated Vek device: its IO clients with their dictionaries and values, answering device
// requests. Free of transport: a request packet goes in, reply packets come out, so that the
// relay of the data server, a LAN endpoint or a serial line can all carry it.

#include "link/QmMultiHostDef.h"
#include "link/QmMultiHostDef_Codec.h"
#include "tools/vek-devsim/DevSimPlant.h"

#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace devsim {

// One value of an IOWrite as received, with what the device answered ("ack", "delay", "nak",
// "overflow", or "refused" for a write the device cannot take).
struct TWriteRecord {
    QString serial;
    std::uint32_t io = 0;
    std::uint16_t id = 0;
    double value = 0.0;
    std::uint32_t seq = 0;
    QString result;
};

struct TDeviceReplies {
    std::vector<TQmPacket> packets;
    bool malformed = false;  // the request was too short for what it claims; nothing is answered
};

// Refusal codes carried in DevNakEx.
inline constexpr std::uint16_t kDevRefuseWrite = 12;
inline constexpr std::uint16_t kDevRefuseWriteValue = 13;
inline constexpr std::uint16_t kDevRefuseParam = 16;

class TSimDevice {
  public:
    explicit TSimDevice(TSimDeviceConfig config);

    const TSimDeviceConfig& Config() const { return config_; }
    const QString& Serial() const { return config_.serial; }

    // IO client by ID; RemoteID 0 (a direct LAN or serial link) means the first one.
    const TSimIOClientConfig* IOClient(std::uint32_t id) const;

    // Answers one request addressed to IO client `packet.RemoteID()`. Replies carry the request's
    // SessionID, RemoteID and Seq and have their total length set.
    TDeviceReplies Handle(const TQmPacket& request);

    // Control: false when the IO client or variable does not exist or the value does not fit.
    bool SetValue(std::uint32_t io, std::uint16_t id, double value, QString& error);
    bool Invalidate(std::uint32_t io, std::uint16_t id, QString& error);
    const TSimVarConfig* Variable(std::uint32_t io, std::uint16_t id) const;
    void SetWriteMode(TWriteMode mode) { config_.writeMode = mode; }
    // Changes every IO client's dictionary checksum.
    void ChangeDictionary() { ++generation_; }
    // The next `count` IOReadExACK report one error more than their bitmap holds.
    void FaultErrorCount(int count) { wrongErrorCounts_ = count; }
    int PendingErrorCountFaults() const { return wrongErrorCounts_; }
    // A silent device is dead, on every link: it takes no request (a write is not applied) and
    // answers nothing.
    void SetSilent(bool silent) { silent_ = silent; }
    bool Silent() const { return silent_; }
    // A device that refuses logins is refused at the login server as one in transparent mode is.
    void SetRefusingLogins(bool refusing) { refusingLogins_ = refusing; }
    bool RefusingLogins() const { return refusingLogins_; }

    // Moves the values that change by themselves ("change" of the plant) to where they are at
    // `nowMs`; the first call fixes the start. True when a value changed.
    bool ApplyChanges(std::int64_t nowMs);
    bool HasChanges() const;

    // The checksum reported by IOConnectACK for an IO client.
    std::array<std::uint8_t, 16> Checksum(const TSimIOClientConfig& io) const;

    // Writes received since the last call.
    std::vector<TWriteRecord> TakeWrites() { return std::exchange(writes_, {}); }

  private:
    TSimIOClientConfig* MutableIOClient(std::uint32_t id);
    TSimVarConfig* MutableVariable(std::uint32_t io, std::uint16_t id, QString& error);
    static TQmPacket Reply(const TQmPacket& request, std::uint16_t type, int dataLen);
    static TQmPacket Refusal(const TQmPacket& request, std::uint16_t code);
    TDeviceReplies OnConnect(const TQmPacket& request, const TSimIOClientConfig& io) const;
    TDeviceReplies OnEnumVar(const TQmPacket& request, const TSimIOClientConfig& io) const;
    TDeviceReplies OnRead(const TQmPacket& request, const TSimIOClientConfig& io) const;
    TDeviceReplies OnWrite(const TQmPacket& request, TSimIOClientConfig& io);
    TDeviceReplies OnReadEx(const TQmPacket& request, const TSimIOClientConfig& io);
    // The variable a value request names: by ID on the net link; on serial and LAN links by its
    // position in the dictionary, as those clients number their variables.
    const TSimVarConfig* ValueVariable(const TSimIOClientConfig& io, std::uint16_t wireId) const;

    TSimDeviceConfig config_;
    std::uint32_t generation_ = 0;
    std::set<std::pair<std::uint32_t, std::uint32_t>> delayedWrites_;  // (IO client, Seq) answered DevDelay
    std::vector<TWriteRecord> writes_;
    int wrongErrorCounts_ = 0;
    bool silent_ = false;
    bool refusingLogins_ = false;
    std::optional<std::int64_t> changeStart_;
    // (IO client, ID) -> periods of its change already applied
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::int64_t> changeSteps_;
};

// A reply to request, carrying its RemoteID and Seq, with the session, type and data length given and
// the total length set.
TQmPacket ReplyHeader(const TQmPacket& request, std::uint32_t session, std::uint16_t type, int dataLen);

// A variable as an IOEnumVarACK entry; its wire bytes are also what the checksum is computed over.
TEnumEntry DictionaryEntry(const TSimVarConfig& var);

}  // namespace devsim
