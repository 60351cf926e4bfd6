/*
 * Drives a TestProject through the client side of the link protocol by feeding it replies built
 * from the request it last sent. The login steps are request, challenge, answer and acceptance or
 * redirect, followed by the paged IO client query. The tests also check the outcome of each mode,
 * and name lookups that only complete on a later CheckTimeouts. They further cover retries and
 * round-trip adaptation of NetDelay, sequence wrap, probes, refusals mapped to error indices with
 * a hold, and malformed or unexpected packets that must leave the state and the tracked request
 * alone.
 */
#include "LinkFakes.h"
#include "link/LinkConstants.h"

#include <gtest/gtest.h>

#include <cstring>

using linktest::Data;
using linktest::Harness;

namespace {

// Reads up to units UTF-16 code units from the data, starting at byte offset and stopping at the
// first zero unit.
QString Utf16Field(const TQmPacket& p, int offset, int units) {
    QString s;
    for (int i = 0; i < units && p.DataU16(offset + 2 * i) != 0; ++i) {
        s.append(QChar(p.DataU16(offset + 2 * i)));
    }
    return s;
}

// Challenge bytes run 0x40, 0x41 and so on. The 96 zero bytes come first, because the answer test
// reads the challenge from data offset 96.
QByteArray Challenge() {
    TLoginChallenge challenge{};
    for (std::size_t i = 0; i < challenge.size(); ++i) {
        challenge[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    return linktest::DataOf([&](TQmPacket& p) {
        TPacketWriter(p).Zeros(96);
        PutLoginChallenge(p, challenge);
    });
}

// refresh100 is in units of 100 ms: 25 gives Server_RefreshDelayMS 2500. A floor below 500 is
// raised to 500.
QByteArray LoginOk(int priority, int floor, int refresh100) {
    return linktest::DataOf([&](TQmPacket& p) {
        PutLoginAccepted(p,
                         TLoginAccepted{static_cast<std::uint16_t>(priority),
                                        static_cast<std::uint16_t>(floor),
                                        static_cast<std::uint16_t>(refresh100),
                                        {}},
                         false);
    });
}

// Entry IDs are 100 plus the index, and names are "io" plus the index. For example, start 32 with
// count 8 gives IDs 132 to 139, and total is the size of the whole list.
QByteArray IOClientPage(int start, int count, int total) {
    TIOClientPage page{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(total), {}};
    for (int i = 0; i < count; ++i) {
        page.Entries.push_back({static_cast<std::uint32_t>(100 + start + i), QString("io%1").arg(start + i)});
    }
    return linktest::DataOf([&](TQmPacket& p) { PutIOClientPage(p, page); });
}

// Runs the login of h.prj in `mode` up to the sent IO client query.
void LogIn(Harness& h, int mode = nmRefresh, const QByteArray& ok = LoginOk(2, 700, 10)) {
    // After the three steps in refresh mode, the last packet sent is the IO client query.
    h.prj->StartOperation(mode);
    h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
    h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginOK, ok));
}

}  // namespace

