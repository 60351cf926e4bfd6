// Bulk reads of serial and LAN devices: runs of IDs out, bit-packed values back.

#include "link/dmNetClient.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Bit width per network type, indexed by the type from 0 to 8.
constexpr int kBits[] = {32, 1, 8, 16, 32, 8, 16, 32, 32};

// Type 0 has a width in the table but no decoding.
bool HasDecoding(int netType) {
    return netType >= 1 && netType <= 8;
}

// Bits a value takes in the stream: types without a decoding still occupy 32.
int StreamWidth(int netType) {
    return HasDecoding(netType) ? NetTypeBits(netType) : 32;
}

// Reads `width` bits (at most 32), least significant first, from a bit position of the stream.
std::uint32_t TakeBits(const std::uint8_t* stream, std::size_t position, int width) {
    // A 64-bit accumulator keeps the shift of bit 31 defined. Example: byte 0xB4, position 2,
    // width 3 reads bits 1, 0, 1 and gives 5.
    std::uint64_t field = 0;
    for (int i = 0; i < width; ++i) {
        const std::size_t bit = position + static_cast<std::size_t>(i);
        field |= static_cast<std::uint64_t>((stream[bit / 8] >> (bit % 8)) & 1u) << i;
    }
    return static_cast<std::uint32_t>(field);
}

void PutBits(std::uint8_t* stream, std::size_t position, int width, std::uint32_t field) {
    // Only set bits are ORed in, so the stream must be zeroed beforehand.
    for (int i = 0; i < width; ++i) {
        const std::size_t bit = position + static_cast<std::size_t>(i);
        if (((field >> i) & 1u) != 0) {
            stream[bit / 8] = static_cast<std::uint8_t>(stream[bit / 8] | (1u << (bit % 8)));
        }
    }
}

// A value in its network type: 1 is 0 or 1, 8 an IEEE single, the others whole numbers truncated
// toward zero of which the stream keeps the low bits.
std::uint32_t Field(int netType, double value) {
    if (netType == 8) {
        return std::bit_cast<std::uint32_t>(static_cast<float>(value));
    }
    if (netType == 1) {
        return value != 0.0 ? 1u : 0u;
    }
    if (!std::isfinite(value)) {
        return 0;
    }
    // Negative values wrap through int64, so -1 becomes 0xFFFFFFFF; 300 in an 8-bit field keeps
    // 0x2C, read back as 44.
    const double whole = std::clamp(std::trunc(value), -2147483648.0, 4294967295.0);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
}

// Types 1, 5 and 6 stay unsigned, while 2 and 3 sign-extend from 8 and 16 bits: field 0xFF reads
// as -1 for type 2 and 255 for type 5.
double Interpret(int netType, std::uint32_t field) {
    switch (netType) {
        case 1:
        case 5:
        case 6:
            return field;
        case 2:
            return static_cast<std::int8_t>(field);
        case 3:
            return static_cast<std::int16_t>(field);
        case 8:
            return std::bit_cast<float>(field);
        default:  // 4 and 7
            return static_cast<std::int32_t>(field);
    }
}

}  // namespace

int NetTypeBits(int netType) {
    // Types outside 0 to 8 have no width and get 0.
    return netType >= 0 && netType <= 8 ? kBits[netType] : 0;
}

// Only ascending consecutive IDs join a run and order is kept: 5, 6, 7, 10, 9 gives runs {5,3},
// {10,1}, {9,1}; a run stops at 0xFFFF IDs.
std::vector<TReadRun> PackReadRuns(const std::vector<std::uint16_t>& ids) {
    std::vector<TReadRun> runs;
    for (std::uint16_t id : ids) {
        if (!runs.empty() && runs.back().Count < 0xFFFF &&
            static_cast<int>(runs.back().FirstID) + runs.back().Count == id) {
            ++runs.back().Count;
        } else {
            runs.push_back(TReadRun{id, 1});
        }
    }
    return runs;
}

void PutIOReadExData(TQmPacket& packet, const std::vector<TReadRun>& runs) {
    // Each run takes 4 bytes; runs past the packet's data capacity are dropped without notice.
    const int count = std::min<int>(static_cast<int>(runs.size()), TQmPacket::kMaxDataLen / 4);
    for (int i = 0; i < count; ++i) {
        packet.SetDataU16(4 * i, runs[static_cast<std::size_t>(i)].FirstID);
        packet.SetDataU16(4 * i + 2, runs[static_cast<std::size_t>(i)].Count);
    }
    packet.SetDataLen(static_cast<std::uint16_t>(4 * count));
}

