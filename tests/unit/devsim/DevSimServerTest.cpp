/*
 * Tests TSimServer by passing it one packet at a time through Handle(role, packet, peer). The
 * result's out list holds the replies with their destination peers, and its malformed flag marks
 * input that was dropped. The fixture builds five devices with distinct traits on a fake clock and
 * sets the data server address before any test runs. Helpers drive the login: Challenge sends a
 * login request, and Answer writes LinkConstants::LoginAnswer over the challenge bytes. A test
 * therefore reaches ptLoginOK, ptLoginRedirect, or a ptNetNakEx refusal carrying a 2-byte code.
 * Later tests check paging, management commands, relaying to devices, silence, probes and
 * malformed input, and read back what the server recorded through the Take* calls.
 */
#include "link/LinkConstants.h"
#include "tools/vek-devsim/DevSimServer.h"
#include "unit/devsim/DevSimTestPackets.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace devsim;
using namespace devsimtest;

// These are the serials of the five devices Plant builds: plain, redirected, transparent, 40 IO
// clients, and linked on lan.
const QString kPlain = QStringLiteral("10000000008");
const QString kRedirected = QStringLiteral("10000000026");
const QString kTransparent = QStringLiteral("10000000035");
const QString kMany = QStringLiteral("10000000017");
const QString kOnLan = QStringLiteral("10000000044");
// Both peers share an address and port and differ only in role. One helper therefore checks that a
// reply goes back to the server role the request came in on.
const TSimPeer kClient{0x7F000001, 40000, TServerRole::Login};
const TSimPeer kClientAtData{0x7F000001, 40000, TServerRole::Data};

// The IO clients get ids 101 upward and two-digit names. With 40 clients, for example, the ids run
// 101..140 and the names IO01..IO40. Only the first IO client gets variables: Temp (id 1, FLOAT
// 21.5) and Count (id 2, INT 3).
TSimDeviceConfig Device(const QString& serial, std::array<QString, 3> passwords, int ioClients = 1) {
    TSimDeviceConfig d;
    d.serial = serial;
    d.passwords = std::move(passwords);
    for (int i = 0; i < ioClients; ++i) {
        TSimIOClientConfig io;
        io.id = static_cast<std::uint32_t>(101 + i);
        io.name = QStringLiteral("IO%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        if (i == 0) {
            io.variables.push_back(Var(1, QStringLiteral("Temp"), kTypeFloat, FloatRaw(21.5f)));
            io.variables.push_back(Var(2, QStringLiteral("Count"), kTypeInt, 3));
        }
        d.ioClients.push_back(io);
    }
    return d;
}

// Login replies are expected to carry a delay floor of 300 and the value 25 for a refresh of 2500.
// The password settings lock after 3 wrong answers for 60000 ms. The kMany device has only its
// middle password, so an empty level can be tested.
TSimPlant Plant() {
    TSimPlant plant;
    plant.servers.delayFloorMs = 300;
    plant.servers.refreshIntervalMs = 2500;
    plant.servers.passLockAfter = 3;
    plant.servers.passLockMs = 60000;
    plant.devices.push_back(
        Device(kPlain, {QStringLiteral("low"), QStringLiteral("mid"), QStringLiteral("high")}));
    TSimDeviceConfig redirected = Device(kRedirected, {QStringLiteral("redir"), QString(), QString()});
    redirected.redirect = true;
    plant.devices.push_back(redirected);
    TSimDeviceConfig transparent = Device(kTransparent, {QStringLiteral("t"), QString(), QString()});
    transparent.transparent = true;
    plant.devices.push_back(transparent);
    plant.devices.push_back(Device(kMany, {QString(), QStringLiteral("many"), QString()}, 40));
    TSimDeviceConfig onLan = Device(kOnLan, {QStringLiteral("lan"), QString(), QString()});
    onLan.link = TSimLink::Lan;
    plant.devices.push_back(onLan);
    return plant;
}

class DevSimServerTest : public ::testing::Test {
  protected:
    // The data server address set here is the text that redirect replies are expected to carry.
    DevSimServerTest() : server_(Plant(), clock_, 99) {
        server_.SetDataServer(QStringLiteral("127.0.0.1"), 41235);
    }