TEST(NetClient, LoginRequestAnswerAndAcceptance) {
    Harness h;
    h.prj->StartOperation(nmRefresh);
    EXPECT_EQ(h.prj->NetState, nsConnecting);
    // The address has no port, so the default 7250 is used.
    EXPECT_EQ(h.opened, QStringList{"login.test:7250"});
    const TQmPacket req = h.Last();
    EXPECT_EQ(req.Type(), ptLoginReq);
    EXPECT_EQ(req.DataLen(), 128);
    // 144 is the 16-byte header plus 128 bytes of data.
    EXPECT_EQ(req.Length, 144);
    EXPECT_EQ(req.Seq(), TOpcBaseNetClient::kSeqStart + 1);
    EXPECT_EQ(Utf16Field(req, 0, 32), "12345678903");
    // The name occupies 32 units (bytes 0 to 63) and the field at 64 begins "$OM_". Two u16 values
    // follow at 96 and 98; manage mode sets the one at 98 to 0x8001.
    EXPECT_TRUE(Utf16Field(req, 64, 16).startsWith("$OM_"));
    EXPECT_EQ(req.DataU16(96), 0xA55A);
    EXPECT_EQ(req.DataU16(98), 0x0001);

    // A LoginOK before the challenge is ignored.
    h.prj->OnReceive(Harness::Reply(req, ptLoginOK, LoginOk(1, 100, 5)));
    EXPECT_EQ(h.prj->NetState, nsConnecting);

    TQmPacket challenge = Harness::Reply(req, ptLoginChallenge, Challenge(), 0x1234);
    h.prj->OnReceive(challenge);
    EXPECT_EQ(h.prj->NetState, nsLoginSent);
    // The session number from the challenge's header is adopted and echoed in every later packet.
    EXPECT_EQ(h.prj->SessionNo, 0x1234u);
    const TQmPacket answer = h.Last();
    EXPECT_EQ(answer.Type(), ptLoginAnswer);
    EXPECT_EQ(answer.Seq(), req.Seq());
    EXPECT_EQ(answer.SessionID(), 0x1234u);
    // The expected answer is computed from the challenge bytes at 96 and the password. It fills
    // bytes 96 to 111, and the rest of the data must stay zero.
    const auto expected = LinkConstants::LoginAnswer(challenge.Data() + 96, "secret");
    EXPECT_EQ(std::memcmp(answer.Data() + 96, expected.data(), 16), 0);
    for (int i = 112; i < 128; ++i) {
        EXPECT_EQ(answer.Data()[i], 0) << i;
    }

    h.prj->OnReceive(challenge);  // a challenge after the answer is ignored
    // Only the request and the answer were ever sent.
    EXPECT_EQ(h.sent.size(), 2u);

    h.prj->OnReceive(Harness::Reply(answer, ptLoginOK, LoginOk(1, 100, 25), 0x1234));
    EXPECT_EQ(h.prj->ClientPri, 1);
    // A floor of 100 is below the minimum of 500, so NetDelay becomes 500, and the refresh of 25
    // becomes 2500 ms.
    EXPECT_EQ(h.prj->NetDelay, 500);  // the floor of 100 is raised to 500
    EXPECT_EQ(h.prj->Server_RefreshDelayMS, 2500);
    EXPECT_EQ(h.prj->NetState, nsFindDevice);
    EXPECT_EQ(h.Last().Type(), ptQueryIOClient);
    // The query asks for 16 entries per page, which matches the paging checked below.
    EXPECT_EQ(h.Last().DataU16(2), 16);
    EXPECT_TRUE(h.log.contains("已成功登录,服务器:login.test:7250"));
    EXPECT_TRUE(h.log.contains("网络状态改变: 开始登录 -> 登录成功"));
}

TEST(NetClient, ModesAfterLogin) {
    {
        Harness h;
        LogIn(h, nmLoginOnly);
        // Login-only mode finishes with a header-only NAK of 16 bytes.
        EXPECT_EQ(h.prj->NetState, nsDone);
        EXPECT_EQ(h.Last().Type(), ptNetNAK);
        EXPECT_EQ(h.Last().Length, 16);
    }
    {
        Harness h;
        h.prj->ManageCommand = QStringLiteral("SetPass=新");
        h.prj->StartOperation(nmManage);
        EXPECT_EQ(h.Last().DataU16(98), 0x8001);
        h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
        h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginOK, LoginOk(2, 500, 0)));
        TQmPacket cmd = h.Last();
        ASSERT_EQ(cmd.Type(), ptManageCmd);
        // Nine code units of "SetPass=新" plus a zero unit make 20 bytes. The data is XORed, so the
        // test undoes it with the same starting key before reading it.
        ASSERT_EQ(cmd.DataLen(), 2 * 9 + 2);
        LinkConstants::XorManageData(cmd.Data(), cmd.DataLen(), LinkConstants::ManageKeyStart());
        EXPECT_EQ(Utf16Field(cmd, 0, 10), QStringLiteral("SetPass=新"));
        h.prj->OnReceive(Harness::Reply(cmd, ptManageCmdACK));
        EXPECT_EQ(h.prj->NetState, nsDone);
        EXPECT_EQ(h.Last().Type(), ptNetNAK);
    }
}

