// The status listener on loopback against a server main object without devices: the token rule,
// bad input, the connection limit, the health answer on the clock, and the settings; the Prometheus
// text's form.

#include "platform/Clock.h"
#include "platform/Registry.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/http/HttpGateway.h"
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
        {"right token", "Authorization: Bearer s3cret-token\r\n", 200},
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
        {"not a request line", "HELLO\r\n\r\n", 400, true},
        {"binary", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n", 14), 400, true},
        {"oversized head",
         "GET / HTTP/1.1\r\nX-Long: " + QByteArray(THttpListener::kMaxRequestBytes, 'a') + "\r\n\r\n", 400,
         true},
        {"oversized body", "GET / HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + QByteArray(40000, 'b'), 400,
         true},
    };
    for (const Case& c : cases) {
        THttpConnection connection(port_);
        ASSERT_TRUE(connection.Send(c.request)) << c.what;
        const THttpReply reply = connection.Receive();
        EXPECT_EQ(reply.Status, c.status) << c.what;
        if (c.status == 405) {
            EXPECT_EQ(reply.Header("Allow"), "GET") << c.what;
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

}  // namespace
