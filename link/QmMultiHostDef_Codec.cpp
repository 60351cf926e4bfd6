/*
 * Encodes and decodes the data area of each device and server message through two cursors over a
 * packet. TPacketReader reads little-endian fields, limited to the bytes that both DataLen and
 * Length vouch for. TPacketWriter appends fields and raises DataLen to the furthest byte written.
 * Both fail sticky: after one out-of-range step the reader yields zeros and null and the writer
 * writes nothing, so each Parse function reads every field and tests Ok once at the end. The Put
 * functions touch only the data area and DataLen. Every other header field and Length are left to
 * the caller.
 */
#include "link/QmMultiHostDef_Codec.h"

#include "link/LinkConstants.h"

#include <algorithm>
#include <cstring>

namespace {

// Login request, challenge and answer share a 128-byte data area. Serial (32 units, 64 bytes) and
// ClientName (16 units, 32 bytes) fill offsets 0 to 95, so Magic, the challenge and the answer
// start at 96.
constexpr int kLoginDataLen = 128;
constexpr int kLoginMagicOffset = 96;
// The accepted reply's fixed fields and padding take 16 bytes. The redirect text starts one byte
// further on.
constexpr int kRedirectTextOffset = 17;
// ClientPri takes 2 bytes and 14 zero bytes follow, so the client name starts at 16.
constexpr int kIOConnectNameOffset = 16;
// Each page entry is a u32 ID followed by a 16-unit name: 4 + 32 bytes.
constexpr int kIOClientEntrySize = 36;

}  // namespace

// ---- reader and writer ---------------------------------------------------------------------------

TPacketReader::TPacketReader(const TQmPacket& packet)
    : data_(packet.Data()),
      size_(std::clamp<int>(packet.DataLen(), 0, std::max(packet.Length - TQmPacket::kHeaderSize, 0))) {}

const std::uint8_t* TPacketReader::Bytes(int count) {
    // Comparing count with size_ - position_ avoids overflowing position_ + count. On failure the
    // position stays where it was. A count of 0 returns the current address without moving.
    if (failed_ || count < 0 || count > size_ - position_) {
        failed_ = true;
        return nullptr;
    }
    const std::uint8_t* at = data_ + position_;
    position_ += count;
    return at;
}

std::uint8_t TPacketReader::U8() {
    const std::uint8_t* at = Bytes(1);
    return at != nullptr ? at[0] : 0;
}

std::uint16_t TPacketReader::U16() {
    const std::uint8_t* at = Bytes(2);
    // The lower address holds the low byte: bytes 0x34, 0x12 read as 0x1234.
    return at != nullptr ? static_cast<std::uint16_t>(at[0] | (at[1] << 8)) : 0;
}

std::uint32_t TPacketReader::U32() {
    const std::uint8_t* at = Bytes(4);
    if (at == nullptr) {
        return 0;
    }
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

QString TPacketReader::Utf16(int units) {
    // Always consumes 2 * units bytes, wherever the zero unit falls, so the fields after a short
    // name stay aligned. The text itself stops at the first zero.
    const std::uint8_t* at = Bytes(2 * units);
    return at != nullptr ? Utf16Text(at, units) : QString();
}

void TPacketReader::Seek(int offset) {
    // Offset size_ is allowed, after which any non-empty read fails. Once the reader has failed, a
    // seek does not clear the failure.
    if (failed_ || offset < 0 || offset > size_) {
        failed_ = true;
        return;
    }
    position_ = offset;
}

TPacketWriter::TPacketWriter(TQmPacket& packet) : packet_(packet) {
    // A reused packet would otherwise keep its old DataLen. Bytes past the position are not
    // cleared.
    packet_.SetDataLen(0);
}

bool TPacketWriter::Room(int count) {
    // The limit is 1520 bytes from the current position. It is checked as kMaxDataLen - position_
    // so the sum cannot overflow.
    if (!ok_ || count < 0 || count > TQmPacket::kMaxDataLen - position_) {
        ok_ = false;
        return false;
    }
    return true;
}

TPacketWriter& TPacketWriter::Bytes(const std::uint8_t* bytes, int count) {
    if (Room(count)) {
        std::memcpy(packet_.Data() + position_, bytes, static_cast<std::size_t>(count));
        position_ += count;
        // DataLen only grows. Seeking back to patch a field, as PutIOEnumVarAck does, leaves the
        // length at the furthest byte written.
        packet_.SetDataLen(static_cast<std::uint16_t>(std::max<int>(packet_.DataLen(), position_)));
    }
    return *this;
}

TPacketWriter& TPacketWriter::U8(std::uint8_t value) {
    return Bytes(&value, 1);
}

TPacketWriter& TPacketWriter::U16(std::uint16_t value) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    return Bytes(bytes, 2);
}

