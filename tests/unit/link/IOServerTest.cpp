/*
 * Drives a project's IO server through the fake link harness, from login to dictionary fetch,
 * reads, writes, retries and refusals. ConnectIO answers the project's login and client-query
 * packets until its single IO server sends IOConnect. Each test then feeds replies built by
 * Harness::Reply from a sent packet into OnReceive. It advances the fake clock and calls
 * CheckTimeouts to trigger retransmissions. Results are checked through the server's state, its
 * pending queue and the counters the test server records.
 */
#include "LinkFakes.h"

#include <gtest/gtest.h>

using linktest::Data;
using linktest::Harness;
using linktest::TestIOServer;

namespace {

// The remote ID that the client page announces. IOConnect must be addressed to it.
constexpr std::uint32_t kRemote = 77;

// Logs h.prj in (mode, priority) and lets it find one IO client, which sends IOConnect.
TestIOServer& ConnectIO(Harness& h, int mode = nmRefresh, int priority = 2) {
    // Each reply answers h.Last(), the packet the project sent most recently, so the replies must
    // follow the order in which the project sends its requests.
    h.prj->StartOperation(mode);
    h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, QByteArray(128, '\x1')));
    h.prj->OnReceive(
        Harness::Reply(h.Last(), ptLoginOK, Data().u16(priority).u16(500).u16(0).u16(0).zeros(8).bytes));
    // The page starts at 0, has a total of 1 and holds one entry: remote ID 77 named "dev", padded
    // to 16 UTF-16 units.
    h.prj->OnReceive(Harness::Reply(h.Last(), ptQueryIOClientACK,
                                    Data().u16(0).u16(1).u16(1).u16(0).u32(kRemote).utf16("dev", 16).bytes));
    return h.prj->IO();
}

// The digest's first Checksum.size() bytes become the checksum, so the digest must be at least
// that long.
QByteArray ConnectAck(int window, int first, int last, int count,
                      const QByteArray& digest = QByteArray(16, '\0')) {
    TIOConnectAck ack;
    ack.Params = TIOSessionParams{window, 0, 512, 50, 40, count, first, last};
    std::copy_n(digest.begin(), ack.Checksum.size(), ack.Checksum.begin());
    return linktest::DataOf([&](TQmPacket& p) { PutIOConnectAck(p, ack); });
}

// Every entry gets 3 in its second field and network type 8, whatever the caller passes.
QByteArray EnumPage(int position,
                    const std::vector<std::tuple<int, int, QString>>& entries) {  // id, flags, name
    TIOEnumVarAck ack{static_cast<std::uint16_t>(position), {}};
    for (const auto& [id, flags, name] : entries) {
        ack.Entries.push_back({static_cast<std::uint16_t>(id), 3, static_cast<std::uint8_t>(flags), 8, name});
    }
    return linktest::DataOf([&](TQmPacket& p) { PutIOEnumVarAck(p, ack); });
}

// Answers every pending IOEnumVar of a device whose IDs run from `first`, until none is pending.
void AnswerAllPages(Harness& h, TestIOServer& io, int first, int last) {
    while (!io.Pending.empty()) {
        const TQmPacket req = io.Pending.front().Packet;
        const int from = req.DataU16(0);
        std::vector<std::tuple<int, int, QString>> entries;
        for (int id = from; id < from + 9 && id <= last; ++id) {
            entries.emplace_back(id, 0x01, QString("v%1").arg(id));
        }
        h.prj->OnReceive(Harness::Reply(req, ptIOEnumVarACK, EnumPage(from - first, entries)));
    }
}

}  // namespace

// The client name fills 16 units from byte 16. At most 15 characters are copied and the rest are
// zeros.
TEST(IOServer, ConnectPacketCarriesPriorityAndClientName) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    EXPECT_EQ(h.prj->NetState, nsRunning);
    EXPECT_EQ(io.IOState, isConnecting);
    const TQmPacket& p = h.Last();
    EXPECT_EQ(p.Type(), ptIOConnect);
    EXPECT_EQ(p.RemoteID(), kRemote);
    EXPECT_EQ(p.DataLen(), 48);
    EXPECT_EQ(p.DataU16(0), 2);
    const QString name = h.prj->ClientName();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(p.DataU16(16 + 2 * i), i < name.size() && i < 15 ? name[i].unicode() : 0) << i;
    }
    EXPECT_EQ(io.PendingCount(), 1);
}