    // This expects exactly one reply, not malformed and addressed to the given peer. On an empty
    // result it returns a default packet, so the test records failures instead of indexing out of
    // range.
    TQmPacket One(const TServerResult& result, const TSimPeer& to = kClient) {
        EXPECT_FALSE(result.malformed);
        EXPECT_EQ(result.out.size(), 1u);
        if (result.out.empty()) {
            return {};
        }
        EXPECT_EQ(result.out[0].to, to);
        return result.out[0].packet;
    }

    // The default login flags are 0x0001. The management test logs in with 0x8001 instead.
    TQmPacket Challenge(const QString& serial, std::uint16_t flags = 0x0001) {
        return One(server_.Handle(TServerRole::Login, LoginReq(serial, flags), kClient));
    }

    // Copying the challenge keeps its session ID and first 96 data bytes. The computed answer is
    // written from offset 96 and the 16 bytes from 112 are cleared, replacing the server's
    // challenge bytes. The fixed seq is checked later to be echoed in the reply.
    TQmPacket Answer(const TQmPacket& challenge, const QString& password, std::uint32_t seq = 0x10001002) {
        TQmPacket answer = challenge;
        answer.SetType(ptLoginAnswer);
        answer.SetSeq(seq);
        const auto bytes = LinkConstants::LoginAnswer(challenge.Data() + 96, password);
        std::copy(bytes.begin(), bytes.end(), answer.Data() + 96);
        std::memset(answer.Data() + 112, 0, 16);
        return One(server_.Handle(TServerRole::Login, answer, kClient));
    }

    // A logged-in session number.
    std::uint32_t Login(const QString& serial, const QString& password, std::uint16_t flags = 0x0001) {
        // Accepting either OK or redirect lets one helper log in to both plain and redirected
        // devices.
        const TQmPacket reply = Answer(Challenge(serial, flags), password);
        EXPECT_TRUE(reply.Type() == ptLoginOK || reply.Type() == ptLoginRedirect) << reply.Type();
        return reply.SessionID();
    }

    static void ExpectRefusal(const TQmPacket& reply, std::uint16_t code) {
        EXPECT_EQ(reply.Type(), ptNetNakEx);
        EXPECT_EQ(reply.DataLen(), 2);
        EXPECT_EQ(reply.DataU16(0), code);
    }

    // clock_ is declared before server_, so it is constructed first. This matters because server_
    // receives it in the initializer list. The fake clock moves only when a test advances it,
    // which makes lock expiry exact.
    platform::FakeClock clock_{1000};
    TSimServer server_;
};

// The challenge echoes the request's seq and its first 96 data bytes, fills 128 bytes, and counts
// as an open session at once. A second challenge must get a new session ID and different bytes
// from offset 96.
TEST_F(DevSimServerTest, ChallengeEchoesTheRequestAndOpensASession) {
    const TQmPacket request = LoginReq(kPlain);
    const TQmPacket c = One(server_.Handle(TServerRole::Login, request, kClient));
    EXPECT_EQ(c.Type(), ptLoginChallenge);
    EXPECT_EQ(c.DataLen(), 128);
    EXPECT_EQ(c.Seq(), request.Seq());
    EXPECT_NE(c.SessionID(), 0u);
    EXPECT_EQ(std::memcmp(c.Data(), request.Data(), 96), 0);
    EXPECT_EQ(server_.SessionCount(), 1u);
    const TQmPacket second = Challenge(kPlain);
    EXPECT_NE(second.SessionID(), c.SessionID());
    EXPECT_NE(std::memcmp(second.Data() + 96, c.Data() + 96, 32), 0) << "challenges must differ";
}