TPacketWriter& TPacketWriter::U32(std::uint32_t value) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value >> 16),
                                  static_cast<std::uint8_t>(value >> 24)};
    return Bytes(bytes, 4);
}

TPacketWriter& TPacketWriter::Zeros(int count) {
    if (Room(count)) {
        std::memset(packet_.Data() + position_, 0, static_cast<std::size_t>(count));
        position_ += count;
        packet_.SetDataLen(static_cast<std::uint16_t>(std::max<int>(packet_.DataLen(), position_)));
    }
    return *this;
}

TPacketWriter& TPacketWriter::Utf16(const QString& text, int units, bool terminate) {
    // Exactly units code units are written. With terminate the last one is reserved for a zero, so
    // "ABC" in 2 units gives 'A', 0. Without it, "AB" in 2 units gives 'A', 'B' and no zero.
    // Characters are counted as UTF-16 code units.
    const int chars = std::min<int>(static_cast<int>(text.size()), terminate ? units - 1 : units);
    for (int i = 0; i < units; ++i) {
        U16(i < chars ? text[i].unicode() : 0);
    }
    return *this;
}

TPacketWriter& TPacketWriter::Seek(int offset) {
    // Unlike the reader, this seek does not test ok_ and so can move a failed writer. Writes after
    // it still fail. Seeking past DataLen is allowed; the skipped bytes keep whatever the buffer
    // held.
    if (offset < 0 || offset > TQmPacket::kMaxDataLen) {
        ok_ = false;
    } else {
        position_ = offset;
    }
    return *this;
}

QString ChecksumText(const TDictChecksum& checksum) {
    // Two upper-case hex digits per checksum byte, in byte order.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(checksum.data()), static_cast<qsizetype>(checksum.size()))
            .toHex()
            .toUpper());
}

bool IsZero(const TDictChecksum& checksum) {
    return std::all_of(checksum.begin(), checksum.end(), [](std::uint8_t b) { return b == 0; });
}

// ---- device messages ---------------------------------------------------------------------------

void PutIOConnect(TQmPacket& packet, const TIOConnect& message) {
    // 2 + 14 + 32 = 48 bytes, the fixed length TypeDataLength gives type 0x0001.
    TPacketWriter(packet).U16(message.ClientPri).Zeros(14).Utf16(message.ClientName, 16);
}

std::optional<TIOConnect> ParseIOConnect(const TQmPacket& packet) {
    TPacketReader r(packet);
    TIOConnect message;
    message.ClientPri = r.U16();
    // The 14 padding bytes are skipped by seeking, not read and checked.
    r.Seek(kIOConnectNameOffset);
    message.ClientName = r.Utf16(16);
    return r.Ok() ? std::optional(message) : std::nullopt;
}

void PutIOConnectAck(TQmPacket& packet, const TIOConnectAck& message) {
    const TIOSessionParams& p = message.Params;
    // Sixteen bytes of parameters (one u16, two u8, six u16) and a 16-byte checksum make the 32
    // bytes fixed for type 0x4001. Each parameter is cut to its field's width by the cast.
    TPacketWriter(packet)
        .U16(static_cast<std::uint16_t>(p.DeviceWindow))
        .U8(static_cast<std::uint8_t>(p.Reserved))
        .U8(0)
        .U16(static_cast<std::uint16_t>(p.MaxReplyBytes))
        .U16(static_cast<std::uint16_t>(p.MaxReadIDs))
        .U16(static_cast<std::uint16_t>(p.MaxWriteValues))
        .U16(static_cast<std::uint16_t>(p.VarCount))
        .U16(static_cast<std::uint16_t>(p.FirstID))
        .U16(static_cast<std::uint16_t>(p.LastID))
        .Bytes(message.Checksum.data(), static_cast<int>(message.Checksum.size()));
}

