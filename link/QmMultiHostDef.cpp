/*
 * Packet helpers shared by the link: the fixed data length of each type, the length fields derived
 * from it, a CRC-16/MODBUS frame check built on a table made at compile time, and text forms for
 * logs. For a fixed-length type, SetTypeLength and then SetTotalLength fill DataLen and Length.
 * FrameCheck reads Length, so it belongs after both.
 */
#include "link/QmMultiHostDef.h"

#include "platform/Assert.h"

#include <algorithm>

namespace {

// Each entry is its byte shifted right eight times, XORed with 0xA001, the reflected MODBUS
// polynomial, each time a 1 bit drops out.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint16_t i = 0; i < 256; ++i) {
        std::uint16_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

bool TQmPacket::IsWellFormed() const {
    // Length is tested first, so Length - 16 is never negative when DataLen is compared. Length 20
    // accepts a DataLen of 4 but not 5.
    return Length >= kHeaderSize && Length <= kBufferSize && DataLen() <= Length - kHeaderSize;
}

// -1 marks every type the table does not list, so a type missing here counts as variable.
int TypeDataLength(std::uint16_t type) {
    switch (type) {
        case 0x0001:
        case 0x000E:
            return 48;
        case 0x4001:
            return 32;
        case 0x0003:
        case 0x8008:
        case 0x8009:
            return 4;
        case 0x000A:
        case 0x000B:
        case 0x0012:
        case 0x4011:
        case 0x7F00:
        case 0x7F01:
        case 0x7F02:
        case 0x8010:
        case 0xC00D:
        case 0xC00E:
        case 0xFF00:
        case 0xFF01:
        case 0xFF02:
            return 0;
        case 0x7F03:
        case 0xD000:
        case 0xD001:
        case 0xD002:
        case 0xD003:
        case 0xFF03:
            return 2;
        case 0x0010:
        case 0xC010:
            return 8;
        case 0x8005:
            return 16;
        case 0x8006:
        case 0x8007:
            return 36;
        case 0x8011:
        case 0x8012:
            return 80;
        case 0x9000:
        case 0x9002:
            return 92;
        case 0x9001:
            return 68;
        case 0x8001:
        case 0x8002:
        case 0x8003:
        case 0x8004:
        case 0x800B:
        case 0x800C:
            return 128;
        case 0xC011:
        case 0xC012:
            return 148;
        default:
            return -1;
    }
}

bool SetTypeLength(TQmPacket& packet) {
    const int length = TypeDataLength(packet.Type());
    if (!QM_CHECK(length != -1, "QmMultiHostDef", "i != -1")) {
        return false;
    }
    packet.SetDataLen(static_cast<std::uint16_t>(length));
    return true;
}

bool SetTotalLength(TQmPacket& packet) {
    if (!QM_CHECK(packet.DataLen() != 65535, "QmMultiHostDef", "this->DataLen != 65535") ||
        !QM_CHECK(packet.DataLen() <= TQmPacket::kMaxDataLen, "QmMultiHostDef", "DataLen <= kMaxDataLen")) {
        return false;
    }
    // A DataLen of 48 gives Length 64.
    packet.Length = packet.DataLen() + TQmPacket::kHeaderSize;
    return true;
}

std::uint16_t Crc16Modbus(const std::uint8_t* bytes, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte indexes the table by the low byte of crc XOR that byte. An empty range leaves
        // 0xFFFF.
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

std::uint16_t FrameCheck(const TQmPacket& packet) {
    // The clamp keeps the range inside the buffer. A Length under 8 covers no bytes. Length 20
    // covers offsets 8 to 19: Seq, Type, DataLen and 4 data bytes. SessionID and RemoteID never
    // enter the check.
    const int end = std::clamp(packet.Length, 8, TQmPacket::kBufferSize);
    return Crc16Modbus(packet.Buf.data() + 8, static_cast<std::size_t>(end - 8));
}

QString PacketText(const TQmPacket& packet) {
    // Only the copied bytes are clamped; the bracketed number is Length as stored, even when it is
    // negative or too large.
    const int length = std::clamp(packet.Length, 0, TQmPacket::kBufferSize);
    const QByteArray bytes(reinterpret_cast<const char*>(packet.Buf.data()), length);
    return QLatin1Char('[') + QString::number(packet.Length) + QLatin1Char(']') +
           QString::fromLatin1(bytes.toHex().toUpper());
}

QString Utf16Text(const std::uint8_t* bytes, int maxUnits) {
    QString text;
    // The caller must supply 2 * maxUnits readable bytes, unless a zero unit comes earlier.
    for (int i = 0; i < maxUnits; ++i) {
        const auto unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.append(QChar(unit));
    }
    return text;
}