// IDs 0 to 100 give 101 variables and 12 pages of 9, the last holding only id 99 and 100. No more
// than the window of 3 requests is ever pending.
TEST(IOServer, DictionaryIsFetchedInPagesWithinTheWindow) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    const QByteArray digest = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
    h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(3, 0, 100, 101, digest)));
    EXPECT_EQ(io.IOState, isEnumVars);
    EXPECT_EQ(io.PagesTotal, 12);
    EXPECT_EQ(io.Window, 3);
    EXPECT_EQ(io.PendingCount(), 3);
    EXPECT_EQ(io.Vars.size(), 101u);
    std::vector<int> starts;
    while (!io.Pending.empty()) {
        EXPECT_LE(io.PendingCount(), 3);
        const TQmPacket req = io.Pending.front().Packet;
        starts.push_back(req.DataU16(0));
        EXPECT_EQ(req.DataU16(2), 9);
        std::vector<std::tuple<int, int, QString>> entries;
        for (int id = req.DataU16(0); id < req.DataU16(0) + 9 && id <= 100; ++id) {
            entries.emplace_back(id, 0x01, QStringLiteral("变量%1").arg(id));
        }
        h.prj->OnReceive(Harness::Reply(req, ptIOEnumVarACK, EnumPage(req.DataU16(0), entries)));
    }
    EXPECT_EQ(starts, (std::vector<int>{0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99}));
    EXPECT_EQ(io.dictReady, 1);
    // The stored checksum is the digest written as uppercase hexadecimal.
    EXPECT_EQ(io.StrMD5, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(io.Vars[100].ID, 100);
    EXPECT_EQ(io.Vars[100].Name, QStringLiteral("变量100"));
    EXPECT_EQ(io.Vars[100].NetType, 8);
}

// A stored checksum equal to the device's skips the fetch unless ForceDictReload is set. A
// different checksum starts a fetch in refresh mode, while in server mode it reports neVarConfig
// and fetches nothing.
TEST(IOServer, UnchangedChecksumSkipsTheFetchUnlessForced) {
    struct Case {
        QString stored;
        QByteArray digest;
        bool force;
        int mode;
        bool fetches;
        TNetErrorIndex error;
    };
    const QByteArray digest = QByteArray::fromHex("0102030405060708090A0B0C0D0E0F10");
    const Case cases[] = {
        {"", QByteArray(16, '\0'), false, nmRefresh, false, neNone},
        {"0102030405060708090A0B0C0D0E0F10", digest, false, nmRefresh, false, neNone},
        {"0102030405060708090A0B0C0D0E0F10", digest, true, nmRefresh, true, neNone},
        {"", digest, false, nmRefresh, true, neNone},
        {"", digest, false, nmServer, false, neVarConfig},
    };
    for (const Case& c : cases) {
        Harness h;
        h.prj->IOServers.push_back(h.prj->NewIOServer());
        h.prj->IO().StrMD5 = c.stored;
        h.prj->ClientPri = 2;  // unchanged at login: the stored checksum survives
        TestIOServer& io = ConnectIO(h, c.mode);
        h.cfg.Context.ForceDictReload = c.force;
        h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(8, 1, 20, 20, c.digest)));
        EXPECT_EQ(io.IOState == isEnumVars, c.fetches) << c.stored.toStdString() << c.force << c.mode;
        EXPECT_EQ(io.dictReady, !c.fetches && c.error == neNone ? 1 : 0);
        EXPECT_EQ(io.IOError, c.error);
        // IDs 1 to 20 need three pages of 9. The window of 8 lets all three go out at once.
        EXPECT_EQ(io.PendingCount(), c.fetches ? 3 : 0);
    }
}