std::optional<TIOConnectAck> ParseIOConnectAck(const TQmPacket& packet) {
    TPacketReader r(packet);
    TIOConnectAck message;
    TIOSessionParams& p = message.Params;
    p.DeviceWindow = r.U16();
    p.Reserved = r.U8();
    // Skips the zero byte that the writer puts after Reserved.
    r.Skip(1);
    p.MaxReplyBytes = r.U16();
    p.MaxReadIDs = r.U16();
    p.MaxWriteValues = r.U16();
    p.VarCount = r.U16();
    p.FirstID = r.U16();
    p.LastID = r.U16();
    // A short packet makes Bytes fail, so the Ok test below rejects the whole message.
    if (const std::uint8_t* checksum = r.Bytes(16)) {
        std::copy_n(checksum, 16, message.Checksum.begin());
    }
    return r.Ok() ? std::optional(message) : std::nullopt;
}

void PutIOEnumVar(TQmPacket& packet, const TIOEnumVar& message) {
    // 4 bytes, the fixed length of type 0x0003.
    TPacketWriter(packet).U16(message.FirstID).U16(message.Count);
}

std::optional<TIOEnumVar> ParseIOEnumVar(const TQmPacket& packet) {
    TPacketReader r(packet);
    TIOEnumVar message;
    message.FirstID = r.U16();
    message.Count = r.U16();
    return r.Ok() ? std::optional(message) : std::nullopt;
}

QByteArray EnumEntryBytes(const TEnumEntry& entry) {
    // Entry layout: an 8-byte head {ID u16, Type u8, Flags u8, NetType u8, 0, units u16}, then
    // units code units including the terminating zero. For "AB", units is 3 and the entry takes 8
    // + 6 = 14 bytes. Only the low 8 bits of Type, Flags and NetType are kept.
    const int units = static_cast<int>(entry.Name.size()) + 1;
    QByteArray bytes;
    bytes.reserve(8 + 2 * (entry.Name.size() + 1));
    const auto u16 = [&bytes](int v) {
        bytes.append(static_cast<char>(v & 0xFF)).append(static_cast<char>((v >> 8) & 0xFF));
    };
    u16(entry.ID);
    bytes.append(static_cast<char>(entry.Type)).append(static_cast<char>(entry.Flags));
    bytes.append(static_cast<char>(entry.NetType)).append('\0');
    u16(units);
    for (const QChar c : entry.Name) {
        u16(c.unicode());
    }
    u16(0);
    return bytes;
}

int PutIOEnumVarAck(TQmPacket& packet, const TIOEnumVarAck& message, int maxReply) {
    TPacketWriter w(packet);
    // The count at offset 2 is a placeholder, filled in once the number of entries that fit is
    // known.
    w.U16(message.Position).U16(0);
    std::uint16_t written = 0;
    for (const TEnumEntry& e : message.Entries) {
        const QByteArray bytes = EnumEntryBytes(e);
        // Header, data so far and the next entry must fit both maxReply and the buffer. The first
        // entry that does not fit ends the packing, so the entries after it are not tried even if
        // smaller. With maxReply 64, the 20 bytes already used and 14-byte entries leave room for
        // three.
        if (TQmPacket::kHeaderSize + w.Position() + bytes.size() >
            std::min(maxReply, TQmPacket::kBufferSize)) {
            break;
        }
        w.Bytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<int>(bytes.size()));
        ++written;
    }
    const int end = w.Position();
    // The count is patched at offset 2 and the position goes back to the end. DataLen keeps
    // covering every entry, because the writer never lowers it.
    w.Seek(2).U16(written).Seek(end);
    return written;
}

std::optional<TIOEnumVarAck> ParseIOEnumVarAck(const TQmPacket& packet) {
    TPacketReader r(packet);
    TIOEnumVarAck message;
    message.Position = r.U16();
    const int count = r.U16();
    // The loop stops at the first failed read. The entries read by then are discarded by the final
    // Ok test.
    for (int i = 0; i < count && r.Ok(); ++i) {
        TEnumEntry e;
        e.ID = r.U16();
        e.Type = r.U8();
        e.Flags = r.U8();
        e.NetType = r.U8();
        r.Skip(1);
        const int units = r.U16();
        // units comes from the packet and includes the zero unit, so a name takes 2 * units bytes
        // while its text ends before the zero.
        e.Name = r.Utf16(units);
        message.Entries.push_back(std::move(e));
    }
    return r.Ok() ? std::optional(std::move(message)) : std::nullopt;
}

