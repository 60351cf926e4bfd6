// Feeds arbitrary line traffic to the serial link of a serial project, reply after reply. A reply
// taken must be one whole frame of the line with a correct frame check and a data length a packet
// holds; the link never reads past the packet buffer, asks for data beyond 1520 bytes, or reads
// more than one frame per reply; a damaged frame is paused on and purged, a silent or failing port
// purged; and after the traffic a correct frame is always taken.
// Input: records {u8 flags, u16 length, bytes}: bursts of bytes as they arrive on the line; flag
// bit 0: the port fails when the burst is due. A burst of length 0 is a silence on the line.

#include "platform/Clock.h"
#include "server/core/UnitComPrjGroup_Serial.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Burst {
    bool fails = false;
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
};

// The line: what the port reads, in bursts, and what the link did to it.
class MemoryLine final : public TSerialLine {
  public:
    explicit MemoryLine(std::deque<Burst>& bursts) : bursts_(bursts) {}

    bool Open(const TSerialSettings&) override { return true; }
    void Close() override {}
    // Drops what has arrived: the rest of the burst being read.
    void Purge() override {
        ++purges;
        if (!bursts_.empty() && bursts_.front().taken > 0) {
            bursts_.pop_front();
        }
    }
    bool Write(const std::uint8_t*, int) override { return true; }
    bool ReadExact(std::uint8_t* destination, int& length, int, int) override {
        Check(length >= 1 && destination >= bufferBegin && destination + length <= bufferEnd);
        const int want = length;
        int got = 0;
        length = 0;
        while (got < want && !bursts_.empty()) {
            Burst& burst = bursts_.front();
            if (burst.fails) {
                bursts_.pop_front();
                length = got;
                return false;
            }
            if (burst.bytes.empty()) {  // the line falls silent
                bursts_.pop_front();
                break;
            }
            const std::size_t n =
                std::min<std::size_t>(static_cast<std::size_t>(want - got), burst.bytes.size() - burst.taken);
            std::copy_n(burst.bytes.begin() + static_cast<std::ptrdiff_t>(burst.taken), n, destination + got);
            consumed.insert(consumed.end(), burst.bytes.begin() + static_cast<std::ptrdiff_t>(burst.taken),
                            burst.bytes.begin() + static_cast<std::ptrdiff_t>(burst.taken + n));
            burst.taken += n;
            got += static_cast<int>(n);
            if (burst.taken == burst.bytes.size()) {
                bursts_.pop_front();
            }
        }
        length = got;
        return got > 0;
    }

    const std::uint8_t* bufferBegin = nullptr;
    const std::uint8_t* bufferEnd = nullptr;
    std::vector<std::uint8_t> consumed;  // bytes read for the current reply
    int purges = 0;

  private:
    std::deque<Burst>& bursts_;
};

class NoWaits final : public TLinkWaits {
  public:
    bool Sleep(int ms) override {
        slept += ms;
        return true;
    }
    bool StopRequested() const override { return false; }
    int slept = 0;
};

std::deque<Burst> Bursts(const std::uint8_t* data, std::size_t size) {
    std::deque<Burst> bursts;
    std::size_t at = 0;
    while (at + 3 <= size) {
        Burst burst;
        burst.fails = (data[at] & 1) != 0;
        const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        at += 3;
        burst.bytes.assign(data + at, data + at + length);
        at += length;
        bursts.push_back(std::move(burst));
    }
    return bursts;
}

TQmPacket SampleFrame() {
    TQmPacket frame;
    frame.SetSessionID(3);
    frame.SetSeq(0x1234);
    frame.SetType(ptIOWriteACK);
    frame.SetDataLen(4);
    Check(SetTotalLength(frame));
    frame.SetRemoteID(FrameCheck(frame));
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::deque<Burst> bursts = Bursts(data, size);
    auto owned = std::make_unique<MemoryLine>(bursts);
    MemoryLine& line = *owned;
    NoWaits waits;
    const platform::FakeClock clock(1000);
    TVekSerialLink link(std::move(owned), TSerialLinkSettings{1, 9600, 1}, clock, waits);
    Check(link.Open());

    TQmPacket reply;
    line.bufferBegin = reply.Buf.data();
    line.bufferEnd = reply.Buf.data() + reply.Buf.size();
    // Each reply takes at least a byte or a burst off the line.
    std::size_t rounds = bursts.size();
    for (const Burst& burst : bursts) {
        rounds += burst.bytes.size();
    }
    for (std::size_t i = 0; !bursts.empty(); ++i) {
        Check(i < rounds);
        line.consumed.clear();
        const int purges = line.purges;
        const int slept = waits.slept;
        const TLinkReceive result = link.Receive(reply, clock.NowMs() + 200);
        const bool purged = line.purges > purges;
        Check(line.consumed.size() <= static_cast<std::size_t>(TQmPacket::kBufferSize));
        switch (result) {
            case TLinkReceive::Received:
                Check(reply.Length == TQmPacket::kHeaderSize + reply.DataLen());
                Check(reply.DataLen() <= TQmPacket::kMaxDataLen);
                Check(FrameCheck(reply) == reply.RemoteID());
                Check(line.consumed.size() == static_cast<std::size_t>(reply.Length));
                Check(std::equal(line.consumed.begin(), line.consumed.end(), reply.Buf.begin()));
                Check(!purged && waits.slept == slept);
                break;
            case TLinkReceive::Damaged:
                if (reply.Length > 0) {  // a whole frame with a wrong check
                    Check(reply.Length == TQmPacket::kHeaderSize + reply.DataLen());
                    Check(FrameCheck(reply) != reply.RemoteID());
                    Check(purged && waits.slept == slept + TVekSerialLink::kBadFramePauseMs);
                } else if (line.consumed.size() >= static_cast<std::size_t>(TQmPacket::kHeaderSize) &&
                           reply.DataLen() > TQmPacket::kMaxDataLen) {
                    Check(purged && line.consumed.size() == static_cast<std::size_t>(TQmPacket::kHeaderSize));
                } else {
                    Check(!purged);  // cut short
                }
                break;
            case TLinkReceive::NoReply:
                Check(reply.Length == 0 && purged);
                break;
        }
    }

    // After whatever came before, a silence and then a correct frame.
    bursts.clear();
    bursts.push_back(Burst{});
    const TQmPacket sample = SampleFrame();
    bursts.push_back(
        Burst{false, std::vector<std::uint8_t>(sample.Buf.begin(), sample.Buf.begin() + sample.Length)});
    Check(link.Receive(reply, clock.NowMs() + 200) == TLinkReceive::NoReply);
    Check(link.Receive(reply, clock.NowMs() + 200) == TLinkReceive::Received);
    Check(std::equal(sample.Buf.begin(), sample.Buf.begin() + sample.Length, reply.Buf.begin()) &&
          reply.Length == sample.Length);
    return 0;
}