// The flags and priority decide RW and Hide. 0x02 is writable and shown, while 0x01 is read-only
// and shown. 0x81 is hidden at priority 1 but not at 2, and 0x00 and 0xC2 are hidden.
TEST(IOServer, AccessFlagsSetRwAndHide) {
    struct Case {
        int flags;
        int priority;
        int rw;
        bool hide;
    };
    const Case cases[] = {{0x00, 2, 1, true},  {0x02, 2, 1, false}, {0x01, 2, 0, false},
                          {0x81, 2, 0, false}, {0x81, 1, 0, true},  {0xC2, 2, 1, true}};
    for (const Case& c : cases) {
        Harness h;
        TestIOServer& io = ConnectIO(h, nmRefresh, c.priority);
        h.prj->OnReceive(
            Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(8, 5, 5, 1, QByteArray(16, '\x9'))));
        h.prj->OnReceive(
            Harness::Reply(io.Pending.front().Packet, ptIOEnumVarACK, EnumPage(0, {{5, c.flags, "x"}})));
        ASSERT_EQ(io.Vars.size(), 1u);
        EXPECT_EQ(io.Vars[0].RW, c.rw) << std::hex << c.flags;
        EXPECT_EQ(io.Vars[0].Hide, c.hide) << std::hex << c.flags << " pri " << c.priority;
    }
}

// The login reports priority 2, while 1 was stored. The stored checksum is cleared, so the next
// connect fetches the dictionary.
TEST(IOServer, ChangedPriorityClearsTheStoredChecksum) {
    Harness h;
    h.prj->IOServers.push_back(h.prj->NewIOServer());
    h.prj->IO().StrMD5 = "ABCD";
    h.prj->ClientPri = 1;
    ConnectIO(h, nmRefresh, 2);
    EXPECT_TRUE(h.prj->IO().StrMD5.isEmpty());
}

// The wait is twice a clamped net delay. A delay of 500 waits 2000 and a delay of 5000 waits 6000,
// while a floor of 2500 raises 1500 to a 5000 wait. Nothing is resent at exactly the wait, and the
// resend comes 1 ms later.
TEST(IOServer, RetransmissionWaitsForTwiceTheClampedDelay) {
    const struct {
        int netDelay;
        int floor;
        int wait;
    } cases[] = {{500, 500, 2000}, {5000, 500, 6000}, {1500, 2500, 5000}};
    for (const auto& c : cases) {
        Harness h;
        TestIOServer& io = ConnectIO(h);
        io.NetDelay = c.netDelay;
        h.prj->LoginDelayFloor = c.floor;
        const std::size_t sent = h.sent.size();
        h.clock.Advance(c.wait);
        h.prj->CheckTimeouts();
        EXPECT_EQ(h.sent.size(), sent) << c.netDelay;
        h.clock.Advance(1);
        h.prj->CheckTimeouts();
        EXPECT_EQ(h.sent.size(), sent + 1) << c.netDelay;
        EXPECT_EQ(io.Pending.front().SendCount, 2);
    }
}

// Three time-outs of 2001 ms each resend the request, bringing SendCount to 4. The fourth time-out
// drops it, sets neComm and counts one error.
TEST(IOServer, RequestFailsAtItsFourthTimeOut) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    for (int i = 0; i < 3; ++i) {
        h.clock.Advance(2001);
        h.prj->CheckTimeouts();
    }
    EXPECT_EQ(io.Pending.front().SendCount, 4);
    EXPECT_EQ(io.errors, 0);
    h.clock.Advance(2001);
    h.prj->CheckTimeouts();
    EXPECT_EQ(io.IOError, neComm);
    EXPECT_EQ(io.errors, 1);
    EXPECT_TRUE(io.Pending.empty());
}

