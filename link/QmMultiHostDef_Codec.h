#pragma once

// One encoder and one parser per message of the device link. Parsers read through a reader bounded
// by the received data length and return nothing when the data does not fit the message's layout;
// encoders write the data and set DataLen (header fields other than DataLen are the caller's).

#include "link/QmMultiHostDef.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// A reader over a packet's data, bounded by DataLen (the packet must be well formed). Once a read
// overruns it stays failed: every later read yields 0 and Ok() is false.
class TPacketReader {
  public:
    explicit TPacketReader(const TQmPacket& packet);

    std::uint8_t U8();
    std::uint16_t U16();
    std::uint32_t U32();
    // `count` bytes; null when fewer are left.
    const std::uint8_t* Bytes(int count);
    // A field of exactly `units` UTF-16 code units; its text ends at the first zero unit.
    QString Utf16(int units);
    void Skip(int count) { Bytes(count); }
    void Seek(int offset);

    int Position() const { return position_; }
    int Remaining() const { return failed_ ? 0 : size_ - position_; }
    bool Ok() const { return !failed_; }

  private:
    const std::uint8_t* data_;
    int size_;
    int position_ = 0;
    bool failed_ = false;
};

// A writer into a packet's data; DataLen follows what was written. Writing past the buffer is a
// programming error: it is dropped and Ok() turns false.
class TPacketWriter {
  public:
    explicit TPacketWriter(TQmPacket& packet);

    TPacketWriter& U8(std::uint8_t value);
    TPacketWriter& U16(std::uint16_t value);
    TPacketWriter& U32(std::uint32_t value);
    TPacketWriter& Bytes(const std::uint8_t* bytes, int count);
    TPacketWriter& Zeros(int count);
    // Exactly `units` UTF-16LE code units: the text, cut to leave room for a zero unit when
    // `terminate`, then zeros.
    TPacketWriter& Utf16(const QString& text, int units, bool terminate = true);
    TPacketWriter& Seek(int offset);

    int Position() const { return position_; }
    bool Ok() const { return ok_; }

  private:
    bool Room(int count);
    TQmPacket& packet_;
    int position_ = 0;
    bool ok_ = true;
};

using TDictChecksum = std::array<std::uint8_t, 16>;
// 32 upper-case hexadecimal digits.
QString ChecksumText(const TDictChecksum& checksum);
bool IsZero(const TDictChecksum& checksum);

// ---- device messages ---------------------------------------------------------------------------

// IOConnect: the client's priority and name.
struct TIOConnect {
    std::uint16_t ClientPri = 0;
    QString ClientName;  // at most 15 characters reach the wire
};
void PutIOConnect(TQmPacket& packet, const TIOConnect& message);
std::optional<TIOConnect> ParseIOConnect(const TQmPacket& packet);

// Session parameters of an IO client.
struct TIOSessionParams {
    int DeviceWindow = 0;
    int Reserved = 0;
    int MaxReplyBytes = 0;
    int MaxReadIDs = 0;
    int MaxWriteValues = 0;
    int VarCount = 0;
    int FirstID = 0;
    int LastID = 0;
};

// IOConnectACK: the session parameters and the dictionary checksum (all zero: none).
struct TIOConnectAck {
    TIOSessionParams Params;
    TDictChecksum Checksum{};
};
void PutIOConnectAck(TQmPacket& packet, const TIOConnectAck& message);
std::optional<TIOConnectAck> ParseIOConnectAck(const TQmPacket& packet);

// IOEnumVar: a page of the dictionary from a first ID.
struct TIOEnumVar {
    std::uint16_t FirstID = 0;
    std::uint16_t Count = 0;
};
void PutIOEnumVar(TQmPacket& packet, const TIOEnumVar& message);
std::optional<TIOEnumVar> ParseIOEnumVar(const TQmPacket& packet);

// One dictionary entry of an IOEnumVarACK.
struct TEnumEntry {
    std::uint16_t ID = 0;
    std::uint8_t Type = 0;
    std::uint8_t Flags = 0;  // bit 0 read-write, bit 1 read-only, bits 6-7 lowest priority
    std::uint8_t NetType = 0;
    QString Name;
};
// The wire form of one entry.
QByteArray EnumEntryBytes(const TEnumEntry& entry);
// IOEnumVarACK: the dictionary position of the first entry, and the entries.
struct TIOEnumVarAck {
    std::uint16_t Position = 0;
    std::vector<TEnumEntry> Entries;
};
// Writes as many entries as fit a reply of at most maxReply bytes (header included); their number.
int PutIOEnumVarAck(TQmPacket& packet, const TIOEnumVarAck& message, int maxReply = TQmPacket::kBufferSize);
std::optional<TIOEnumVarAck> ParseIOEnumVarAck(const TQmPacket& packet);

// A variable value as carried by IORead and IOWrite: an IEEE single for type 3, a signed 32-bit
// integer otherwise, as the raw 32 bits.
struct TIOValue {
    std::uint16_t ID = 0;
    std::uint32_t Raw = 0;
};

