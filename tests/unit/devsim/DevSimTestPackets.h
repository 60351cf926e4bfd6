/*
 * Builds raw request packets for the device simulator's unit tests and reads UTF-16 text back out
 * of reply data. Packet fills the header and then sets the total length. The request builders lay
 * their fields at fixed byte offsets through SetDataU16 and SetDataU32. Var fills a simulator
 * variable configuration.
 */
#pragma once

// Request builders and reply readers for the vek-devsim unit tests.

#include "link/QmMultiHostDef.h"
#include "tools/vek-devsim/DevSimPlant.h"

#include <QString>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace devsimtest {

// SetTotalLength runs after SetDataLen, so anything it takes from the packet already sees the
// final data length.
inline TQmPacket Packet(std::uint16_t type, std::uint32_t session, std::uint32_t remote, std::uint32_t seq,
                        int dataLen) {
    TQmPacket p;
    p.SetSessionID(session);
    p.SetRemoteID(remote);
    p.SetSeq(seq);
    p.SetType(type);
    // The cast keeps only the low 16 bits, so a dataLen above 65535 wraps.
    p.SetDataLen(static_cast<std::uint16_t>(dataLen));
    SetTotalLength(p);
    return p;
}

// Each UTF-16 code unit goes to offset + 2i, so "ab" at offset 64 fills bytes 64 to 67. No
// terminating zero is written.
inline void PutText(TQmPacket& p, int offset, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        p.SetDataU16(offset + 2 * static_cast<int>(i), text[i].unicode());
    }
}

// Reading stops at the first zero unit or after maxUnits units, whichever comes first. A field
// with no zero inside its limit is read in full.
inline QString TextAt(const TQmPacket& p, int offset, int maxUnits) {
    QString text;
    for (int i = 0; i < maxUnits && p.DataU16(offset + 2 * i) != 0; ++i) {
        text.append(QChar(p.DataU16(offset + 2 * i)));
    }
    return text;
}

// The 128 data bytes hold the serial from byte 0, the client name from byte 64, the fixed word
// 0xA55A at byte 96 and the flags at byte 98.
inline TQmPacket LoginReq(const QString& serial, std::uint16_t flags = 0x0001,
                          std::uint32_t seq = 0x10001001) {
    TQmPacket p = Packet(ptLoginReq, 0, 0, seq, 128);
    PutText(p, 0, serial);
    PutText(p, 64, QStringLiteral("$OM_42"));
    p.SetDataU16(96, 0xA55A);
    p.SetDataU16(98, flags);
    return p;
}

inline TQmPacket EnumVar(std::uint32_t remote, std::uint16_t first, std::uint16_t count,
                         std::uint32_t seq = 7) {
    TQmPacket p = Packet(ptIOEnumVar, 0, remote, seq, 4);
    p.SetDataU16(0, first);
    p.SetDataU16(2, count);
    return p;
}

// The count comes first and then one id per 16 bits. For {4, 5}, the data length is 6, with 2 at
// byte 0, 4 at byte 2 and 5 at byte 4.
inline TQmPacket Read(std::uint32_t remote, std::initializer_list<std::uint16_t> ids, std::uint32_t seq = 8) {
    TQmPacket p = Packet(ptIORead, 0, remote, seq, 2 + 2 * static_cast<int>(ids.size()));
    p.SetDataU16(0, static_cast<std::uint16_t>(ids.size()));
    int i = 0;
    for (std::uint16_t id : ids) {
        p.SetDataU16(2 + 2 * i++, id);
    }
    return p;
}

struct TWriteItem {
    std::uint16_t id;
    std::uint32_t raw;
};

inline std::uint32_t FloatRaw(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// All ids come before all raw values. For two items, the count is at byte 0, the ids at bytes 2
// and 4, and the 32-bit values at bytes 6 and 10, giving 14 bytes.
inline TQmPacket Write(std::uint32_t remote, const std::vector<TWriteItem>& items, std::uint32_t seq = 9) {
    const int n = static_cast<int>(items.size());
    TQmPacket p = Packet(ptIOWrite, 0, remote, seq, 2 + 6 * n);
    p.SetDataU16(0, static_cast<std::uint16_t>(n));
    for (int i = 0; i < n; ++i) {
        p.SetDataU16(2 + 2 * i, items[static_cast<std::size_t>(i)].id);
        p.SetDataU32(2 + 2 * n + 4 * i, items[static_cast<std::size_t>(i)].raw);
    }
    return p;
}

// A variable with default flags (read and write).
inline devsim::TSimVarConfig Var(std::uint16_t id, const QString& name, std::uint8_t type, std::uint32_t raw,
                                 std::uint8_t flags = devsim::kFlagRW) {
    devsim::TSimVarConfig v;
    v.id = id;
    v.name = name;
    v.type = type;
    v.flags = flags;
    v.raw = raw;
    return v;
}

}  // namespace devsimtest