// The three configured passwords give priorities 0, 1 and 2 at word 0 of the 16-byte OK reply.
// Word 2 is 300 and word 6 is 25, and the other words checked are 0. A wrong or empty password is
// refused with code 3. The answer's seq is echoed in every case.
TEST_F(DevSimServerTest, PasswordLevelsDecideThePriority) {
    struct TCase {
        QString password;
        int priority;  // -1: refused with code 3
    };
    for (const TCase& c :
         {TCase{"low", 0}, TCase{"mid", 1}, TCase{"high", 2}, TCase{"wrong", -1}, TCase{"", -1}}) {
        SCOPED_TRACE(c.password.toStdString());
        const TQmPacket challenge = Challenge(kPlain);
        const TQmPacket reply = Answer(challenge, c.password);
        EXPECT_EQ(reply.Seq(), 0x10001002u);
        if (c.priority < 0) {
            ExpectRefusal(reply, 3);
            continue;
        }
        EXPECT_EQ(reply.Type(), ptLoginOK);
        EXPECT_EQ(reply.DataLen(), 16);
        EXPECT_EQ(reply.SessionID(), challenge.SessionID());
        EXPECT_EQ(reply.DataU16(0), c.priority);
        EXPECT_EQ(reply.DataU16(2), 300);
        EXPECT_EQ(reply.DataU16(4), 0);
        EXPECT_EQ(reply.DataU16(6), 25);
        EXPECT_EQ(reply.DataU16(8), 0);
        EXPECT_EQ(reply.DataU16(10), 0);
    }
    // An empty configured level never matches, not even the empty password.
    ExpectRefusal(Answer(Challenge(kMany), QString()), 3);
}

// An unknown serial and the lan device both get code 1, and the transparent device gets 10. A
// query on a session that was never opened gets 8 on either server. Zeroing the data word at 96 of
// a login request gets 16, and a login request sent to the data server gets 5.
TEST_F(DevSimServerTest, LoginRefusals) {
    ExpectRefusal(Challenge(QStringLiteral("12345678903")), 1);
    ExpectRefusal(Challenge(kTransparent), 10);
    ExpectRefusal(Challenge(kOnLan), 1);  // reached on its own link, unknown to the login server
    TQmPacket query = Packet(ptQueryIOClient, 0x1234, 0, 5, 4);
    query.SetDataU16(2, 16);
    ExpectRefusal(One(server_.Handle(TServerRole::Login, query, kClient)), 8);
    ExpectRefusal(One(server_.Handle(TServerRole::Data, query, kClientAtData), kClientAtData), 8);
    TQmPacket noMagic = LoginReq(kPlain);
    noMagic.SetDataU16(96, 0);
    ExpectRefusal(One(server_.Handle(TServerRole::Login, noMagic, kClient)), 16);
    ExpectRefusal(One(server_.Handle(TServerRole::Data, LoginReq(kPlain), kClientAtData), kClientAtData), 5);
    // A device told to refuse logins is refused as a transparent one, until told otherwise.
    server_.Device(kPlain)->SetRefusingLogins(true);
    ExpectRefusal(Challenge(kPlain), 10);
    EXPECT_EQ(server_.SessionCount(), 0u);
    server_.Device(kPlain)->SetRefusingLogins(false);
    EXPECT_EQ(Challenge(kPlain).Type(), ptLoginChallenge);
}

// With a limit of 3, the third wrong answer already gets 18. After that even the right password
// gets 18 until 60000 ms pass. The redirected device still logs in meanwhile, so the lock is per
// device.
TEST_F(DevSimServerTest, WrongAnswersLockThePasswordForAWhile) {
    ExpectRefusal(Answer(Challenge(kPlain), QStringLiteral("x")), 3);
    ExpectRefusal(Answer(Challenge(kPlain), QStringLiteral("y")), 3);
    ExpectRefusal(Answer(Challenge(kPlain), QStringLiteral("z")), 18);
    ExpectRefusal(Answer(Challenge(kPlain), QStringLiteral("high")), 18);
    EXPECT_EQ(Answer(Challenge(kRedirected), QStringLiteral("redir")).Type(), ptLoginRedirect)
        << "per device";
    clock_.Advance(60000);
    EXPECT_EQ(Answer(Challenge(kPlain), QStringLiteral("high")).Type(), ptLoginOK);
}

// Resending the same answer to one challenge is refused with 3 each time and is not counted again.
// Five repeats exceed the lock limit of 3, yet a fresh correct login still succeeds.
TEST_F(DevSimServerTest, RepeatedAnswerGetsTheSameReplyWithoutCountingAgain) {
    const TQmPacket challenge = Challenge(kPlain);
    for (int i = 0; i < 5; ++i) {
        ExpectRefusal(Answer(challenge, QStringLiteral("bad")), 3);
    }
    const TQmPacket ok = Answer(Challenge(kPlain), QStringLiteral("mid"));
    EXPECT_EQ(ok.Type(), ptLoginOK);
}