TEST(NetClient, RedirectOpensTheDataServer) {
    const struct {
        QByteArray text;
        const char* opened;
    } cases[] = {{"data.test:7301", "data.test:7301"},
                 {"data.test", "data.test:7250"},
                 {"data.test:x", "data.test:7250"}};
    for (const auto& c : cases) {
        Harness h;
        h.prj->StartOperation(nmRefresh);
        h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
        // Redirect data is the acceptance data, a zero byte, then the "host:port" text with its
        // own zero terminator.
        const QByteArray data = Data().text8(LoginOk(2, 500, 0)).zeros(1).text8(c.text).u8(0).bytes;
        h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginRedirect, data));
        EXPECT_EQ(h.opened.last(), c.opened) << c.text.toStdString();
        EXPECT_TRUE(h.prj->Redirected);
        EXPECT_EQ(h.prj->NetState, nsFindDevice);
        EXPECT_EQ(h.Last().Type(), ptQueryIOClient);
    }
}

TEST(NetClient, FortyIOClientsArriveInThreePages) {
    Harness h;
    h.prj->connectOnKnown = false;
    LogIn(h);
    // 40 clients are queried from starts 0, 16 and 32. OnIOClientsKnown fires exactly once, after
    // the last page.
    for (auto [start, count] : {std::pair{0, 16}, std::pair{16, 16}, std::pair{32, 8}}) {
        const TQmPacket query = h.Last();
        ASSERT_EQ(query.Type(), ptQueryIOClient);
        EXPECT_EQ(query.DataU16(0), start);
        EXPECT_EQ(h.prj->clientsKnown, 0);
        h.prj->OnReceive(Harness::Reply(query, ptQueryIOClientACK, IOClientPage(start, count, 40)));
    }
    EXPECT_EQ(h.prj->clientsKnown, 1);
    ASSERT_EQ(h.prj->IOClients.size(), 40u);
    EXPECT_EQ(h.prj->IOClients[39].ID, 139u);
    EXPECT_EQ(h.prj->IOClients[39].Name, "io39");
}

TEST(NetClient, RefusalsMapToErrorsAndPause) {
    struct Case {
        // Plain NAKs map by the step that was refused; NakEx refusals map by their code.
        int answeredSteps;  // 0: refused after the request, 1: after the answer, 2: after the IO query
        std::uint16_t type;
        int code;
        TNetErrorIndex error;
    };
    const Case cases[] = {
        {0, ptNetNAK, 0, neSerial},         {1, ptNetNAK, 0, nePassword},    {2, ptNetNAK, 0, neComm},
        {0, ptNetNakEx, 1, neSerial},       {1, ptNetNakEx, 19, nePassword}, {1, ptNetNakEx, 18, nePassword},
        {0, ptNetNakEx, 10, neTransparent}, {1, ptNetNakEx, 5, neComm},
    };
    for (const Case& c : cases) {
        Harness h;
        h.prj->StartOperation(nmRefresh);
        if (c.answeredSteps >= 1) {
            h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
        }
        if (c.answeredSteps >= 2) {
            h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginOK, LoginOk(1, 500, 0)));
        }
        const QByteArray data = c.type == ptNetNakEx ? Data().u16(c.code).bytes : QByteArray();
        h.prj->OnReceive(Harness::Reply(h.Last(), c.type, data));
        EXPECT_EQ(h.prj->NetError, c.error) << c.answeredSteps << " " << c.code;
        EXPECT_EQ(h.prj->NetState, nsError);
        EXPECT_EQ(h.prj->errors, 1);
        // The refused project holds for 500 ms from now; nothing slept.
        EXPECT_TRUE(h.prj->Hold.IsHeld(h.clock.NowMs() + 499));
        EXPECT_FALSE(h.prj->Hold.IsHeld(h.clock.NowMs() + 500));
    }
}