// Every round's reply answers a request sent twice. NetDelay stays at 1000 for four rounds and
// grows to 1500 only on the fifth.
TEST(IOServer, FifthRetriedReplyGrowsNetDelay) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(8, 1, 2, 2)));  // unchanged: ready
    io.NetDelay = 1000;
    for (int round = 1; round <= 5; ++round) {
        TQmPacket& read = io.BuildIORead({1, 2});
        io.SendRequest(read);
        h.clock.Advance(2001);
        h.prj->CheckTimeouts();  // retransmitted once
        h.prj->OnReceive(Harness::Reply(io.Pending.front().Packet, ptIOReadACK, Data().u16(0).u16(0).bytes));
        EXPECT_EQ(io.NetDelay, round < 5 ? 1000 : 1500) << round;
    }
    EXPECT_EQ(io.readReplies.size(), 5u);
}

// A reply to a request already sent four times raises NetDelay: 1800 to 2300, 2000 to 4000, and
// 6000 and 10000 both to 10000.
TEST(IOServer, RepeatedRetriesGrowNetDelayWithCap) {
    const int cases[][2] = {{1800, 2300}, {2000, 4000}, {6000, 10000}, {10000, 10000}};
    for (const auto& c : cases) {
        Harness h;
        TestIOServer& io = ConnectIO(h);
        h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(8, 1, 2, 2)));
        io.NetDelay = c[0];
        io.SendRequest(io.BuildIORead({1}));
        io.Pending.front().SendCount = 4;  // sent four times already
        h.prj->OnReceive(Harness::Reply(io.Pending.front().Packet, ptIOReadACK, Data().u16(0).u16(0).bytes));
        EXPECT_EQ(io.NetDelay, c[1]) << c[0];
    }
}

// Twenty values take 2 + 6 × 20 = 122 bytes. With NetDelay 1500, the write is resent after 3001
// ms.
TEST(IOServer, WriteSlotAckDelayAndTimeouts) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(8, 1, 2, 2)));
    io.NetDelay = 1500;
    std::vector<TIOValue> values;
    for (int i = 0; i < 20; ++i) {
        values.push_back(TIOValue{static_cast<std::uint16_t>(i + 1), static_cast<std::uint32_t>(i)});
    }
    io.StartWrite(io.BuildIOWrite(values));
    ASSERT_TRUE(io.IsInWrite());
    EXPECT_EQ(h.Last().DataLen(), 2 + 6 * 20);
    const TQmPacket write = h.Last();
    h.clock.Advance(3001);
    h.prj->CheckTimeouts();
    EXPECT_EQ(io.WriteSendCount, 2);

    // A device-delay reply resets the send count to 1 and sets WriteWait, which stretches the next
    // time-out.
    h.prj->OnReceive(Harness::Reply(write, ptDevDelay));
    EXPECT_EQ(io.WriteSendCount, 1);
    EXPECT_TRUE(io.WriteWait);
    // Time-out now min(2 x 1500 + min(20 x 200, 2000), 6000) = 5000.
    const std::size_t sent = h.sent.size();
    h.clock.Advance(5000);
    h.prj->CheckTimeouts();
    EXPECT_EQ(h.sent.size(), sent);
    h.clock.Advance(1);
    h.prj->CheckTimeouts();
    EXPECT_EQ(h.sent.size(), sent + 1);

    h.prj->OnReceive(Harness::Reply(write, ptIOWriteACK));
    EXPECT_FALSE(io.IsInWrite());
    EXPECT_EQ(io.writeAcks, 1);
}

// A reply ends a request only when both its Seq and its type match that request. A crossed pair
// changes nothing, and the correctly paired replies then end both.
TEST(IOServer, OnlyAWriteAcknowledgementOfTheWriteEndsIt) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(8, 1, 2, 2)));
    io.StartWrite(io.BuildIOWrite({TIOValue{1, 5}}));
    const TQmPacket write = h.Last();
    std::vector<std::uint16_t> ids{1, 2};
    io.SendRequest(io.BuildIORead(ids));
    const TQmPacket read = h.Last();

    // A write acknowledgement that carries the read's Seq, a read reply with the write's.
    h.prj->OnReceive(Harness::Reply(read, ptIOWriteACK));
    h.prj->OnReceive(Harness::Reply(write, ptIOReadACK, Data().u16(0).u16(0).bytes));
    EXPECT_TRUE(io.IsInWrite());
    EXPECT_EQ(io.writeAcks, 0);
    EXPECT_EQ(io.PendingCount(), 1);
    EXPECT_TRUE(io.readReplies.empty());

    h.prj->OnReceive(Harness::Reply(read, ptIOReadACK, Data().u16(0).u16(0).bytes));
    h.prj->OnReceive(Harness::Reply(write, ptIOWriteACK));
    EXPECT_FALSE(io.IsInWrite());
    EXPECT_EQ(io.writeAcks, 1);
    EXPECT_EQ(io.readReplies.size(), 1u);
    EXPECT_EQ(io.PendingCount(), 0);
}

