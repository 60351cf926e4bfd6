// The status listener on loopback against a server main object without devices: the token rule,
// bad input, the connection limit, connections closed as requests ask, HEAD, websocket upgrades, the
// health answer on the clock, the settings and the rules of a request's head; the Prometheus text's
// form.

#include "platform/Clock.h"
#include "platform/Registry.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/http/HttpGateway.h"
#include "server/http/HttpHead.h"
#include "server/http/HttpListener.h"
#include "server/http/HttpSettings.h"
#include "server/http/HttpViews.h"
#include "server/http/MetricsText.h"
#include "support/HttpClient.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using httptest::Get;
using httptest::THttpConnection;
using httptest::THttpReply;

// Much less than the idle time-out, so that a connection closed by it does not count as closed.
constexpr int kCloseDeadlineMs = 5000;
static_assert(kCloseDeadlineMs * 4 < THttpListener::kIdleTimeoutMs);

// The first answer in bytes that hold answers one after another: its head and the bytes after it.
THttpReply FirstHead(const QByteArray& bytes, QByteArray* rest) {
    THttpReply reply;
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    reply.Head = end < 0 ? bytes : bytes.left(end);
    const QList<QByteArray> status = reply.Head.left(reply.Head.indexOf('\r')).split(' ');
    reply.Status = status.size() >= 2 && status[0].startsWith("HTTP/") ? status[1].toInt() : 0;
    *rest = end < 0 ? QByteArray() : bytes.mid(end + 4);
    return reply;
}

class HttpGateway : public ::testing::Test {
  protected:
    void SetUp() override {
        TServerEnvironment env;
        env.Link.Clock = &clock_;
        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")}, env);
        main_->Prepare();
        gateway_ = std::make_unique<THttpGateway>(*main_);
    }
    void TearDown() override { gateway_.reset(); }

    void Start(const QString& token = {}) {
        THttpSettings settings;
        settings.Address = QHostAddress::LocalHost;
        settings.Token = token;
        QString why;
        ASSERT_TRUE(gateway_->Start(settings, &why)) << why.toStdString();
        port_ = gateway_->Port();
        ASSERT_NE(port_, 0);
    }

    platform::FakeClock clock_{1000};
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<THttpGateway> gateway_;
    int port_ = 0;
};

TEST_F(HttpGateway, HealthFollowsTheCoreSteps) {
    Start();
    THttpReply reply = Get(port_, "/healthz");
    EXPECT_EQ(reply.Status, 503);
    EXPECT_TRUE(reply.Body.contains("has not stepped yet")) << reply.Body.toStdString();

    main_->StepProjects();
    reply = Get(port_, "/healthz");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Body, "ok\n");

    clock_.Advance(kHealthStepMs + 1);
    reply = Get(port_, "/healthz");
    EXPECT_EQ(reply.Status, 503);
    EXPECT_TRUE(reply.Body.contains("has not stepped for 5001 ms")) << reply.Body.toStdString();

    // The status of no devices; the page.
    reply = Get(port_, "/api/v1/status");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    EXPECT_TRUE(QJsonDocument::fromJson(reply.Body).object()["projects"].toArray().isEmpty());
    reply = Get(port_, "/");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_TRUE(reply.Header("Content-Type").startsWith("text/html"));
    EXPECT_TRUE(reply.Body.contains("/api/v1/status"));
}