TEST(NetClient, EmptyPasswordFailsButStillSendsTheRequest) {
    Harness h;
    // With no password, the project reports neNoPassword yet still sends the request. After that
    // it handles nothing and retries nothing, even after 60 s.
    h.prj->Password.clear();
    h.prj->StartOperation(nmRefresh);
    EXPECT_EQ(h.prj->NetError, neNoPassword);
    EXPECT_EQ(h.prj->NetState, nsError);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.Last().Type(), ptLoginReq);
    h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
    EXPECT_EQ(h.sent.size(), 1u);  // in the error state nothing is handled
    h.clock.Advance(60000);
    h.prj->CheckTimeouts();
    EXPECT_EQ(h.sent.size(), 1u);
}

TEST(NetClient, AHostWithoutAddressOrAnEndpointThatCannotOpenIsACommunicationFault) {
    for (const bool missing : {true, false}) {
        Harness h;
        auto resolver = std::make_shared<linktest::FixedResolver>();
        if (missing) {
            resolver->Missing << "login.test";
        } else {
            // A factory that returns nullptr stands for an endpoint that cannot be opened.
            h.cfg.Context.Transports = [](TOpcBaseNetClient&, const TNetEndpoint&, int) { return nullptr; };
        }
        h.cfg.Context.Resolver = resolver;
        h.prj->StartOperation(nmRefresh);
        EXPECT_EQ(h.prj->NetError, neComm) << missing;
        EXPECT_EQ(h.prj->NetState, nsError);
        // Neither fault sends anything.
        EXPECT_TRUE(h.sent.empty());
    }
}

namespace {

// Knows no host: every lookup waits until the test answers it.
class AskedResolver : public TNameResolver {
  public:
    // A default TKnownHost makes the project call Lookup, and the lookup then waits for Answer.
    TKnownHost Known(const QString&) override { return {}; }
    std::shared_ptr<void> Lookup(const QString& host, TDone done) override {
        // The project gets the only owning handle while the resolver keeps a weak_ptr. Once the
        // project drops the handle, lock() returns null and Answer reports false.
        auto handle = std::make_shared<TDone>(std::move(done));
        asked.emplace_back(host, handle);
        return handle;
    }
    // Answers the oldest lookup of host with its address, or that it has none; false when its asker
    // has dropped it.
    bool Answer(const QString& host, std::optional<TIPv4Address> address) {
        return Answer(host, address ? TKnownHost{TKnownHost::TState::Found, *address}
                                    : TKnownHost{TKnownHost::TState::NotFound, 0});
    }
    bool Answer(const QString& host, const TKnownHost& answer) {
        for (auto it = asked.begin(); it != asked.end(); ++it) {
            if (it->first == host) {
                const std::shared_ptr<TDone> done = it->second.lock();
                // The entry is removed before done runs, so a callback that starts another lookup
                // cannot invalidate the iterator.
                asked.erase(it);
                if (done) {
                    (*done)(answer);
                }
                return done != nullptr;
            }
        }
        return false;
    }

    std::vector<std::pair<QString, std::weak_ptr<TDone>>> asked;
};

}  // namespace

