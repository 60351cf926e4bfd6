// Decodes arbitrary bytes as a bulk-read reply for a list of network types taken from the input.
// An accepted reply must give one value per type, as many bitmap bits as its error count, values
// inside the range of their type, the same result whatever lies in the buffer past the received
// bytes, and values that the device side encodes into a reply decoding to the same values.
// Input: one byte k, k type bytes (low nibble mod 10 the network type 0 to 9, high nibble + 1 the
// number of variables of that type), then the received packet, header and data.

#include "link/dmNetClient.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

std::vector<int> NetTypes(std::span<const std::uint8_t> descriptors) {
    std::vector<int> types;
    for (const std::uint8_t d : descriptors) {
        types.insert(types.end(), static_cast<std::size_t>((d >> 4) + 1), (d & 0x0F) % 10);
    }
    return types;
}

// The received bytes in a packet buffer whose unused rest holds `filler`.
TQmPacket Received(std::span<const std::uint8_t> bytes, std::uint8_t filler) {
    TQmPacket packet;
    packet.Buf.fill(filler);
    const std::size_t take = std::min<std::size_t>(bytes.size(), TQmPacket::kBufferSize);
    std::copy_n(bytes.begin(), take, packet.Buf.begin());
    packet.Length = static_cast<std::int32_t>(take);
    return packet;
}

struct TDecoded {
    TReadExResult Result = TReadExResult::Malformed;
    std::vector<TReadExValue> Values;
    int Errors = 0;
    int Bits = 0;
};

// Decodes into outputs that hold leftovers of an earlier reply, as a caller's reused vector does.
TDecoded Decode(const TQmPacket& packet, const std::vector<int>& types) {
    TDecoded d;
    d.Values.assign(3, TReadExValue{true, true, 42.0});
    d.Errors = -1;
    d.Bits = -1;
    d.Result = DecodeIOReadExAck(packet, types, d.Values, d.Errors, d.Bits);
    return d;
}

bool SameNumber(double a, double b) {
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool SameValue(const TReadExValue& a, const TReadExValue& b) {
    return a.Valid == b.Valid && a.Decoded == b.Decoded &&
           (!a.Valid || !a.Decoded || SameNumber(a.Value, b.Value));
}

bool SameValues(const std::vector<TReadExValue>& a, const std::vector<TReadExValue>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameValue);
}

bool Whole(double v, double lowest, double highest) {
    return v == std::trunc(v) && v >= lowest && v <= highest;
}

bool InRange(int netType, double v) {
    switch (netType) {
        case 1:
            return v == 0.0 || v == 1.0;
        case 2:
            return Whole(v, -128, 127);
        case 3:
            return Whole(v, -32768, 32767);
        case 4:
        case 7:
            return Whole(v, -2147483648.0, 2147483647.0);
        case 5:
            return Whole(v, 0, 255);
        case 6:
            return Whole(v, 0, 65535);
        default:  // 8: any single, NaN and infinities included
            return std::isnan(v) || static_cast<double>(static_cast<float>(v)) == v;
    }
}

std::size_t CheckAccepted(const TDecoded& d, const std::vector<int>& types) {
    Check(d.Values.size() == types.size());
    Check(d.Errors >= 0 && d.Errors <= 0xFFFF && d.Bits == d.Errors);
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const TReadExValue& v = d.Values[i];
        Check(v.Decoded == (types[i] >= 1 && types[i] <= 8));
        if (!v.Valid) {
            ++invalid;
        } else if (v.Decoded) {
            Check(InRange(types[i], v.Value));
        }
    }
    // Bits of the bitmap's last word past the last entry count as errors but mark no value.
    Check(invalid <= static_cast<std::size_t>(d.Errors));
    return invalid;
}

// The device side's encoding of the decoded values decodes to the same values.
void CheckReencoded(const TDecoded& d, const std::vector<int>& types, std::size_t invalid) {
    TQmPacket reply;
    reply.SetType(ptIOReadExACK);
    Check(PutIOReadExAckData(reply, types, d.Values));
    reply.Length = TQmPacket::kHeaderSize + reply.DataLen();
    const TDecoded again = Decode(reply, types);
    Check(again.Result == TReadExResult::Ok);
    Check(static_cast<std::size_t>(again.Errors) == invalid);
    Check(SameValues(again.Values, d.Values));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t k = std::min<std::size_t>(data[0], size - 1);
    const std::vector<int> types = NetTypes({data + 1, k});
    const std::span<const std::uint8_t> bytes(data + 1 + k, size - 1 - k);

    const TDecoded d = Decode(Received(bytes, 0x00), types);
    const TDecoded filled = Decode(Received(bytes, 0xFF), types);
    Check(d.Result == filled.Result && d.Errors == filled.Errors && d.Bits == filled.Bits &&
          SameValues(d.Values, filled.Values));

    switch (d.Result) {
        case TReadExResult::Ok:
            CheckReencoded(d, types, CheckAccepted(d, types));
            break;
        case TReadExResult::ErrorCountMismatch:
            Check(d.Values.empty() && d.Bits != d.Errors);
            break;
        case TReadExResult::Malformed:
            Check(d.Values.empty());
            break;
    }
    return 0;
}
