// Feeds arbitrary line traffic to the simulator's serial frame reassembly. Every frame handed out
// must be whole and carry a correct frame check, no byte may be lost or counted twice (frames,
// discarded bytes and pending bytes add up to what was fed), the pending rest stays shorter than a
// packet buffer, and after a silence a correct frame is always found again.
// Input: records {u8 pause before the bytes in units of 4 ms, u16 length, length bytes}.

#include "link/dmNetClient.h"
#include "tools/vek-devsim/DevSimDirect.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

using devsim::TSerialFrameReader;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void CheckFrame(const TQmPacket& frame) {
    Check(frame.IsWellFormed());
    Check(frame.Length == TQmPacket::kHeaderSize + frame.DataLen());
    Check(frame.RemoteID() == FrameCheck(frame));
}

// Takes every whole frame; returns the bytes they held.
std::size_t Drain(TSerialFrameReader& reader) {
    std::size_t taken = 0;
    while (const std::optional<TQmPacket> frame = reader.Next()) {
        CheckFrame(*frame);
        taken += static_cast<std::size_t>(frame->Length);
    }
    Check(reader.Pending() < static_cast<std::size_t>(TQmPacket::kBufferSize));
    return taken;
}

// A bulk read request as a serial client sends it.
TQmPacket SampleFrame() {
    TQmPacket frame;
    frame.SetSessionID(1);
    frame.SetSeq(0x1234);
    frame.SetType(ptIOReadEx);
    PutIOReadExData(frame, PackReadRuns({0, 1, 2, 7, 8}));
    Check(SetTotalLength(frame));
    frame.SetRemoteID(FrameCheck(frame));
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TSerialFrameReader reader;
    std::int64_t now = 1000;
    std::size_t fed = 0;
    std::size_t framed = 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        now += 4 * static_cast<std::int64_t>(data[at]);
        const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        at += 3;
        reader.Feed(data + at, length, now);
        at += length;
        fed += length;
        Check(reader.Pending() <= static_cast<std::size_t>(2 * TQmPacket::kBufferSize));
        framed += Drain(reader);
        Check(framed + reader.GarbageBytes() + reader.Pending() == fed);
    }

    const TQmPacket sample = SampleFrame();
    reader.Feed(sample.Buf.data(), static_cast<std::size_t>(sample.Length),
                now + TSerialFrameReader::kStaleMs + 1);
    const std::optional<TQmPacket> found = reader.Next();
    Check(found.has_value() && found->Length == sample.Length &&
          std::equal(sample.Buf.begin(), sample.Buf.begin() + sample.Length, found->Buf.begin()));
    Check(reader.Pending() == 0 && !reader.Next().has_value());
    return 0;
}