// The redirect reply keeps the 16-byte layout of OK, then has a zero byte at 16 and the
// NUL-terminated "host:port" text. With the 15-character address that gives a DataLen of 17 + 15 +
// 1 = 33.
TEST_F(DevSimServerTest, RedirectNamesTheDataServer) {
    const TQmPacket reply = Answer(Challenge(kRedirected), QStringLiteral("redir"));
    ASSERT_EQ(reply.Type(), ptLoginRedirect);
    const QByteArray text("127.0.0.1:41235");
    EXPECT_EQ(reply.DataLen(), 17 + text.size() + 1);
    EXPECT_EQ(reply.DataU16(0), 0);
    EXPECT_EQ(reply.DataU16(2), 300);
    EXPECT_EQ(reply.DataU16(6), 25);
    EXPECT_EQ(reply.Data()[16], 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(reply.Data() + 17)), text);
}

// One reply holds at most 16 of the 40 IO clients, and pages work the same on both servers. Start
// 32 gets the last 8, and start 40 gets none. Each reply has an 8-byte head with start, count and
// total 40, then 36-byte entries with the id at +0 and the name at +4. For example, start 16 entry
// 0 is id 117 named IO17.
TEST_F(DevSimServerTest, IOClientsArePagedOnBothServers) {
    const std::uint32_t session = Login(kMany, QStringLiteral("many"));
    struct TCase {
        std::uint16_t start, count, n;
        TServerRole role;
    };
    for (const TCase& c : {TCase{0, 16, 16, TServerRole::Login}, TCase{16, 16, 16, TServerRole::Data},
                           TCase{32, 16, 8, TServerRole::Data}, TCase{0, 3, 3, TServerRole::Login},
                           TCase{0, 40, 16, TServerRole::Login}, TCase{40, 16, 0, TServerRole::Login}}) {
        SCOPED_TRACE(c.start);
        TQmPacket query = Packet(ptQueryIOClient, session, 0, 100u + c.start + c.count, 4);
        query.SetDataU16(0, c.start);
        query.SetDataU16(2, c.count);
        const TSimPeer from = c.role == TServerRole::Login ? kClient : kClientAtData;
        const TQmPacket r = One(server_.Handle(c.role, query, from), from);
        EXPECT_EQ(r.Type(), ptQueryIOClientACK);
        EXPECT_EQ(r.SessionID(), session);
        EXPECT_EQ(r.DataU16(0), c.start);
        ASSERT_EQ(r.DataU16(2), c.n);
        EXPECT_EQ(r.DataU16(4), 40);
        EXPECT_EQ(r.DataLen(), 8 + 36 * c.n);
        for (int i = 0; i < c.n; ++i) {
            EXPECT_EQ(r.DataU32(8 + 36 * i), 101u + c.start + i);
            EXPECT_EQ(TextAt(r, 12 + 36 * i, 16),
                      QStringLiteral("IO%1").arg(c.start + i + 1, 2, 10, QLatin1Char('0')));
        }
    }
}

// The text is sized as two bytes per QString unit plus two, then XORed with the management key. A
// session logged in with flags 0x0001 is refused with 5 and nothing is recorded. A 0x8001 login
// gets an empty ACK that echoes the seq. A retransmitted command is ACKed again, but
// TakeManageCommands returns it only once.
TEST_F(DevSimServerTest, ManagementCommandsNeedAManagementLogin) {
    const QString text = QStringLiteral("SetPass:1:新密码");
    auto command = [&](std::uint32_t session) {
        const int dataLen = 2 * static_cast<int>(text.size()) + 2;
        TQmPacket p = Packet(ptManageCmd, session, 0, 0x10002000, dataLen);
        PutText(p, 0, text);
        LinkConstants::XorManageData(p.Data(), dataLen, LinkConstants::ManageKeyStart());
        return p;
    };
    const std::uint32_t plain = Login(kPlain, QStringLiteral("high"));
    ExpectRefusal(One(server_.Handle(TServerRole::Login, command(plain), kClient)), 5);
    EXPECT_TRUE(server_.TakeManageCommands().empty());

    const std::uint32_t manage = Login(kPlain, QStringLiteral("high"), 0x8001);
    const TQmPacket ack = One(server_.Handle(TServerRole::Login, command(manage), kClient));
    EXPECT_EQ(ack.Type(), ptManageCmdACK);
    EXPECT_EQ(ack.DataLen(), 0);
    EXPECT_EQ(ack.Seq(), 0x10002000u);
    // A retransmission is answered again but recorded once.
    EXPECT_EQ(One(server_.Handle(TServerRole::Login, command(manage), kClient)).Type(), ptManageCmdACK);
    const std::vector<TManageRecord> records = server_.TakeManageCommands();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].serial, kPlain);
    EXPECT_EQ(records[0].text, text);
}

