#pragma once

// The packet every layer of the device link builds and reads: a 16-byte little-endian header
// {SessionID u32, RemoteID u32, Seq u32, Type u16, DataLen u16} followed by the data.

#include <QString>

#include <array>
#include <cstdint>
#include <cstring>

// Packet types.
enum TQmPackType : std::uint16_t {
    ptIOConnect = 0x0001,
    ptIOConnectACK = 0x4001,
    ptIOEnumVar = 0x0003,
    ptIOEnumVarACK = 0x4003,
    ptIORead = 0x0006,
    ptIOReadACK = 0x4006,
    ptIOWrite = 0x0008,
    ptIOWriteACK = 0x4008,
    ptIOClose = 0x000B,
    ptIOReadEx = 0x000C,
    ptIOReadExACK = 0x400C,
    ptIOWriteOverflow = 0x000E,
    ptDevACK = 0x7F00,
    ptDevNAK = 0x7F01,
    ptDevDelay = 0x7F02,
    ptDevNakEx = 0x7F03,
    ptLoginReq = 0x8002,
    ptLoginChallenge = 0x8003,
    ptLoginAnswer = 0x8004,
    ptLoginOK = 0x8005,
    ptServerProbe = 0x8006,
    ptServerProbe2 = 0x8007,
    ptQueryIOClient = 0x8008,
    ptLoginRedirect = 0x800A,
    ptManageCmd = 0x800E,
    ptQueryIOClientACK = 0xC008,
    ptQueryIOClientACK2 = 0xC009,
    ptManageCmdACK = 0xC00E,
    ptNetACK = 0xFF00,
    ptNetNAK = 0xFF01,
    ptNetNakEx = 0xFF03,
};

class TQmPacket {
  public:
    static constexpr int kBufferSize = 1536;
    static constexpr int kHeaderSize = 16;
    static constexpr int kMaxDataLen = kBufferSize - kHeaderSize;
    static constexpr int kMaxReceived = 1512;  // largest datagram the receive path delivers

    std::array<std::uint8_t, kBufferSize> Buf{};
    std::int32_t Length = 0;  // total length; not sent

    std::uint32_t SessionID() const { return U32(0); }
    std::uint32_t RemoteID() const { return U32(4); }
    std::uint32_t Seq() const { return U32(8); }
    std::uint16_t Type() const { return U16(12); }
    std::uint16_t DataLen() const { return U16(14); }
    void SetSessionID(std::uint32_t v) { PutU32(0, v); }
    void SetRemoteID(std::uint32_t v) { PutU32(4, v); }
    void SetSeq(std::uint32_t v) { PutU32(8, v); }
    void SetType(std::uint16_t v) { PutU16(12, v); }
    void SetDataLen(std::uint16_t v) { PutU16(14, v); }

    std::uint8_t* Data() { return Buf.data() + kHeaderSize; }
    const std::uint8_t* Data() const { return Buf.data() + kHeaderSize; }

    // True when the header arrived and DataLen does not claim more bytes than arrived.
    bool IsWellFormed() const;

    // Little-endian access to the data area (offsets relative to the data start); the caller
    // checks offsets against DataLen first.
    std::uint16_t DataU16(int offset) const { return U16(kHeaderSize + offset); }
    std::uint32_t DataU32(int offset) const { return U32(kHeaderSize + offset); }
    void SetDataU16(int offset, std::uint16_t v) { PutU16(kHeaderSize + offset, v); }
    void SetDataU32(int offset, std::uint32_t v) { PutU32(kHeaderSize + offset, v); }

    void Clear() {
        Buf.fill(0);
        Length = 0;
    }

    std::uint16_t U16(int offset) const {
        return static_cast<std::uint16_t>(Buf[offset] | (Buf[offset + 1] << 8));
    }
    std::uint32_t U32(int offset) const {
        return static_cast<std::uint32_t>(Buf[offset]) | (static_cast<std::uint32_t>(Buf[offset + 1]) << 8) |
               (static_cast<std::uint32_t>(Buf[offset + 2]) << 16) |
               (static_cast<std::uint32_t>(Buf[offset + 3]) << 24);
    }
    void PutU16(int offset, std::uint16_t v) {
        Buf[offset] = static_cast<std::uint8_t>(v);
        Buf[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void PutU32(int offset, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            Buf[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
};

// Fixed data length of a type, or -1 when the type's length is variable.
int TypeDataLength(std::uint16_t type);
// DataLen from the fixed-length table; false (a programming error) for a variable type.
bool SetTypeLength(TQmPacket& packet);
// Total length = DataLen + 16; false (a programming error) for a DataLen of 65535 or one that does
// not fit the buffer.
bool SetTotalLength(TQmPacket& packet);
// CRC-16/MODBUS over the bytes from offset 8 to the end of the packet.
std::uint16_t FrameCheck(const TQmPacket& packet);
std::uint16_t Crc16Modbus(const std::uint8_t* bytes, std::size_t length);
// Untracked types: DevACK, DevNAK, NetACK, NetNAK.
constexpr bool IsTracked(std::uint16_t type) {
    return (type & 0x7FFE) != 0x7F00;
}
// "[" + total length + "]" + the bytes as upper-case hex.
QString PacketText(const TQmPacket& packet);
// UTF-16LE text of at most maxUnits code units, ending at the first zero unit.
QString Utf16Text(const std::uint8_t* bytes, int maxUnits);