void PutIORead(TQmPacket& packet, const std::vector<std::uint16_t>& ids) {
    TPacketWriter w(packet);
    w.U16(static_cast<std::uint16_t>(ids.size()));
    for (const std::uint16_t id : ids) {
        w.U16(id);
    }
}

std::optional<std::vector<std::uint16_t>> ParseIORead(const TQmPacket& packet) {
    TPacketReader r(packet);
    const int count = r.U16();
    // The count is checked against the bytes left before the vector is sized, so a count of up to
    // 65535 never allocates more than the packet holds.
    if (count * 2 > r.Remaining()) {
        return std::nullopt;
    }
    std::vector<std::uint16_t> ids(static_cast<std::size_t>(count));
    for (std::uint16_t& id : ids) {
        id = r.U16();
    }
    return r.Ok() ? std::optional(std::move(ids)) : std::nullopt;
}

void PutIOReadAck(TQmPacket& packet, const TIOReadAck& message) {
    TPacketWriter w(packet);
    // Layout: delivered count, missing count, missing IDs, value IDs, then the raw u32 values. Two
    // values and one missing ID take 4 + 2 + 4 + 8 = 18 bytes.
    w.U16(static_cast<std::uint16_t>(message.Values.size()))
        .U16(static_cast<std::uint16_t>(message.Missing.size()));
    for (const std::uint16_t id : message.Missing) {
        w.U16(id);
    }
    for (const TIOValue& v : message.Values) {
        w.U16(v.ID);
    }
    for (const TIOValue& v : message.Values) {
        w.U32(v.Raw);
    }
}

std::optional<TIOReadAckView> TIOReadAckView::Of(const TQmPacket& packet) {
    TPacketReader r(packet);
    const int delivered = r.U16();
    const int without = r.U16();
    // Each missing ID needs 2 bytes and each delivered value 6 (ID and raw value), checked before
    // the view is made. Bytes beyond these are allowed.
    if (!r.Ok() || 2 * without + 6 * delivered > r.Remaining()) {
        return std::nullopt;
    }
    return TIOReadAckView(packet, delivered, without);
}

std::optional<TIOReadAck> ParseIOReadAck(const TQmPacket& packet) {
    const std::optional<TIOReadAckView> view = TIOReadAckView::Of(packet);
    if (!view) {
        return std::nullopt;
    }
    TIOReadAck message;
    // Copies the missing IDs and the values out of the already checked view.
    message.Missing.resize(static_cast<std::size_t>(view->MissingCount()));
    for (int i = 0; i < view->MissingCount(); ++i) {
        message.Missing[static_cast<std::size_t>(i)] = view->MissingID(i);
    }
    message.Values.resize(static_cast<std::size_t>(view->ValueCount()));
    for (int i = 0; i < view->ValueCount(); ++i) {
        message.Values[static_cast<std::size_t>(i)] = view->Value(i);
    }
    return message;
}

void PutIOWrite(TQmPacket& packet, const std::vector<TIOValue>& values) {
    TPacketWriter w(packet);
    // Count, then all IDs, then all raw values: three values take 2 + 6 + 12 = 20 bytes.
    w.U16(static_cast<std::uint16_t>(values.size()));
    for (const TIOValue& v : values) {
        w.U16(v.ID);
    }
    for (const TIOValue& v : values) {
        w.U32(v.Raw);
    }
}

std::optional<std::vector<TIOValue>> ParseIOWrite(const TQmPacket& packet) {
    TPacketReader r(packet);
    const int count = r.U16();
    // Checked before the vector is sized, as in ParseIORead.
    if (!r.Ok() || 6 * count > r.Remaining()) {
        return std::nullopt;
    }
    std::vector<TIOValue> values(static_cast<std::size_t>(count));
    for (TIOValue& v : values) {
        v.ID = r.U16();
    }
    for (TIOValue& v : values) {
        v.Raw = r.U32();
    }
    return r.Ok() ? std::optional(std::move(values)) : std::nullopt;
}

void PutRefusal(TQmPacket& packet, std::uint16_t code) {
    // A single u16, the 2 bytes fixed for types 0x7F03 and 0xFF03.
    TPacketWriter(packet).U16(code);
}