// A lookup keeps the project in its connecting state with nothing sent; the answer is taken up by
// the next periodic check, or the time-out ends the wait in a communication fault and drops it.
TEST(NetClient, ALoginWaitsForItsLookupUntilTheTimeOut) {
    Harness h;
    auto resolver = std::make_shared<AskedResolver>();
    h.cfg.Context.Resolver = resolver;
    h.prj->StartOperation(nmRefresh);
    EXPECT_EQ(h.prj->NetState, nsConnecting);
    EXPECT_TRUE(h.sent.empty());
    ASSERT_EQ(resolver->asked.size(), 1u);
    ASSERT_TRUE(resolver->Answer("login.test", 0x0A000001));
    EXPECT_TRUE(h.sent.empty());
    h.prj->CheckTimeouts();
    EXPECT_EQ(h.opened, QStringList{"login.test:7250"});
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.Last().Type(), ptLoginReq);

    // No answer within the time-out.
    h.prj->StartOperation(nmRefresh);
    // One millisecond short of kLookupTimeoutMs the project is still connecting; at exactly
    // kLookupTimeoutMs it faults.
    h.clock.Advance(TOpcBaseNetClient::kLookupTimeoutMs - 1);
    h.prj->CheckTimeouts();
    EXPECT_EQ(h.prj->NetState, nsConnecting);
    h.clock.Advance(1);
    h.prj->CheckTimeouts();
    EXPECT_EQ(h.prj->NetState, nsError);
    EXPECT_EQ(h.prj->NetError, neComm);
    EXPECT_FALSE(resolver->Answer("login.test", 0x0A000001));  // dropped: a late answer does nothing
    EXPECT_EQ(h.sent.size(), 1u);

    // A host that has no address, and one the resolver gave up on before the project did: faults
    // that say which.
    const struct {
        TKnownHost answer;
        const char* logged;
    } ends[] = {{TKnownHost{TKnownHost::TState::NotFound, 0}, "no address for login.test"},
                {TKnownHost{}, "no answer looking up login.test"}};
    for (const auto& end : ends) {
        h.log.clear();
        h.prj->StartOperation(nmRefresh);
        // The project still holds the handle here, so the answer is delivered.
        ASSERT_TRUE(resolver->Answer("login.test", end.answer));
        EXPECT_EQ(h.prj->NetState, nsConnecting);
        h.prj->CheckTimeouts();
        EXPECT_EQ(h.prj->NetState, nsError);
        EXPECT_EQ(h.prj->NetError, neComm);
        EXPECT_EQ(h.log.filter(end.logged).size(), 1) << end.logged;
        EXPECT_EQ(h.sent.size(), 1u);
    }
}

TEST(NetClient, ARedirectToAHostNameWaitsForItsLookup) {
    Harness h;
    auto resolver = std::make_shared<AskedResolver>();
    h.cfg.Context.Resolver = resolver;
    h.prj->StartOperation(nmRefresh);
    ASSERT_TRUE(resolver->Answer("login.test", 0x0A000001));
    h.prj->CheckTimeouts();
    h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
    const QByteArray data = Data().text8(LoginOk(2, 500, 0)).zeros(1).text8("data.test:7301").u8(0).bytes;
    h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginRedirect, data));
    // After a redirect to a host name, the project stays in nsLoggedIn with the answer as its last
    // send. It moves on only when the lookup of data.test is answered and CheckTimeouts runs.
    EXPECT_EQ(h.prj->NetState, nsLoggedIn);
    EXPECT_EQ(h.Last().Type(), ptLoginAnswer);
    ASSERT_TRUE(resolver->Answer("data.test", 0x0A000002));
    h.prj->CheckTimeouts();
    EXPECT_EQ(h.opened.last(), "data.test:7301");
    EXPECT_EQ(h.prj->NetState, nsFindDevice);
    EXPECT_EQ(h.Last().Type(), ptQueryIOClient);
}

TEST(NetClient, TrackedRequestIsSentThreeTimesThenFails) {
    Harness h;
    h.prj->StartOperation(nmRefresh);
    // The timeout is more than 4 × NetDelay: at 4000 ms nothing is resent, at 4001 ms it is. The
    // third timeout fails with neComm instead of a fourth send, and each resend keeps the same
    // Seq.
    ASSERT_EQ(h.prj->NetDelay, 1000);
    for (int sends = 1; sends <= 3; ++sends) {
        EXPECT_EQ(h.sent.size(), static_cast<std::size_t>(sends));
        h.clock.Advance(4000);  // not more than 4 x NetDelay yet
        h.prj->CheckTimeouts();
        EXPECT_EQ(h.sent.size(), static_cast<std::size_t>(sends));
        h.clock.Advance(1);
        h.prj->CheckTimeouts();
    }
    EXPECT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.prj->Stats.Retries, 2u);
    EXPECT_EQ(h.prj->NetError, neComm);
    EXPECT_EQ(h.sent[2].Seq(), h.sent[0].Seq());
}

