// The two links of serial and LAN projects on their own: the serial link on a pseudo-terminal and the
// LAN link against a loopback UDP peer.

#include "platform/Clock.h"
#include "platform/Registry.h"
#include "server/core/UnitComPrjGroup_Lan.h"
#include "server/core/UnitComPrjGroup_Serial.h"
#include "server/core/UnitComPrjGroup_Worker.h"
#include "unit/link/LinkFakes.h"
#include "unit/link/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

namespace {

// The first Length bytes of the buffer, which is how packets are compared in these tests.
QByteArray Bytes(const TQmPacket& p) {
    return QByteArray(reinterpret_cast<const char*>(p.Buf.data()), p.Length);
}

// A reply with `dataLen` bytes of data.
TQmPacket ReplyPacket(int dataLen) {
    // Length is the header size plus the data length: the 16 and 22 below show a 16-byte header,
    // so 6 data bytes give 22.
    TQmPacket reply;
    reply.SetSessionID(7);
    reply.SetSeq(0x1234);
    reply.SetType(ptIOWriteACK);
    reply.SetDataLen(static_cast<std::uint16_t>(dataLen));
    for (int i = 0; i < dataLen; ++i) {
        // Data bytes run 1, 2, 3, ..., so a shifted or cut copy compares unequal.
        reply.Data()[i] = static_cast<std::uint8_t>(i + 1);
    }
    reply.Length = TQmPacket::kHeaderSize + dataLen;
    return reply;
}

// A serial frame: the frame check in the RemoteID field, optionally spoiled.
QByteArray Frame(TQmPacket packet, bool goodCheck = true) {
    // The packet is taken by value, so the caller's packet keeps its RemoteID; the XOR with 0x5A5A
    // spoils only the check.
    packet.SetRemoteID(static_cast<std::uint32_t>(FrameCheck(packet) ^ (goodCheck ? 0 : 0x5A5A)));
    return Bytes(packet);
}

// A header that claims dataLen bytes, followed by `carried` of them.
QByteArray ClaimedFrame(int dataLen, int carried) {
    TQmPacket header = ReplyPacket(0);
    header.SetDataLen(static_cast<std::uint16_t>(dataLen));
    // DataLen is changed after the header is built, so the frame claims a length that differs from
    // the bytes that follow.
    return Bytes(header) + QByteArray(carried, '\x5A');
}

// The device end of a pseudo-terminal that COMn maps to.
class PtyDevice {
  public:
    explicit PtyDevice(int comNumber) {
        char name[128] = {};
        // openpty fills name with the path of the terminal's other end, and the registry entry
        // below maps COMn to it, so a link for that COM number opens this terminal.
        EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        platform::Registry reg(platform::RegRoot::LocalMachine);
        EXPECT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\SerialPorts"), true));
        EXPECT_TRUE(reg.WriteString(QStringLiteral("COM%1").arg(comNumber), QString::fromLatin1(name)));
    }
    ~PtyDevice() {
        ::close(master_);
        ::close(slave_);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    void Put(const QByteArray& bytes) const {
        // The write must take all the bytes in one call.
        EXPECT_EQ(::write(master_, bytes.constData(), static_cast<std::size_t>(bytes.size())), bytes.size());
    }
    // What the link has written, once `count` bytes are there or nothing more comes.
    QByteArray Take(int count) const {
        QByteArray taken;
        pollfd readable{master_, POLLIN, 0};
        // Each wait lasts at most 2 s, so Take ends once count bytes are in or the line stays
        // quiet that long; one read can bring more than count.
        while (taken.size() < count && ::poll(&readable, 1, 2000) == 1) {
            char buffer[2048];
            const ssize_t n = ::read(master_, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            taken.append(buffer, n);
        }
        return taken;
    }

  private:
    int master_ = -1;
    int slave_ = -1;  // kept open so that the line never hangs up
};

constexpr int kCom = 24;

}  // namespace

// ---- serial link --------------------------------------------------------------------------------------

TEST(SerialDeviceLink, FramesCarryTheirCheckAndTheSlaveAddress) {
    PtyDevice device(kCom);
    TWorkerSignal waits;
    TVekSerialLink link(std::make_unique<TQmSerialLine>(), TSerialLinkSettings{kCom, 115200, 7},
                        platform::SystemClock(), waits);
    ASSERT_TRUE(link.Open());
    // Equals ten bit times per byte at 115200 baud: 10 / 115200 s ≈ 0.0868 ms.
    EXPECT_NEAR(link.MsPerByte(), 0.0868, 1e-4);
    TQmPacket request = ReplyPacket(6);
    request.SetType(ptIOWrite);
    // Kept so that the last check can show Send left the request untouched.
    const TQmPacket unchanged = request;
    ASSERT_TRUE(link.Send(request));
    TQmPacket frame;
    const QByteArray line = device.Take(request.Length);
    // The frame on the line is exactly as long as the request, because the check goes into the
    // RemoteID field rather than being appended.
    ASSERT_EQ(line.size(), request.Length);
    std::copy(line.begin(), line.end(), frame.Buf.begin());
    frame.Length = static_cast<int>(line.size());
    // RemoteID holds FrameCheck computed over the frame as sent, while SessionID passes through
    // unchanged.
    EXPECT_EQ(frame.RemoteID(), FrameCheck(frame));
    EXPECT_EQ(frame.SessionID(), 7u);
    EXPECT_EQ(Bytes(request), Bytes(unchanged)) << "the request itself is left as it was";
}

TEST(SerialDeviceLink, AReplyIsCheckedBeforeItIsTaken) {
    const QByteArray good = Frame(ReplyPacket(6));
    const struct {
        const char* name;
        QByteArray line;
        TLinkReceive result;
        int length;  // of the packet received (counted as traffic)
    } cases[] = {
        {"whole frame", good, TLinkReceive::Received, 22},
        {"frame without data", Frame(ReplyPacket(0)), TLinkReceive::Received, 16},
        // The pause and the purge also drop the good frame behind it.
        {"wrong frame check", Frame(ReplyPacket(6), false) + good, TLinkReceive::Damaged, 22},
        // Nothing of the claimed data is read, even when it all arrives: the purge drops it.
        {"data length beyond a packet",
         ClaimedFrame(TQmPacket::kMaxDataLen + 1, TQmPacket::kMaxDataLen + 1) + good, TLinkReceive::Damaged,
         0},
        {"data length of a full packet, cut short", ClaimedFrame(TQmPacket::kMaxDataLen, 40),
         TLinkReceive::Damaged, 0},
        {"data cut short", ClaimedFrame(10, 4), TLinkReceive::Damaged, 0},
        {"header cut short", good.left(10), TLinkReceive::Damaged, 0},
        {"silent line", QByteArray(), TLinkReceive::NoReply, 0},
    };
    // One terminal and one link serve all cases in turn, which is why each case ends by checking
    // that the line is empty.
    PtyDevice device(kCom);
    TWorkerSignal waits;
    const platform::Clock& clock = platform::SystemClock();
    TVekSerialLink link(std::make_unique<TQmSerialLine>(), TSerialLinkSettings{kCom, 115200, 7}, clock,
                        waits);
    ASSERT_TRUE(link.Open());
    for (const auto& c : cases) {
        device.Put(c.line);
        TQmPacket reply;
        // Each reply is awaited for at most 200 ms.
        EXPECT_EQ(link.Receive(reply, clock.NowMs() + 200), c.result) << c.name;
        // Damaged replies leave Length at 0, except the wrong-check case, where the whole 22-byte
        // frame was read before the check failed.
        EXPECT_EQ(reply.Length, c.length) << c.name;
        if (c.result == TLinkReceive::Received) {
            EXPECT_EQ(Bytes(reply), c.line) << c.name;
        }
        // Nothing is left on the line for the next reply.
        EXPECT_EQ(link.Receive(reply, clock.NowMs() + 200), TLinkReceive::NoReply) << c.name;
    }
}

TEST(SerialDeviceLink, APortThatDoesNotExistDoesNotOpen) {
    // COM 0 and 40000 are tried alongside a number whose registry entry names a missing device;
    // none of the three opens.
    constexpr int kMissing = 26;
    platform::Registry reg(platform::RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\SerialPorts"), true));
    ASSERT_TRUE(reg.WriteString(QStringLiteral("COM%1").arg(kMissing), QStringLiteral("/nonexistent/tty")));
    TWorkerSignal waits;
    for (const int com : {0, 40000, kMissing}) {
        TVekSerialLink link(std::make_unique<TQmSerialLine>(), TSerialLinkSettings{com, 9600, 1},
                            platform::SystemClock(), waits);
        EXPECT_FALSE(link.Open()) << com;
    }
}

// ---- LAN link ---------------------------------------------------------------------------------------------

TEST(LanDeviceLink, RequestsCarryTheSessionAndRepliesAreAwaitedUntilTheDeadline) {
    const TQmPacket good = ReplyPacket(6);
    QByteArray lying = Bytes(ReplyPacket(10));
    lying[14] = 40;  // DataLen 40, 10 bytes carried
    const struct {
        const char* name;
        int delayMs;  // of the peer's datagram after the request
        QByteArray datagram;
        int waitMs;  // from sending to the deadline
        TLinkReceive result;
        int length;
    } cases[] = {
        {"reply", 0, Bytes(good), 500, TLinkReceive::Received, 22},
        {"header that claims more than arrived", 0, lying, 500, TLinkReceive::Damaged, 26},
        {"empty datagram", 0, QByteArray(), 500, TLinkReceive::NoReply, 0},
        // A write request waits through six receive time-outs, other requests through one.
        {"late reply within the wait of a write", 1200, Bytes(good), 3000, TLinkReceive::Received, 22},
        {"late reply after the wait of a read", 1200, Bytes(good), 500, TLinkReceive::NoReply, 0},
    };
    const platform::Clock& clock = platform::SystemClock();
    for (const auto& c : cases) {
        // Each case has its own peer, stop signal and link, so a late datagram from one case
        // cannot reach the next.
        linktest::LoopbackPeer peer;
        TWorkerSignal waits;
        linktest::RecordingNotices notices;
        // The link gets the peer's loopback address and port, and the session ID that it writes
        // into every request.
        TVekLanLink link(QStringLiteral("127.0.0.1:%1").arg(peer.Port()), 0xC0FFEE, clock, waits, notices);
        ASSERT_TRUE(link.Open()) << c.name;
        TQmPacket request = ReplyPacket(4);
        // The RemoteID set here is not what goes out: on the wire it reads 0.
        request.SetRemoteID(99);
        ASSERT_TRUE(link.Send(request)) << c.name;
        std::uint16_t from = 0;
        const auto sent = peer.Receive(&from);
        ASSERT_TRUE(sent.has_value()) << c.name;
        TQmPacket onWire;
        std::copy(sent->begin(), sent->end(), onWire.Buf.begin());
        // The session ID on the wire is the link's, not the 7 that ReplyPacket set.
        EXPECT_EQ(onWire.SessionID(), 0xC0FFEEu) << c.name;
        EXPECT_EQ(onWire.RemoteID(), 0u) << c.name;

        // The deadline counts from just after the send, so waitMs is the whole wait a case allows;
        // the two late cases differ only in this value.
        const std::int64_t sentAt = clock.NowMs();
        std::thread answer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
            peer.SendTo(from, c.datagram);
        });
        TQmPacket reply;
        // Receive blocks on this thread while the answer thread sends after delayMs.
        const TLinkReceive result = link.Receive(reply, sentAt + c.waitMs);
        answer.join();
        EXPECT_EQ(result, c.result) << c.name;
        // The damaged datagram still reports its 26 received bytes: the 16-byte header plus the 10
        // carried.
        EXPECT_EQ(reply.Length, c.length) << c.name;
        // No outcome here, including the damaged or missing reply, raises a notice box.
        EXPECT_TRUE(notices.Boxes().isEmpty()) << c.name;
    }
}

TEST(LanDeviceLink, AStopEndsTheWaitForAReply) {
    linktest::LoopbackPeer peer;
    TWorkerSignal waits;
    linktest::RecordingNotices notices;
    const platform::Clock& clock = platform::SystemClock();
    TVekLanLink link(QStringLiteral("127.0.0.1:%1").arg(peer.Port()), 1, clock, waits, notices);
    ASSERT_TRUE(link.Open());
    // With a stop already requested and no datagram sent, Receive reports NoReply and leaves the
    // reply empty.
    waits.RequestStop();
    TQmPacket reply;
    EXPECT_EQ(link.Receive(reply, clock.NowMs() + 3000), TLinkReceive::NoReply);
    EXPECT_EQ(reply.Length, 0);
}