// A read reply with an unknown Seq is dropped and the connect stays pending. A write overflow is
// only counted, and DevNAK fails the IO server with neComm and clears its queue. NetNAK sets the
// project's NetError instead.
TEST(IOServer, RefusalsAndUnmatchedReplies) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    const TQmPacket connect = h.Last();
    TQmPacket late = Harness::Reply(connect, ptIOReadACK, Data().u16(0).u16(0).bytes);
    late.SetSeq(connect.Seq() + 1000);
    h.prj->OnReceive(late);
    EXPECT_EQ(io.readReplies.size(), 0u);
    EXPECT_EQ(io.PendingCount(), 1);

    h.prj->OnReceive(Harness::Reply(connect, ptIOWriteOverflow, QByteArray(48, '\0')));
    EXPECT_EQ(io.overflows, 1);
    h.prj->OnReceive(Harness::Reply(connect, ptDevNAK));
    EXPECT_EQ(io.IOError, neComm);
    EXPECT_TRUE(io.Pending.empty());
    h.prj->OnReceive(Harness::Reply(connect, ptNetNAK));
    EXPECT_EQ(h.prj->NetError, neComm);
}

// A reply that fails to parse counts as one bad packet and leaves the pending requests and the IO
// state as they were.
TEST(IOServer, MalformedRepliesKeepTheRequestPending) {
    struct Case {
        const char* what;
        QByteArray connectAck;
        std::uint16_t type;
        QByteArray data;
    };
    Data overflow;
    overflow.u16(0).u16(1).u16(5).u8(3).u8(1).u8(8).u8(0).u16(40).utf16("x", 2);
    const Case cases[] = {
        {"short connect reply", {}, ptIOConnectACK, QByteArray(20, '\0')},
        {"enum entry past the data", ConnectAck(8, 5, 5, 1, QByteArray(16, '\x9')), ptIOEnumVarACK,
         overflow.bytes},
        {"read counts past the data", ConnectAck(8, 1, 2, 2), ptIOReadACK, Data().u16(3).u16(0).u16(1).bytes},
    };
    for (const Case& c : cases) {
        Harness h;
        TestIOServer& io = ConnectIO(h);
        if (!c.connectAck.isEmpty()) {
            h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, c.connectAck));
        }
        if (c.type == ptIOReadACK) {
            io.SendRequest(io.BuildIORead({1, 2}));
        }
        const int pending = io.PendingCount();
        const TIOState state = io.IOState;
        h.prj->OnReceive(Harness::Reply(io.Pending.front().Packet, c.type, c.data));
        EXPECT_EQ(io.PendingCount(), pending) << c.what;
        EXPECT_EQ(io.IOState, state) << c.what;
        EXPECT_EQ(io.Stats.BadPackets, 1u) << c.what;
        EXPECT_TRUE(io.readReplies.empty()) << c.what;
    }
}

// A window of 0 is raised to 1, so the nine IDs 1 to 9 are still fetched and the dictionary
// completes.
TEST(IOServer, EmptyIORangeAndZeroWindowStillFinish) {
    Harness h;
    TestIOServer& io = ConnectIO(h);
    h.prj->OnReceive(Harness::Reply(h.Last(), ptIOConnectACK, ConnectAck(0, 1, 9, 9, QByteArray(16, '\x5'))));
    EXPECT_EQ(io.Window, 1);
    AnswerAllPages(h, io, 1, 9);
    EXPECT_EQ(io.dictReady, 1);
    EXPECT_EQ(io.Vars[8].Name, "v9");
}