std::optional<std::vector<TReadRun>> ParseIOReadExData(const TQmPacket& packet) {
    TPacketReader r(packet);
    // A length that is not a multiple of 4 is rejected before any run is read.
    if (r.Remaining() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<TReadRun> runs(static_cast<std::size_t>(r.Remaining() / 4));
    for (TReadRun& run : runs) {
        run.FirstID = r.U16();
        run.Count = r.U16();
    }
    return r.Ok() ? std::optional(std::move(runs)) : std::nullopt;
}

TReadExResult DecodeIOReadExAck(const TQmPacket& packet, const std::vector<int>& netTypes,
                                std::vector<TReadExValue>& values, int& errorCount, int& bitCount) {
    values.clear();
    errorCount = 0;
    bitCount = 0;
    // Layout: a u16 error count, a bitmap of 2 bytes per 16 values present only when the count is
    // nonzero, then the packed value stream.
    const std::size_t length = packet.DataLen();
    if (length < 2 || !packet.IsWellFormed()) {
        return TReadExResult::Malformed;
    }
    const std::size_t n = netTypes.size();
    errorCount = packet.DataU16(0);
    const std::size_t bitmapBytes = errorCount != 0 ? 2 * ((n + 15) / 16) : 0;
    std::size_t streamBits = 0;
    for (int type : netTypes) {
        streamBits += static_cast<std::size_t>(StreamWidth(type));
    }
    // Example: 20 values of 16 bits with 2 errors need 2 + 4 + 40 = 46 bytes.
    if (2 + bitmapBytes + (streamBits + 7) / 8 > length) {
        return TReadExResult::Malformed;
    }
    const std::uint8_t* bitmap = packet.Data() + 2;
    for (std::size_t i = 0; i < bitmapBytes; ++i) {
        bitCount += std::popcount(bitmap[i]);
    }
    // Padding bits in the bitmap count as well, so they must be clear for the counts to agree.
    if (bitCount != errorCount) {
        return TReadExResult::ErrorCountMismatch;
    }
    const std::uint8_t* stream = bitmap + bitmapBytes;
    values.resize(n);
    std::size_t position = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int type = netTypes[i];
        const int width = StreamWidth(type);
        // Bit i marks value i invalid; types without a decoding still consume 32 bits of stream.
        const bool invalid = bitmapBytes != 0 && ((bitmap[i / 8] >> (i % 8)) & 1u) != 0;
        TReadExValue& v = values[i];
        v.Valid = !invalid;
        v.Decoded = HasDecoding(type);
        if (v.Valid && v.Decoded) {
            v.Value = Interpret(type, TakeBits(stream, position, width));
        }
        position += static_cast<std::size_t>(width);
    }
    return TReadExResult::Ok;
}

bool PutIOReadExAckData(TQmPacket& packet, const std::vector<int>& netTypes,
                        const std::vector<TReadExValue>& values, std::optional<int> reportedErrors) {
    // Extra entries in the longer of the two lists are ignored.
    const std::size_t n = std::min(netTypes.size(), values.size());
    std::size_t streamBits = 0;
    int errors = 0;
    for (std::size_t i = 0; i < n; ++i) {
        streamBits += static_cast<std::size_t>(StreamWidth(netTypes[i]));
        errors += values[i].Valid ? 0 : 1;
    }
    // A reported count replaces the real one; with a count of 0 no bitmap is written and invalid
    // values show only as zero bits.
    const int written = reportedErrors.value_or(errors);
    const std::size_t bitmapBytes = written != 0 ? 2 * ((n + 15) / 16) : 0;
    const std::size_t length = 2 + bitmapBytes + (streamBits + 7) / 8;
    // On failure the packet is left untouched.
    if (length > static_cast<std::size_t>(TQmPacket::kMaxDataLen) || written < 0 || written > 0xFFFF) {
        return false;
    }
    std::memset(packet.Data(), 0, length);
    packet.SetDataU16(0, static_cast<std::uint16_t>(written));
    std::uint8_t* bitmap = packet.Data() + 2;
    std::uint8_t* stream = bitmap + bitmapBytes;
    std::size_t position = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int width = StreamWidth(netTypes[i]);
        if (!values[i].Valid && bitmapBytes != 0) {
            bitmap[i / 8] = static_cast<std::uint8_t>(bitmap[i / 8] | (1u << (i % 8)));
        }
        if (values[i].Valid) {
            PutBits(stream, position, width, Field(netTypes[i], values[i].Value));
        }
        position += static_cast<std::size_t>(width);
    }
    packet.SetDataLen(static_cast<std::uint16_t>(length));
    return true;
}
