// Feeds arbitrary datagrams to projects whose IO servers stand in every state.
// Input: a sequence of records {u16 length, length bytes}; each record is one datagram, decoded as
// a bulk-read reply and delivered to every project, followed by a 100 ms periodic check.

#include "unit/link/LinkFakes.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using linktest::Data;
using linktest::Harness;

// Identifier written into the stage-3 ptQueryIOClientACK reply; nothing else in this fuzzer uses
// it.
constexpr std::uint32_t kRemote = 77;

// Harness::Reply wraps data as a reply of the given type to the packet that h.Last() returns. The
// result goes through the same OnReceive entry that the fuzzed datagrams use later.
void Feed(Harness& h, const QByteArray& data, std::uint16_t type) {
    h.prj->OnReceive(Harness::Reply(h.Last(), type, data));
}

// Projects at each step of the login, and with IO servers connecting, enumerating and exchanging.
std::vector<std::unique_ptr<Harness>> MakeProjects() {
    std::vector<std::unique_ptr<Harness>> all;
    // The stages build on each other: stage N gets every feed of the lower stages. For example,
    // stage 3 receives the challenge, the login OK and the query ack, and stage 0 has only the
    // started refresh.
    for (int stage = 0; stage < 6; ++stage) {
        auto h = std::make_unique<Harness>();
        h->prj->StartOperation(nmRefresh);
        if (stage >= 1) {
            Feed(*h, QByteArray(128, '\x3'), ptLoginChallenge);
        }
        if (stage >= 2) {
            Feed(*h, Data().u16(2).u16(500).u16(0).u16(10).zeros(8).bytes, ptLoginOK);
        }
        if (stage >= 3) {
            Feed(*h, Data().u16(0).u16(1).u16(1).u16(0).u32(kRemote).utf16("dev", 16).bytes,
                 ptQueryIOClientACK);
        }
        if (stage >= 4) {
            const QByteArray ack = Data()
                                       .u16(3)
                                       .u8(0)
                                       .u8(0)
                                       .u16(512)
                                       .u16(50)
                                       .u16(40)
                                       .u16(30)
                                       .u16(1)
                                       .u16(30)
                                       .text8(QByteArray(16, stage == 4 ? '\x1' : '\0'))
                                       .bytes;
            Feed(*h, ack, ptIOConnectACK);
        }
        // Only the last project has a read of items 1, 2, 3 and a write of two pairs outstanding
        // when fuzzing starts.
        if (stage == 5) {
            linktest::TestIOServer& io = h->prj->IO();
            io.SendRequest(io.BuildIORead({1, 2, 3}));
            io.StartWrite(io.BuildIOWrite({{1, 5}, {2, 6}}));
        }
        all.push_back(std::move(h));
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // argc and argv are static because QCoreApplication keeps references to them. The application
    // object is built once, on the first input, and then serves every later input.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    // Fresh projects for each input, so no state carries over from one run to the next.
    auto projects = MakeProjects();
    std::size_t at = 0;
    // A record needs its 2-byte length. A single trailing byte is ignored.
    while (at + 2 <= size) {
        // Little-endian length, clamped to kMaxReceived. For example, the bytes 0x10 0x02 give
        // 0x0210 = 528 before the clamp.
        const std::size_t length =
            std::min<std::size_t>(data[at] | (data[at + 1] << 8), TQmPacket::kMaxReceived);
        at += 2;
        TQmPacket packet;
        // A record whose declared length runs past the input is delivered with only the bytes that
        // remain.
        const std::size_t take = std::min(length, size - at);
        std::memcpy(packet.Buf.data(), data + at, take);
        packet.Length = static_cast<int>(take);
        at += take;
        std::vector<TReadExValue> values;
        int errors = 0;
        int bits = 0;
        // The decoded values, error count and bit count are never examined; only the decoding
        // itself is exercised.
        DecodeIOReadExAck(packet, {1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 3, 3, 3, 3, 3, 3, 3}, values, errors, bits);
        for (auto& h : projects) {
            h->prj->OnReceive(packet);
            // After each datagram every project's fake clock moves 100 ms and its timeouts are
            // checked, so timers expire partway through the fuzzed traffic.
            h->clock.Advance(100);
            h->prj->CheckTimeouts();
        }
    }
    return 0;
}