TEST_F(HttpGateway, WithATokenOnlyTheRightBearerGetsAnAnswer) {
    Start(QStringLiteral("s3cret-token"));
    struct Case {
        const char* what;
        QByteArray headers;
        int status;
    };
    const Case cases[] = {
        {"no header", "", 401},
        {"wrong token", "Authorization: Bearer s3cret-tokeN\r\n", 401},
        {"token as a prefix", "Authorization: Bearer s3cret-token-and-more\r\n", 401},
        {"basic scheme", "Authorization: Basic czNjcmV0LXRva2Vu\r\n", 401},
        {"scheme alone", "Authorization: Bearer\r\n", 401},
        {"no space after the scheme", "Authorization: Bearers3cret-token\r\n", 401},
        {"tab after the scheme", "Authorization: Bearer\ts3cret-token\r\n", 401},
        {"token and more", "Authorization: Bearer s3cret-token x\r\n", 401},
        {"token in another case", "Authorization: Bearer S3CRET-TOKEN\r\n", 401},
        {"right token", "Authorization: Bearer s3cret-token\r\n", 200},
        {"scheme in lower case", "Authorization: bearer s3cret-token\r\n", 200},
        {"scheme in upper case", "Authorization: BEARER s3cret-token\r\n", 200},
        {"spaces after the scheme", "Authorization: Bearer   s3cret-token\r\n", 200},
        {"spaces around the value", "Authorization:   Bearer s3cret-token  \r\n", 200},
    };
    for (const Case& c : cases) {
        for (const QByteArray& path :
             {QByteArray("/api/v1/status"), QByteArray("/nowhere"), QByteArray("/")}) {
            const THttpReply reply = Get(port_, path, c.headers);
            const int expected = c.status == 200 && path == "/nowhere" ? 404 : c.status;
            EXPECT_EQ(reply.Status, expected) << c.what << " " << path.toStdString();
            if (c.status == 401) {
                EXPECT_TRUE(reply.Body.isEmpty()) << c.what;
                EXPECT_EQ(reply.Header("WWW-Authenticate"), "Bearer realm=\"VekOpcServer\"");
                EXPECT_EQ(reply.Head.count("Content-Length"), 1) << reply.Head.toStdString();
            }
        }
    }
}

TEST_F(HttpGateway, BadRequestsAreRefusedAndTheServerGoesOn) {
    Start();
    struct Case {
        const char* what;
        QByteArray request;
        int status;
        bool closed;
    };
    const Case cases[] = {
        {"unknown path", httptest::GetRequest("/api/v2/status"), 404, false},
        {"device that does not exist", httptest::GetRequest("/api/v1/devices/%E6%B3%B5/values"), 404, false},
        {"device values without a name", httptest::GetRequest("/api/v1/devices//values"), 404, false},
        {"POST", "POST /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405, false},
        {"DELETE", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405, false},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 405, false},
        {"not a request line", "HELLO\r\n\r\n", 400, true},
        {"field line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nHELLO\r\n\r\n", 400, true},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, true},
        {"folded field line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400, true},
        {"control character in a value", "GET / HTTP/1.1\r\nHost: x\x01y\r\n\r\n", 400, true},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400, true},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, true},
        {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2x\r\n\r\n{}", 400,
         true},
        {"Content-Lengths that differ",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, true},
        {"Transfer-Encoding beside Content-Length",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 400,
         true},
        {"binary", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", 14), 400, true},
        {"oversized head",
         "GET / HTTP/1.1\r\nX-Long: " + QByteArray(THttpListener::kMaxRequestBytes, 'a') + "\r\n\r\n", 400,
         true},
        {"oversized body",
         "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" + QByteArray(40000, 'b'), 400, true},
    };
    for (const Case& c : cases) {
        THttpConnection connection(port_);
        ASSERT_TRUE(connection.Send(c.request)) << c.what;
        const THttpReply reply = connection.Receive();
        EXPECT_EQ(reply.Status, c.status) << c.what;
        if (c.status == 405) {
            EXPECT_EQ(reply.Header("Allow"), "GET, HEAD") << c.what;
        }
        EXPECT_EQ(connection.ClosedWithin(c.closed ? 5000 : 300), c.closed) << c.what;
    }
    EXPECT_EQ(Get(port_, "/api/v1/status").Status, 200);
}

TEST_F(HttpGateway, BeyondTheConnectionLimitTheQuietestIsClosed) {
    Start();
    std::vector<std::unique_ptr<THttpConnection>> connections;
    for (std::size_t i = 0; i < THttpListener::kMaxConnections; ++i) {
        connections.push_back(std::make_unique<THttpConnection>(port_));
        ASSERT_TRUE(connections.back()->Connected());
        // Each asks once, so the first is the quietest.
        ASSERT_TRUE(connections.back()->Send(httptest::GetRequest("/healthz")));
        ASSERT_NE(connections.back()->Receive().Status, 0) << i;
    }
    THttpConnection newest(port_);
    ASSERT_TRUE(newest.Send(httptest::GetRequest("/api/v1/status")));
    EXPECT_EQ(newest.Receive().Status, 200);
    EXPECT_TRUE(connections.front()->ClosedWithin(5000));
    // The others stay open and are answered.
    ASSERT_TRUE(connections[1]->Send(httptest::GetRequest("/api/v1/status")));
    EXPECT_EQ(connections[1]->Receive().Status, 200);
}