// IORead: the IDs to read.
void PutIORead(TQmPacket& packet, const std::vector<std::uint16_t>& ids);
std::optional<std::vector<std::uint16_t>> ParseIORead(const TQmPacket& packet);

// IOReadACK: the IDs without a value, then the values.
struct TIOReadAck {
    std::vector<std::uint16_t> Missing;
    std::vector<TIOValue> Values;
};
void PutIOReadAck(TQmPacket& packet, const TIOReadAck& message);
std::optional<TIOReadAck> ParseIOReadAck(const TQmPacket& packet);

// An IOReadACK read in place, its counts checked against the data once: what the receive path
// uses, so that a reply is neither copied nor allocated for. Valid while the packet is.
class TIOReadAckView {
  public:
    // Nothing when the counts claim more than the data holds.
    static std::optional<TIOReadAckView> Of(const TQmPacket& packet);

    int MissingCount() const { return missing_; }
    std::uint16_t MissingID(int index) const { return packet_->DataU16(4 + 2 * index); }
    int ValueCount() const { return delivered_; }
    TIOValue Value(int index) const {
        return TIOValue{packet_->DataU16(4 + 2 * missing_ + 2 * index),
                        packet_->DataU32(4 + 2 * missing_ + 2 * delivered_ + 4 * index)};
    }

  private:
    TIOReadAckView(const TQmPacket& packet, int delivered, int missing)
        : packet_(&packet), delivered_(delivered), missing_(missing) {}

    const TQmPacket* packet_;
    int delivered_;
    int missing_;
};

// IOWrite: the values to write.
void PutIOWrite(TQmPacket& packet, const std::vector<TIOValue>& values);
std::optional<std::vector<TIOValue>> ParseIOWrite(const TQmPacket& packet);

// DevNakEx and NetNakEx: the refusal code.
void PutRefusal(TQmPacket& packet, std::uint16_t code);
std::optional<std::uint16_t> ParseRefusal(const TQmPacket& packet);

// ---- server messages ---------------------------------------------------------------------------

inline constexpr std::uint16_t kLoginMagic = 0xA55A;
inline constexpr std::uint16_t kLoginFlags = 0x0001;
inline constexpr std::uint16_t kManageLoginFlags = 0x8001;

// LoginReq: the device's serial number and the client's name.
struct TLoginReq {
    QString Serial;      // at most 31 characters reach the wire
    QString ClientName;  // at most 15
    std::uint16_t Magic = kLoginMagic;
    std::uint16_t Flags = kLoginFlags;
};
void PutLoginReq(TQmPacket& packet, const TLoginReq& message);
std::optional<TLoginReq> ParseLoginReq(const TQmPacket& packet);

// LoginChallenge and LoginAnswer share the 128-byte layout of LoginReq; the challenge is the 32
// bytes at data offset 96, the answer the 16 bytes there (16 zero bytes follow).
using TLoginChallenge = std::array<std::uint8_t, 32>;
using TLoginAnswer = std::array<std::uint8_t, 16>;
std::optional<TLoginChallenge> ParseLoginChallenge(const TQmPacket& packet);
// The challenge packet with its challenge in place; the rest of the data stays as it is.
void PutLoginChallenge(TQmPacket& packet, const TLoginChallenge& challenge);
std::optional<TLoginAnswer> ParseLoginAnswer(const TQmPacket& packet);
void PutLoginAnswer(TQmPacket& packet, const TLoginAnswer& answer);

// LoginOK and LoginRedirect: what the server grants, and for a redirect the data server.
struct TLoginAccepted {
    std::uint16_t ClientPri = 0;
    std::uint16_t DelayFloorMs = 0;
    std::uint16_t RefreshIn100Ms = 0;
    QString Redirect;  // "host:port" of a LoginRedirect
};
// `redirect` writes the LoginRedirect layout (the text from data offset 17, zero-terminated).
void PutLoginAccepted(TQmPacket& packet, const TLoginAccepted& message, bool redirect);
std::optional<TLoginAccepted> ParseLoginAccepted(const TQmPacket& packet);

// QueryIOClient: a page of the device's IO clients.
struct TQueryIOClient {
    std::uint16_t Start = 0;
    std::uint16_t Count = 0;
};
void PutQueryIOClient(TQmPacket& packet, const TQueryIOClient& message);
std::optional<TQueryIOClient> ParseQueryIOClient(const TQmPacket& packet);

// QueryIOClientACK: one page of the list of IO clients.
struct TIOClientEntry {
    std::uint32_t ID = 0;
    QString Name;  // at most 15 characters reach the wire
};
struct TIOClientPage {
    std::uint16_t Start = 0;
    std::uint16_t Total = 0;
    std::vector<TIOClientEntry> Entries;
};
void PutIOClientPage(TQmPacket& packet, const TIOClientPage& message);
// Nothing when the entries do not fit the data or reach past the total.
std::optional<TIOClientPage> ParseIOClientPage(const TQmPacket& packet);

// ManageCmd: the management command, scrambled with a running key from `key`.
void PutManageCmd(TQmPacket& packet, const QString& command, std::uint8_t key);
std::optional<QString> ParseManageCmd(const TQmPacket& packet, std::uint8_t key);