std::optional<std::uint16_t> ParseRefusal(const TQmPacket& packet) {
    TPacketReader r(packet);
    const std::uint16_t code = r.U16();
    return r.Ok() ? std::optional(code) : std::nullopt;
}

// ---- server messages ---------------------------------------------------------------------------

void PutLoginReq(TQmPacket& packet, const TLoginReq& message) {
    // 64 + 32 + 2 + 2 + 28 zero bytes = 128, the fixed length of type 0x8002.
    TPacketWriter(packet)
        .Utf16(message.Serial, 32)
        .Utf16(message.ClientName, 16)
        .U16(message.Magic)
        .U16(message.Flags)
        .Zeros(kLoginDataLen - kLoginMagicOffset - 4);
}

std::optional<TLoginReq> ParseLoginReq(const TQmPacket& packet) {
    TPacketReader r(packet);
    TLoginReq message;
    message.Serial = r.Utf16(32);
    message.ClientName = r.Utf16(16);
    message.Magic = r.U16();
    message.Flags = r.U16();
    // Only the fields up to offset 100 are required; the trailing bytes are neither needed nor
    // checked.
    return r.Ok() ? std::optional(message) : std::nullopt;
}

std::optional<TLoginChallenge> ParseLoginChallenge(const TQmPacket& packet) {
    TPacketReader r(packet);
    // The challenge sits at offset 96 and has the size of TLoginChallenge. A packet shorter than
    // that fails to parse.
    r.Seek(kLoginMagicOffset);
    TLoginChallenge challenge{};
    if (const std::uint8_t* at = r.Bytes(static_cast<int>(challenge.size()))) {
        std::copy_n(at, challenge.size(), challenge.begin());
    }
    return r.Ok() ? std::optional(challenge) : std::nullopt;
}

void PutLoginChallenge(TQmPacket& packet, const TLoginChallenge& challenge) {
    // DataLen must be read before the writer is built, because its constructor sets DataLen to 0.
    // The first min(DataLen, 96) bytes already in the packet are kept and the rest up to 96 is
    // zeroed. A packet holding 128 bytes keeps its first 96, and one with DataLen 0 gets 96 zeros.
    const int kept = std::min<int>(packet.DataLen(), kLoginMagicOffset);
    TPacketWriter w(packet);
    w.Seek(kept).Zeros(kLoginMagicOffset - kept).Bytes(challenge.data(), static_cast<int>(challenge.size()));
}

std::optional<TLoginAnswer> ParseLoginAnswer(const TQmPacket& packet) {
    TPacketReader r(packet);
    r.Seek(kLoginMagicOffset);
    TLoginAnswer answer{};
    if (const std::uint8_t* at = r.Bytes(static_cast<int>(answer.size()))) {
        std::copy_n(at, answer.size(), answer.begin());
    }
    return r.Ok() ? std::optional(answer) : std::nullopt;
}

void PutLoginAnswer(TQmPacket& packet, const TLoginAnswer& answer) {
    // Same preservation rule as PutLoginChallenge. The answer then goes at 96 and zeros pad the
    // data to 128 bytes.
    const int kept = std::min<int>(packet.DataLen(), kLoginMagicOffset);
    TPacketWriter w(packet);
    w.Seek(kept).Zeros(kLoginMagicOffset - kept).Bytes(answer.data(), static_cast<int>(answer.size()));
    w.Zeros(kLoginDataLen - w.Position());
}

void PutLoginAccepted(TQmPacket& packet, const TLoginAccepted& message, bool redirect) {
    TPacketWriter w(packet);
    // Four u16 fields and 8 zero bytes: 16 bytes.
    w.U16(message.ClientPri).U16(message.DelayFloorMs).U16(0).U16(message.RefreshIn100Ms).Zeros(8);
    if (redirect) {
        const QByteArray text = message.Redirect.toLatin1();
        // The text goes in as Latin-1 from offset 17 with a zero byte after it. Byte 16 is not
        // written.
        w.Seek(kRedirectTextOffset)
            .Bytes(reinterpret_cast<const std::uint8_t*>(text.constData()), static_cast<int>(text.size()))
            .U8(0);
    }
}