TEST_F(HttpGateway, AStalledRequestIsClosedWithoutHoldingUpOthers) {
    Start();
    THttpConnection stalled(port_);
    ASSERT_TRUE(stalled.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));  // the head never ends
    EXPECT_EQ(Get(port_, "/api/v1/status").Status, 200);
    const THttpReply reply = stalled.Receive(THttpListener::kRequestTimeoutMs + 5000);
    EXPECT_EQ(reply.Status, 408);
}

TEST_F(HttpGateway, TheConnectionIsClosedAfterTheAnswerWhenTheRequestAsks) {
    Start();
    main_->StepProjects();
    const QByteArray next = httptest::GetRequest("/healthz");
    struct Case {
        const char* what;
        QByteArray request;
        const char* connection;  // the answer's Connection field
        bool closes;
    };
    const Case cases[] = {
        {"HTTP/1.1", "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
        {"HTTP/1.1, Connection: close", "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "close", true},
        {"HTTP/1.1, close among other options",
         "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nConnection: TE\r\nConnection: x-y ,Close\r\n\r\n",
         "close", true},
        {"HTTP/1.1, close with a request after it",
         "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + next, "close", true},
        {"HTTP/1.0", "GET /api/v1/status HTTP/1.0\r\n\r\n", "close", true},
        {"HTTP/1.0 with a request after it", "GET /api/v1/status HTTP/1.0\r\n\r\n" + next, "close", true},
        {"HTTP/1.0, keep-alive", "GET /api/v1/status HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         "keep-alive", false},
        {"HTTP/1.0, keep-alive and close",
         "GET /api/v1/status HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "close", true},
        {"405 with Connection: close", "DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close",
         true},
        {"404 of HTTP/1.0", "GET /nowhere HTTP/1.0\r\n\r\n", "close", true},
    };
    for (const Case& c : cases) {
        THttpConnection connection(port_);
        ASSERT_TRUE(connection.Send(c.request)) << c.what;
        const THttpReply reply = connection.Receive();
        EXPECT_NE(reply.Status, 0) << c.what;
        EXPECT_EQ(reply.Header("Connection"), c.connection) << c.what;
        EXPECT_EQ(reply.Head.count("Connection:"), c.connection[0] == '\0' ? 0 : 1) << c.what;
        if (c.closes) {
            // Closed at once (no wait for the idle time-out), and nothing after the answer.
            EXPECT_TRUE(connection.ClosedWithin(kCloseDeadlineMs)) << c.what;
            EXPECT_TRUE(connection.Unread().isEmpty()) << c.what << ": " << connection.Unread().toStdString();
        } else {
            ASSERT_TRUE(connection.Send(next)) << c.what;
            EXPECT_EQ(connection.Receive().Status, 200) << c.what;
        }
    }
}

// A head that arrives in pieces is judged as a whole: its request line, fields and Connection.
TEST_F(HttpGateway, AHeadSentInPiecesIsJudgedWhole) {
    Start();
    main_->StepProjects();
    struct Case {
        const char* what;
        QList<QByteArray> pieces;
        int status;
    };
    const Case cases[] = {
        {"good", {"G", "ET /healthz HT", "TP/1.1\r\nHo", "st: x\r\nConnection: cl", "ose\r", "\n\r\n"}, 200},
        {"a bad field after good lines",
         {"GET /healthz HTTP/1.1\r\n", "Host: x\r\n", "X-Bad : y\r\n\r\n"},
         400},
    };
    for (const Case& c : cases) {
        THttpConnection connection(port_);
        for (const QByteArray& piece : c.pieces) {
            ASSERT_TRUE(connection.Send(piece)) << c.what;
        }
        const THttpReply reply = connection.Receive();
        EXPECT_EQ(reply.Status, c.status) << c.what;
        EXPECT_EQ(reply.Header("Connection"), "close") << c.what;
        EXPECT_TRUE(connection.ClosedWithin(kCloseDeadlineMs)) << c.what;
    }
}

// A server that does not speak the websocket protocol ignores the upgrade (RFC 9110 section 7.8)
// and answers the request as it is; the client then gives up the websocket (RFC 6455 section 4.1).
// QtHttpServer closes the connection after such a request, which the answer says.
TEST_F(HttpGateway, AWebSocketUpgradeGetsOnePlainAnswer) {
    Start(QStringLiteral("t0k"));
    const QByteArray upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        const char* what;
        QByteArray request;
        int status;
    };
    const Case cases[] = {
        {"with the token", httptest::GetRequest("/healthz", upgrade + "Authorization: Bearer t0k\r\n"), 503},
        {"of an unknown path", httptest::GetRequest("/ws", upgrade + "Authorization: Bearer t0k\r\n"), 404},
        {"without the token", httptest::GetRequest("/healthz", upgrade), 401},
    };
    for (const Case& c : cases) {
        THttpConnection connection(port_);
        ASSERT_TRUE(connection.Send(c.request)) << c.what;
        const THttpReply reply = connection.Receive();
        EXPECT_EQ(reply.Status, c.status) << c.what;
        EXPECT_EQ(reply.Header("Connection"), "close") << c.what;
        EXPECT_TRUE(connection.ClosedWithin(kCloseDeadlineMs)) << c.what;
        EXPECT_TRUE(connection.Unread().isEmpty()) << c.what << ": " << connection.Unread().toStdString();
    }
    // Another protocol's upgrade is ignored alike, and the connection stays.
    THttpConnection connection(port_);
    ASSERT_TRUE(connection.Send(httptest::GetRequest(
        "/healthz", "Upgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\nAuthorization: Bearer t0k\r\n")));
    EXPECT_EQ(connection.Receive().Status, 503);
    ASSERT_TRUE(connection.Send(httptest::GetRequest("/healthz", "Authorization: Bearer t0k\r\n")));
    EXPECT_EQ(connection.Receive().Status, 503);
}

TEST_F(HttpGateway, HeadIsAnsweredLikeGetWithoutTheBody) {
    Start();
    main_->StepProjects();
    const struct {
        QByteArray path;
        int status;
        bool sameLength;  // false: the body changes between two answers
    } cases[] = {
        {"/", 200, true},
        {"/healthz", 200, true},
        {"/api/v1/status", 200, false},
        {"/metrics", 200, false},
        {"/api/v1/devices/x/values", 404, true},
        {"/nowhere", 404, true},
    };
    for (const auto& c : cases) {
        const std::string what = c.path.toStdString();
        // HEAD, then GET on the same connection: the GET's answer must follow the HEAD's head at once.
        THttpConnection connection(port_);
        ASSERT_TRUE(connection.Send("HEAD " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                                    httptest::GetRequest(c.path, "Connection: close\r\n")));
        ASSERT_TRUE(connection.ClosedWithin(kCloseDeadlineMs)) << what;
        QByteArray rest;
        const THttpReply head = FirstHead(connection.Unread(), &rest);
        QByteArray body;
        const THttpReply get = FirstHead(rest, &body);
        EXPECT_EQ(head.Status, c.status) << what;
        EXPECT_EQ(get.Status, c.status)
            << what << ": the HEAD answer had a body? " << rest.left(80).toStdString();
        EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type")) << what;
        EXPECT_EQ(get.Header("Content-Length").toLongLong(), body.size()) << what;
        EXPECT_GT(head.Header("Content-Length").toLongLong(), 0) << what;
        if (c.sameLength) {
            EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length")) << what;
        }
        EXPECT_TRUE(head.Header("Connection").isEmpty()) << what;
    }
}

TEST(HttpSettings, ListenTextAndTokenFile) {
    struct ListenCase {
        const char* text;
        bool valid;
        const char* address;
        int port;
    };
    const ListenCase listen[] = {
        {"127.0.0.1:8502", true, "127.0.0.1", 8502},
        {" 0.0.0.0:80 ", true, "0.0.0.0", 80},
        {"[::1]:8502", true, "::1", 8502},
        {"::1:8502", false, "", 0},
        {"localhost:8502", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {":8502", false, "", 0},
    };
    for (const ListenCase& c : listen) {
        const auto parsed = ParseListenText(QString::fromLatin1(c.text));
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(parsed->first, QHostAddress(QString::fromLatin1(c.address))) << c.text;
            EXPECT_EQ(parsed->second, c.port) << c.text;
        }
    }

    const QString dir = testenv::FreshDir(QStringLiteral("http-token"));
    struct TokenCase {
        const char* what;
        QByteArray content;
        mode_t mode;
        const char* token;  // null: refused
        const char* reason;
    };
    const TokenCase tokens[] = {
        {"owner only", "abc123\nsecond line\n", 0600, "abc123", ""},
        {"owner read only, spaces", "  abc123  \n", 0400, "abc123", ""},
        {"readable by the group", "abc123\n", 0640, nullptr, "chmod 600"},
        {"readable by all", "abc123\n", 0644, nullptr, "chmod 600"},
        {"empty", "\n", 0600, nullptr, "holds no token"},
    };
    for (const TokenCase& c : tokens) {
        const QString path = dir + QStringLiteral("/token");
        QFile::remove(path);
        testenv::WriteFile(path, c.content);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.mode), 0);
        QString why;
        const std::optional<QString> token = ReadTokenFile(path, &why);
        EXPECT_EQ(token.has_value(), c.token != nullptr) << c.what;
        if (c.token != nullptr && token) {
            EXPECT_EQ(*token, QString::fromLatin1(c.token)) << c.what;
        } else {
            EXPECT_TRUE(why.contains(QString::fromLatin1(c.reason))) << c.what << ": " << why.toStdString();
        }
    }
    QString why;
    EXPECT_FALSE(ReadTokenFile(dir + QStringLiteral("/missing"), &why));
    EXPECT_FALSE(ReadTokenFile(dir, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("not a regular file")));
}

TEST(HttpSettings, StoreEnvironmentAndTheTokenRule) {
    const QString dir = testenv::FreshDir(QStringLiteral("http-settings"));
    const QString tokenFile = dir + QStringLiteral("/token");
    testenv::WriteFile(tokenFile, "t0k\n");
    ::chmod(QFile::encodeName(tokenFile).constData(), 0600);
    const auto store = [](const QString& listen, const QString& token) {
        platform::Registry reg(platform::RegRoot::LocalMachine);
        reg.DeleteKey(QStringLiteral("Software\\VEKOPC\\Http"));
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\Http"), true));
        if (!listen.isNull()) {
            reg.WriteString(QStringLiteral("Listen"), listen);
        }
        if (!token.isNull()) {
            reg.WriteString(QStringLiteral("TokenFile"), token);
        }
    };
    struct Case {
        const char* what;
        QString listen;
        QString token;
        const char* env;  // null: unset
        bool enabled;
        bool valid;
        const char* error;
    };
    const Case cases[] = {
        {"nothing set", QString(), QString(), nullptr, false, false, ""},
        {"loopback without a token", QStringLiteral("127.0.0.1:8502"), QString(), nullptr, true, true, ""},
        {"all addresses without a token", QStringLiteral("0.0.0.0:8502"), QString(), nullptr, true, false,
         "needs a token file"},
        {"all addresses with a token", QStringLiteral("0.0.0.0:8502"), tokenFile, nullptr, true, true, ""},
        {"the environment wins", QStringLiteral("0.0.0.0:8502"), QString(), "127.0.0.1:9000", true, true, ""},
        {"the environment turns it off", QStringLiteral("127.0.0.1:8502"), QString(), "", false, false, ""},
        {"not an address", QStringLiteral("somewhere"), QString(), nullptr, true, false, "is not ADDR:PORT"},
        {"a token file that is missing", QStringLiteral("127.0.0.1:8502"), dir + QStringLiteral("/none"),
         nullptr, true, false, "cannot be read"},
    };
    for (const Case& c : cases) {
        store(c.listen, c.token);
        if (c.env != nullptr) {
            qputenv(kHttpListenEnv, c.env);
        } else {
            qunsetenv(kHttpListenEnv);
        }
        const THttpSettingsResult result = ReadHttpSettings();
        EXPECT_EQ(result.Enabled, c.enabled) << c.what;
        EXPECT_EQ(result.Settings.has_value(), c.valid) << c.what;
        EXPECT_TRUE(result.Error.contains(QString::fromLatin1(c.error)))
            << c.what << ": " << result.Error.toStdString();
    }
    qunsetenv(kHttpListenEnv);
    store(QStringLiteral("0.0.0.0:8502"), tokenFile);
    const THttpSettingsResult result = ReadHttpSettings();
    ASSERT_TRUE(result.Settings);
    EXPECT_EQ(result.Settings->Token, QStringLiteral("t0k"));
    EXPECT_EQ(result.Settings->Port, 8502);
}

TEST(MetricsText, FamiliesSamplesAndHistograms) {
    TMetricsText text;
    text.Family("vek_x_total", "counter", "Things.");
    const QByteArray pump = TMetricsText::Labels({{"project", QStringLiteral("泵 \"A\"\\\n")}});
    text.Sample("vek_x_total", pump, 3);
    text.Sample("vek_x_total", pump, {"result", QStringLiteral("ok")}, 2);
    text.Sample("vek_x_total", QByteArray(), 0.25);
    text.Family("vek_rtt_seconds", "histogram", "Times.");
    const std::array<double, 3> bounds{0.01, 25 / 1000.0, 0.5};
    const std::array<std::uint64_t, 3> cumulative{1, 2, 3};
    text.Histogram("vek_rtt_seconds", TMetricsText::Labels({{"id", QStringLiteral("1")}}), bounds, cumulative,
                   0.1 + 0.2, 4);
    EXPECT_EQ(text.Text(),
              QByteArray("# HELP vek_x_total Things.\n"
                         "# TYPE vek_x_total counter\n"
                         "vek_x_total{project=\"\xE6\xB3\xB5 \\\"A\\\"\\\\\\n\"} 3\n"
                         "vek_x_total{project=\"\xE6\xB3\xB5 \\\"A\\\"\\\\\\n\",result=\"ok\"} 2\n"
                         "vek_x_total 0.25\n"
                         "# HELP vek_rtt_seconds Times.\n"
                         "# TYPE vek_rtt_seconds histogram\n"
                         "vek_rtt_seconds_bucket{id=\"1\",le=\"0.01\"} 1\n"
                         "vek_rtt_seconds_bucket{id=\"1\",le=\"0.025\"} 2\n"
                         "vek_rtt_seconds_bucket{id=\"1\",le=\"0.5\"} 3\n"
                         "vek_rtt_seconds_bucket{id=\"1\",le=\"+Inf\"} 4\n"
                         "vek_rtt_seconds_sum{id=\"1\"} 0.30000000000000004\n"
                         "vek_rtt_seconds_count{id=\"1\"} 4\n"));
}

TEST(MetricsText, NumbersAreTheShortestTextThatReadsBackToTheSameDouble) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {-3, "-3"},
        {1234567, "1234567"},
        {100000, "1e+05"},
        {25 / 1000.0, "0.025"},
        {0.1, "0.1"},
        {2.5, "2.5"},
        {10000 / 1000.0, "10"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e20, "1e+20"},
        {1e-7, "1e-07"},
        {static_cast<double>(std::numeric_limits<std::uint64_t>::max()), "18446744073709551616"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        const QByteArray text = TMetricsText::Number(c.value);
        EXPECT_EQ(text, c.text) << c.text;
        if (std::isfinite(c.value)) {
            EXPECT_EQ(text.toDouble(), c.value) << c.text;
        }
    }
}

TEST(HttpRequestLine, FormOfTheFirstLine) {
    struct Case {
        const char* line;
        bool ok;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", true},    {"GET /a?b=c HTTP/1.0\n", true},   {"POST /x HTTP/1.1\r\n", true},
        {"get / HTTP/1.1\r\n", false},   {"GET / HTTP/2\r\n", false},       {"GET  / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1 x\r\n", false}, {"GET /\x01 HTTP/1.1\r\n", false}, {"\r\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRequestLine(QByteArray(c.line)), c.ok) << c.line;
    }
}

TEST(HttpHead, VerdictsOnHeads) {
    using TState = THttpHeadVerdict::TState;
    const QByteArray longField = "X-Long: " + QByteArray(kMaxHttpHeadBytes, 'a') + "\r\n";
    QByteArray manyFields = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 1; i < kMaxHttpHeadFields; ++i) {
        manyFields += "X-F: " + QByteArray::number(i) + "\r\n";
    }
    QByteArray exactlyTheLimit = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    exactlyTheLimit += QByteArray(kMaxHttpHeadBytes - exactlyTheLimit.size() - 4, 'p') + "\r\n\r\n";
    struct Case {
        const char* what;
        QByteArray bytes;
        TState state;
        qsizetype length;  // of a complete head; -1: all the bytes
        bool http10;
        bool keepAlive;
    };
    const Case cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", TState::Complete, -1, false, true},
        {"line ends LF only", "GET / HTTP/1.1\nHost: x\n\n", TState::Complete, -1, false, true},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", TState::Complete, -1, false, true},
        {"body and the next request after it", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}GET",
         TState::Complete, 47, false, true},
        {"close", "GET / HTTP/1.1\r\nHost: x\r\nconnection: CLOSE\r\n\r\n", TState::Complete, -1, false,
         false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", TState::Complete, -1, true, false},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", TState::Complete, -1,
         true, true},
        {"keep-alive-ish is no keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive-ish\r\n\r\n",
         TState::Complete, -1, true, false},
        {"same Content-Lengths",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\n", TState::Complete,
         -1, false, true},
        {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", TState::Complete, -1,
         false, true},
        {"value with tabs and obs-text", "GET / HTTP/1.1\r\nHost: x\r\nX-A:\ta \xE6\xB3\xB5\t\r\n\r\n",
         TState::Complete, -1, false, true},
        {"as many fields as may be", manyFields + "\r\n", TState::Complete, -1, false, true},
        {"head of exactly the limit", exactlyTheLimit, TState::Complete, kMaxHttpHeadBytes, false, true},
        {"nothing yet", "", TState::Incomplete, 0, false, false},
        {"request line cut", "GET / HT", TState::Incomplete, 0, false, false},
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", TState::Incomplete, 0, false, false},
        {"bad request line", "GET / HTTP/2\r\n", TState::Bad, 0, false, false},
        {"bad field before the end", "GET / HTTP/1.1\r\nX\r\n", TState::Bad, 0, false, false},
        {"empty field name", "GET / HTTP/1.1\r\n: x\r\n\r\n", TState::Bad, 0, false, false},
        {"CR inside a line", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", TState::Bad, 0, false, false},
        {"NUL in a value", QByteArray("GET / HTTP/1.1\r\nHost: x\0\r\n\r\n", 28), TState::Bad, 0, false,
         false},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", TState::Bad, 0, false, false},
        {"Content-Length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\n", TState::Bad, 0,
         false, false},
        {"Content-Length too long",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1234567890123456789\r\n\r\n", TState::Bad, 0, false,
         false},
        {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         TState::Bad, 0, false, false},
        {"one field too many", manyFields + "X-F: last\r\n\r\n", TState::Bad, 0, false, false},
        {"head one byte past the limit", exactlyTheLimit.left(32) + "p" + exactlyTheLimit.mid(32),
         TState::Bad, 0, false, false},
        {"field line past the limit", "GET / HTTP/1.1\r\nHost: x\r\n" + longField, TState::Bad, 0, false,
         false},
    };
    for (const Case& c : cases) {
        const THttpHeadVerdict whole = JudgeHttpHead(c.bytes);
        EXPECT_EQ(whole.State, c.state) << c.what;
        if (c.state == TState::Complete) {
            EXPECT_EQ(whole.Length, c.length < 0 ? c.bytes.size() : c.length) << c.what;
            EXPECT_EQ(whole.Http10, c.http10) << c.what;
            EXPECT_EQ(whole.KeepAlive, c.keepAlive) << c.what;
        }
        // Byte by byte, as a slow client sends it, the verdict is the same.
        THttpHeadReader reader;
        for (const char byte : c.bytes) {
            reader.Take(QByteArrayView(&byte, 1));
        }
        EXPECT_EQ(reader.Verdict(), whole) << c.what;
    }
}

}  // namespace