TEST(NetClient, RoundTripAdaptsNetDelayOnlyForFirstSends) {
    {
        Harness h;
        h.prj->StartOperation(nmRefresh);
        h.clock.Advance(50);
        h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
        // Only the reply to a request's first send feeds the average; a reply to a resent request
        // leaves NetDelay at 1000.
        EXPECT_EQ(h.prj->NetDelay, 600);  // (1000 + max(50, 200)) / 2
        EXPECT_EQ(h.prj->RetryCount, 1);  // the answer is tracked now
    }
    {
        Harness h;
        h.prj->StartOperation(nmRefresh);
        h.clock.Advance(4001);
        h.prj->CheckTimeouts();  // second send
        h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
        EXPECT_EQ(h.prj->NetDelay, 1000);
    }
}

TEST(NetClient, SequenceCounterWraps) {
    Harness h;
    h.prj->NetState = nsRunning;
    h.prj->SeqCounter = 0xFFFFFFFDu;
    // After 0xFFFFFFFE, the counter returns to kSeqStart and sets neComm.
    EXPECT_EQ(h.prj->NextSeq(), 0xFFFFFFFEu);
    EXPECT_EQ(h.prj->NetError, neNone);
    EXPECT_EQ(h.prj->NextSeq(), TOpcBaseNetClient::kSeqStart);
    EXPECT_EQ(h.prj->NetError, neComm);
}

TEST(NetClient, ServerProbeIsAnsweredAndStrangersAreCounted) {
    Harness h;
    LogIn(h);
    ASSERT_EQ(h.prj->RetryCount, 1);  // the IO client query is tracked
    const std::size_t before = h.sent.size();
    // A probe, even one that happens to carry the Seq of the request in flight, is answered
    // without ending the tracking of that request.
    for (const std::uint32_t seq : {0x777u, h.Last().Seq()}) {
        // A 36-byte probe is answered with a 16-byte ACK that carries the probe's own Seq.
        TQmPacket probe = Harness::Reply(h.Last(), ptServerProbe, QByteArray(36, '\x7'));
        probe.SetSeq(seq);
        h.prj->OnReceive(probe);
        EXPECT_EQ(h.Last().Type(), ptNetACK);
        EXPECT_EQ(h.Last().Length, 16);
        EXPECT_EQ(h.Last().Seq(), seq);
        EXPECT_EQ(h.prj->RetryCount, 1);
    }
    ASSERT_EQ(h.sent.size(), before + 2);
    // Dropping the two ACKs makes Last() the IO query again, so the stranger reply copies its Seq.
    h.sent.resize(before);

    const auto received = h.prj->Stats.PacketsReceived;
    TQmPacket stranger = Harness::Reply(h.Last(), ptIOReadACK, Data().u16(0).u16(0).bytes);
    // RemoteID 4242 matches no request, so the packet is only counted as received and nothing is
    // sent.
    stranger.SetRemoteID(4242);
    h.prj->OnReceive(stranger);
    EXPECT_EQ(h.prj->Stats.PacketsReceived, received + 1);
    EXPECT_EQ(h.sent.size(), before);
}