std::optional<TLoginAccepted> ParseLoginAccepted(const TQmPacket& packet) {
    TPacketReader r(packet);
    TLoginAccepted message;
    message.ClientPri = r.U16();
    message.DelayFloorMs = r.U16();
    r.Skip(2);
    message.RefreshIn100Ms = r.U16();
    if (!r.Ok()) {
        return std::nullopt;
    }
    // Only a redirect carries text. It needs a zero byte somewhere after offset 17, and the text
    // runs up to that byte. Data too short to reach 17, or with no zero, fails to parse. So does
    // data exactly 17 bytes long, because memchr gets an empty range.
    if (packet.Type() == ptLoginRedirect) {
        r.Seek(kRedirectTextOffset);
        const int room = r.Remaining();
        const std::uint8_t* text = r.Bytes(room);
        const void* end = text != nullptr ? std::memchr(text, 0, static_cast<std::size_t>(room)) : nullptr;
        if (end == nullptr) {
            return std::nullopt;
        }
        message.Redirect = QString::fromLatin1(reinterpret_cast<const char*>(text),
                                               static_cast<const std::uint8_t*>(end) - text);
    }
    return message;
}

void PutQueryIOClient(TQmPacket& packet, const TQueryIOClient& message) {
    // 4 bytes, the fixed length of type 0x8008.
    TPacketWriter(packet).U16(message.Start).U16(message.Count);
}

std::optional<TQueryIOClient> ParseQueryIOClient(const TQmPacket& packet) {
    TPacketReader r(packet);
    TQueryIOClient message;
    message.Start = r.U16();
    message.Count = r.U16();
    return r.Ok() ? std::optional(message) : std::nullopt;
}

void PutIOClientPage(TQmPacket& packet, const TIOClientPage& message) {
    TPacketWriter w(packet);
    // An 8-byte head {Start, count, Total, 0}, then 36 bytes per entry: two entries take 8 + 72 =
    // 80 bytes.
    w.U16(message.Start).U16(static_cast<std::uint16_t>(message.Entries.size())).U16(message.Total).U16(0);
    for (const TIOClientEntry& e : message.Entries) {
        w.U32(e.ID).Utf16(e.Name, (kIOClientEntrySize - 4) / 2);
    }
}

std::optional<TIOClientPage> ParseIOClientPage(const TQmPacket& packet) {
    TPacketReader r(packet);
    TIOClientPage message;
    message.Start = r.U16();
    const int count = r.U16();
    message.Total = r.U16();
    r.Skip(2);
    // Besides checking the size, rejects a page that reaches past Total: Start 10 with 5 entries
    // against a Total of 12 gives 15 > 12.
    if (!r.Ok() || kIOClientEntrySize * count > r.Remaining() || message.Start + count > message.Total) {
        return std::nullopt;
    }
    message.Entries.resize(static_cast<std::size_t>(count));
    for (TIOClientEntry& e : message.Entries) {
        e.ID = r.U32();
        e.Name = r.Utf16((kIOClientEntrySize - 4) / 2);
    }
    return r.Ok() ? std::optional(std::move(message)) : std::nullopt;
}

void PutManageCmd(TQmPacket& packet, const QString& command, std::uint8_t key) {
    // One unit more than the command, for the terminating zero, but at most 760 units (1520
    // bytes). For "ab", 3 units, that is 6 bytes, are written and scrambled with key, key+1, and
    // so on.
    const int units = std::min<int>(static_cast<int>(command.size()) + 1, TQmPacket::kMaxDataLen / 2);
    TPacketWriter(packet).Utf16(command, units);
    // Exactly the 2 * units bytes just written are scrambled, which is the whole DataLen.
    LinkConstants::XorManageData(packet.Data(), 2 * units, key);
}

std::optional<QString> ParseManageCmd(const TQmPacket& packet, std::uint8_t key) {
    TPacketReader r(packet);
    const int length = r.Remaining();
    const std::uint8_t* scrambled = r.Bytes(length);
    // The data area must hold whole UTF-16 units. An empty area passes and gives an empty text.
    if (scrambled == nullptr || length % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(scrambled, scrambled + length);
    // The descrambling works on a copy, since the packet is const. Applying XorManageData with the
    // same start key undoes PutManageCmd's scrambling.
    LinkConstants::XorManageData(bytes.data(), length, key);
    return Utf16Text(bytes.data(), length / 2);
}