// A read relayed to IO client 101 comes back as ptIOReadACK with the session, remote ID and seq
// kept. Remote ID 999 is refused with 14 and the ID is echoed. A redirected device's session is
// refused with 5 on the login server but connects on the data server. A session that is only
// challenged gets 8.
TEST_F(DevSimServerTest, DevicePacketsAreRelayedWithRemoteIdAndSeq) {
    const std::uint32_t plain = Login(kPlain, QStringLiteral("low"));
    TQmPacket read = Read(101, {1, 2, 3}, 0x10003000);
    read.SetSessionID(plain);
    const TQmPacket r = One(server_.Handle(TServerRole::Login, read, kClient));
    EXPECT_EQ(r.Type(), ptIOReadACK);
    EXPECT_EQ(r.SessionID(), plain);
    EXPECT_EQ(r.RemoteID(), 101u);
    EXPECT_EQ(r.Seq(), 0x10003000u);
    EXPECT_EQ(r.DataU16(0), 2);
    EXPECT_EQ(r.DataU16(2), 1);

    read.SetRemoteID(999);
    const TQmPacket unknown = One(server_.Handle(TServerRole::Login, read, kClient));
    ExpectRefusal(unknown, 14);
    EXPECT_EQ(unknown.RemoteID(), 999u);

    const std::uint32_t redirected = Login(kRedirected, QStringLiteral("redir"));
    TQmPacket connect = Packet(ptIOConnect, redirected, 101, 0x10003001, 48);
    ExpectRefusal(One(server_.Handle(TServerRole::Login, connect, kClient)), 5);
    const TQmPacket ack = One(server_.Handle(TServerRole::Data, connect, kClientAtData), kClientAtData);
    EXPECT_EQ(ack.Type(), ptIOConnectACK);
    EXPECT_EQ(ack.SessionID(), redirected);
    EXPECT_EQ(ack.RemoteID(), 101u);

    // A session that has not answered its challenge reaches no device.
    TQmPacket early = Packet(ptIOConnect, Challenge(kPlain).SessionID(), 101, 1, 48);
    ExpectRefusal(One(server_.Handle(TServerRole::Login, early, kClient)), 8);
}

// This covers one device reached through each server. While silent, a device still logs in and
// answers IO client queries because the server lists them. Connect, write and read get no reply
// but are not malformed, no write is taken, and Count keeps its value 3. Clearing the silent flag
// restores replies.
TEST_F(DevSimServerTest, ASilentDeviceIsLoggedInAndListedButAnswersNoDeviceRequest) {
    const struct {
        QString serial, password;
        TServerRole role;
        TSimPeer peer;
    } cases[] = {{kPlain, QStringLiteral("low"), TServerRole::Login, kClient},
                 {kRedirected, QStringLiteral("redir"), TServerRole::Data, kClientAtData}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial.toStdString());
        TSimDevice& device = *server_.Device(c.serial);
        device.SetSilent(true);
        const std::uint32_t session = Login(c.serial, c.password);
        TQmPacket query = Packet(ptQueryIOClient, session, 0, 5, 4);
        query.SetDataU16(2, 16);
        EXPECT_EQ(One(server_.Handle(c.role, query, c.peer), c.peer).Type(), ptQueryIOClientACK);

        TQmPacket write = Write(101, {{2, 77}}, 0x10004000);
        write.SetSessionID(session);
        TQmPacket read = Read(101, {2}, 0x10004001);
        read.SetSessionID(session);
        for (const TQmPacket& request : {Packet(ptIOConnect, session, 101, 0x10003FFF, 48), write, read}) {
            const TServerResult result = server_.Handle(c.role, request, c.peer);
            EXPECT_FALSE(result.malformed);
            EXPECT_TRUE(result.out.empty()) << request.Type();
        }
        EXPECT_TRUE(server_.TakeWrites().empty()) << "a silent device takes no write";
        EXPECT_EQ(device.Variable(101, 2)->raw, 3u);
        // An unknown IO client is still refused by the server, which knows the device's list.
        read.SetRemoteID(999);
        ExpectRefusal(One(server_.Handle(c.role, read, c.peer), c.peer), 14);

        device.SetSilent(false);
        read.SetRemoteID(101);
        EXPECT_EQ(One(server_.Handle(c.role, read, c.peer), c.peer).Type(), ptIOReadACK);
    }
}