TEST(NetClient, MalformedPacketsAreCountedAndChangeNothing) {
    struct Case {
        const char* what;
        int stage;  // 0: request sent, 1: answer sent, 2: IO query sent
        std::uint16_t type;
        QByteArray data;
        int cutLength;  // bytes removed from the received length
    };
    const Case cases[] = {
        {"short challenge", 0, ptLoginChallenge, QByteArray(100, '\0'), 0},
        {"DataLen past the datagram", 0, ptLoginChallenge, Challenge(), 10},
        {"redirect without terminator", 1, ptLoginRedirect,
         Data().text8(LoginOk(1, 500, 0)).zeros(1).text8("host:1").bytes, 0},
        {"short login reply", 1, ptLoginOK, QByteArray(4, '\0'), 0},
        {"IO page longer than the data", 2, ptQueryIOClientACK, IOClientPage(0, 16, 16).left(300), 0},
        {"IO page past the total", 2, ptQueryIOClientACK, IOClientPage(10, 8, 12), 0},
        {"short refusal", 1, ptNetNakEx, QByteArray(1, '\x3'), 0},
    };
    for (const Case& c : cases) {
        Harness h;
        h.prj->StartOperation(nmRefresh);
        if (c.stage >= 1) {
            h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
        }
        if (c.stage >= 2) {
            h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginOK, LoginOk(1, 500, 0)));
        }
        const TNetState state = h.prj->NetState;
        const std::size_t sent = h.sent.size();
        const TQmPacket request = h.Last();
        TQmPacket bad = Harness::Reply(request, c.type, c.data);
        // Cutting Length makes DataLen claim more bytes than arrived.
        bad.Length -= c.cutLength;
        h.prj->OnReceive(bad);
        EXPECT_EQ(h.prj->NetState, state) << c.what;
        EXPECT_EQ(h.sent.size(), sent) << c.what;
        EXPECT_EQ(h.prj->Stats.BadPackets, 1u) << c.what;
        // The request stays tracked: it is sent again when its reply does not come.
        EXPECT_EQ(h.prj->RetryCount, 1) << c.what;
        // 4 × NetDelay + 1 ms is the first moment at which the tracked request is resent.
        h.clock.Advance(4 * h.prj->NetDelay + 1);
        h.prj->CheckTimeouts();
        ASSERT_EQ(h.sent.size(), sent + 1) << c.what;
        EXPECT_EQ(h.Last().Seq(), request.Seq()) << c.what;
    }
}

TEST(NetClient, RepliesNotAwaitedInTheStateLeaveTheRequestTracked) {
    // A late copy of the challenge after the answer was sent, an acceptance before the answer, an
    // IO client page before the query: each carries the Seq of the request in flight.
    const struct {
        const char* what;
        int stage;  // 0: request sent, 1: answer sent
        std::uint16_t type;
        QByteArray data;
    } cases[] = {
        {"duplicate challenge", 1, ptLoginChallenge, Challenge()},
        {"acceptance before the answer", 0, ptLoginOK, LoginOk(1, 500, 0)},
        {"IO client page before the query", 1, ptQueryIOClientACK, IOClientPage(0, 1, 1)},
        {"management reply outside management", 1, ptManageCmdACK, QByteArray()},
    };
    for (const auto& c : cases) {
        Harness h;
        h.prj->StartOperation(nmRefresh);
        if (c.stage >= 1) {
            h.prj->OnReceive(Harness::Reply(h.Last(), ptLoginChallenge, Challenge()));
        }
        const TNetState state = h.prj->NetState;
        const TQmPacket request = h.Last();
        h.prj->OnReceive(Harness::Reply(request, c.type, c.data));
        EXPECT_EQ(h.prj->NetState, state) << c.what;
        EXPECT_EQ(h.prj->RetryCount, 1) << c.what;
        // Replies that are well formed but not awaited are not counted as bad packets.
        EXPECT_EQ(h.prj->Stats.BadPackets, 0u) << c.what;
        h.clock.Advance(4 * h.prj->NetDelay + 1);
        h.prj->CheckTimeouts();
        EXPECT_EQ(h.Last().Seq(), request.Seq()) << c.what;
        EXPECT_EQ(h.prj->Stats.Retries, 1u) << c.what;
    }
}