// A ptNetNAK on a session gets no reply and removes the session, so a later query on it is refused
// with 8.
TEST_F(DevSimServerTest, NetNakEndsTheSession) {
    const std::uint32_t session = Login(kPlain, QStringLiteral("low"));
    const TServerResult leave =
        server_.Handle(TServerRole::Login, Packet(ptNetNAK, session, 0, 77, 0), kClient);
    EXPECT_TRUE(leave.out.empty());
    EXPECT_EQ(server_.SessionCount(), 0u);
    TQmPacket query = Packet(ptQueryIOClient, session, 0, 78, 4);
    ExpectRefusal(One(server_.Handle(TServerRole::Login, query, kClient)), 8);
}

// Probe returns nothing until the device has a peer. After a query on the data server, the probe
// goes to that peer with the session, DataLen 36 and Length 52. Turning it into an empty ptNetACK
// gets no reply, and the ack is recorded with the device's serial and the probe's seq.
TEST_F(DevSimServerTest, ProbesGoToTheLastPeerAndTheirAcksAreRecorded) {
    EXPECT_TRUE(server_.Probe(kRedirected).empty());
    const std::uint32_t session = Login(kRedirected, QStringLiteral("redir"));
    TQmPacket query = Packet(ptQueryIOClient, session, 0, 5, 4);
    query.SetDataU16(2, 16);
    One(server_.Handle(TServerRole::Data, query, kClientAtData), kClientAtData);
    const std::vector<TSimOutput> probes = server_.Probe(kRedirected);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].to, kClientAtData);
    const TQmPacket& probe = probes[0].packet;
    EXPECT_EQ(probe.Type(), ptServerProbe);
    EXPECT_EQ(probe.DataLen(), 36);
    EXPECT_EQ(probe.Length, 52);
    EXPECT_EQ(probe.SessionID(), session);
    TQmPacket ack = probe;
    ack.SetType(ptNetACK);
    ack.SetDataLen(0);
    SetTotalLength(ack);
    EXPECT_TRUE(server_.Handle(TServerRole::Data, ack, kClientAtData).out.empty());
    const std::vector<TProbeAck> acks = server_.TakeProbeAcks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].serial, kRedirected);
    EXPECT_EQ(acks[0].seq, probe.Seq());
}

// Each packet here is cut below what its type needs. The cases are a Length of 15, a login request
// of 99 bytes, an answer of 111, a query of 3, a management command of odd length 5, and a read of
// 1. Each must be flagged malformed and get no reply. The unknown type 0x9000 is not malformed but
// is refused with 5.
TEST_F(DevSimServerTest, MalformedPacketsAreCountedAndDropped) {
    const std::uint32_t session = Login(kPlain, QStringLiteral("low"));
    TQmPacket cut = LoginReq(kPlain);
    cut.Length = 15;
    TQmPacket shortLogin = LoginReq(kPlain);
    shortLogin.SetDataLen(99);
    SetTotalLength(shortLogin);
    TQmPacket shortAnswer = Packet(ptLoginAnswer, session, 0, 1, 111);
    TQmPacket shortQuery = Packet(ptQueryIOClient, session, 0, 2, 3);
    TQmPacket oddManage = Packet(ptManageCmd, session, 0, 3, 5);
    TQmPacket shortRead = Packet(ptIORead, session, 101, 4, 1);
    for (const TQmPacket& p : {cut, shortLogin, shortAnswer, shortQuery, oddManage, shortRead}) {
        SCOPED_TRACE(p.Type());
        const TServerResult result = server_.Handle(TServerRole::Login, p, kClient);
        EXPECT_TRUE(result.malformed);
        EXPECT_TRUE(result.out.empty());
    }
    ExpectRefusal(One(server_.Handle(TServerRole::Login, Packet(0x9000, session, 0, 9, 0), kClient)), 5);
}

}  // namespace
