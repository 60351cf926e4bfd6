// The HTTP status of a real "VekOpcServer -M <port>" process serving a simulated plant: the status
// against "vek-cfg status --json", a device's values, the Prometheus metrics (checked by promtool)
// following a Modbus write and a device that falls silent, the page in headless Chromium, and HEAD,
// closing after the answer and a websocket upgrade as clients see them.

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "link/LinkStates.h"
#include "link/dmNetClient.h"
#include "support/HttpClient.h"
#include "support/MetricsSample.h"
#include "support/TestEnv.h"
#include "unit/server/ModbusTestSupport.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace {

// Long enough for a whole server to start, devices to log in, and Chromium to render the page.
constexpr int kWaitMs = 60000;
const QString kPassword = QStringLiteral("pw");
// The same value goes into both the plant and the server's configuration so that the two agree.
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
// A non-ASCII display name and one with double quotes test percent-encoding in paths, escaping in
// metric labels, and escaping in the page's HTML attributes.
const QString kPump = QStringLiteral("泵站");
const QString kTank = QStringLiteral("Tank \"B\"");

QString Serial(int index) {
    // "4", the index padded with zeros to nine digits, then "0": index 1 gives "40000000010"
    // before NormalizeSerial.
    return NormalizeSerial(QStringLiteral("4%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

struct TPlantVar {
    int id;
    const char* name;
    int type;
    double value;
};
// The values test expects type codes 2, 3 and 1 to be reported as "integer", "float" and "switch".
const TPlantVar kVars[] = {{1, "Count", 2, 1234}, {2, "Temp", 3, 21.7}, {3, "Pump", 1, 1}};

// The plant has only the first two serials, with identical variables and session limits. The
// configuration's third and fourth projects name serials it lacks.
QByteArray PlantJson() {
    const QJsonObject session{
        {"window", 4}, {"packetSize", 1024}, {"maxReadIds", 50}, {"maxWriteValues", 20}};
    QJsonArray vars;
    for (const TPlantVar& v : kVars) {
        vars.append(QJsonObject{{"id", v.id}, {"name", v.name}, {"type", v.type}, {"value", v.value}});
    }
    QJsonArray devices;
    for (int d = 0; d < 2; ++d) {
        devices.append(modbustest::PlantDevice(Serial(d), kPassword, kChecksum, session, vars));
    }
    const QJsonObject servers{{"bind", "127.0.0.1"}, {"refreshIntervalMs", 200}};
    return QJsonDocument(QJsonObject{{"servers", servers}, {"devices", devices}}).toJson();
}

// Projects "泵站" and "Tank "B"" on the plant's devices, a third and a fourth of one display name on
// devices the plant lacks.
void WriteConfig(const QString& fileName, int loginPort) {
    // AddPlantProject is expected to append, since the display name is set on the last project.
    // All four projects log in at the simulator's login port; the last two share the display name
    // "Missing".
    TOpcPlainCfgFile cfg;
    TOpcCfgVarList vars;
    for (const TPlantVar& v : kVars) {
        vars.push_back(
            TOpcCfgVar{v.id, QString::fromUtf8(v.name), v.type, 0, modbustest::NetTypeOf(v.type), false});
    }
    const QString names[] = {kPump, kTank, QStringLiteral("Missing"), QStringLiteral("Missing")};
    for (int d = 0; d < 4; ++d) {
        modbustest::AddPlantProject(cfg, Serial(d), loginPort, kPassword, kChecksum, &vars);
        cfg.Projects.back()->DispName = names[d];
    }
    ASSERT_TRUE(SaveToFile(cfg, fileName));
}

// The predicate is checked before the deadline, so it runs at least once even with a zero wait. It
// is polled every 50 ms.
bool WaitFor(const std::function<bool()>& pred, int ms = kWaitMs) {
    const QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

// The name is percent-encoded as UTF-8, so "泵站" becomes six %XX escapes and the quotes in "Tank
// "B"" stay inside the path.
QByteArray PathOfDevice(const QString& name) {
    return "/api/v1/devices/" + QUrl::toPercentEncoding(name) + "/values";
}

using httptest::Sample;

// One simulator and one server serve the whole suite, so state left by one test, such as the value
// written over Modbus, is still there for the tests after it.
class HttpStatus : public ::testing::Test {
  protected:
    // The simulator starts first because the configuration needs its login port. The server starts
    // last, on its own Modbus port with the HTTP address in its environment. A failed ASSERT here
    // leaves server_ unset or stopped, and SetUp then fails each test.
    static void SetUpTestSuite() {
        const QString root = testenv::FreshDir(QStringLiteral("http-status"));
        const QString home = root + QStringLiteral("/home");
        QDir(root).mkpath(QStringLiteral("home"));
        const QString plant = root + QStringLiteral("/plant.json");
        testenv::WriteFile(plant, PlantJson());
        sim_ = std::make_unique<DevSimRunner>();
        ASSERT_TRUE(sim_->Start(plant));
        WriteConfig(home + QStringLiteral("/VekOpc.Dat"), sim_->LoginPort());

        modbusPort_ = modbustest::FreePort();
        httpPort_ = modbustest::FreePort();
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("VEKOPC_HOME"), home);
        env_.insert(QStringLiteral("VEKOPC_REGISTRY_DIR"), root + QStringLiteral("/registry"));
        env_.insert(QStringLiteral("VEKOPC_RUNTIME_DIR"), root + QStringLiteral("/run"));
        // The offscreen Qt platform lets the server start without a display.
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env_.insert(QStringLiteral("VEKOPC_HTTP"), QStringLiteral("127.0.0.1:%1").arg(httpPort_));
        server_ = std::make_unique<QProcess>();
        server_->setProcessEnvironment(env_);
        // The server's stderr appears in the test's output, while its stdout stays in the process
        // buffer.
        server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_->start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"),
                       {QStringLiteral("-M"), QString::number(modbusPort_)});
        ASSERT_TRUE(server_->waitForStarted(kWaitMs));
        // First the HTTP listener must answer, then both reachable devices must have delivered
        // their three values with good quality, so the tests start on live data.
        ASSERT_TRUE(WaitFor([] { return httptest::Get(httpPort_, "/healthz").Status == 200; }))
            << "no health";
        ASSERT_TRUE(WaitFor([] {
            for (const QString& name : {kPump, kTank}) {
                const QJsonObject values =
                    QJsonDocument::fromJson(httptest::Get(httpPort_, PathOfDevice(name)).Body).object();
                const QJsonArray vars = values["variables"].toArray();
                if (vars.size() != 3 || vars[0].toObject()["quality"].toString() != QStringLiteral("good")) {
                    return false;
                }
            }
            return true;
        })) << "the devices' values did not arrive";
    }

    // Terminate first and kill only if the server does not end in time; the server is released
    // before the simulator it talks to.
    static void TearDownTestSuite() {
        if (server_) {
            server_->terminate();
            if (!server_->waitForFinished(kWaitMs)) {
                server_->kill();
                server_->waitForFinished();
            }
        }
        server_.reset();
        sim_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(server_ && server_->state() == QProcess::Running) << "the server is not running";
    }

    // A body that is not JSON yields an empty object, so the checks that follow fail on missing
    // fields rather than crashing.
    static QJsonObject Json(const QByteArray& path) {
        const httptest::THttpReply reply = httptest::Get(httpPort_, path);
        EXPECT_EQ(reply.Status, 200) << path.toStdString() << ": " << reply.Body.toStdString();
        return QJsonDocument::fromJson(reply.Body).object();
    }
    static QByteArray Metrics() {
        const httptest::THttpReply reply = httptest::Get(httpPort_, "/metrics");
        EXPECT_EQ(reply.Status, 200);
        // This is the content type of Prometheus' text exposition format.
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return reply.Body;
    }

    static inline int modbusPort_ = 0;
    static inline int httpPort_ = 0;
    static inline QProcessEnvironment env_;
    static inline std::unique_ptr<DevSimRunner> sim_;
    static inline std::unique_ptr<QProcess> server_;
};

TEST_F(HttpStatus, StatusIsWhatVekCfgPrintsAndValuesAreThePlants) {
    QProcess cfg;
    cfg.setProcessEnvironment(env_);
    cfg.start(QStringLiteral(VEK_BIN_DIR "/vek-cfg"), {QStringLiteral("status"), QStringLiteral("--json")});
    ASSERT_TRUE(cfg.waitForFinished(kWaitMs));
    ASSERT_EQ(cfg.exitCode(), 0) << cfg.readAllStandardError().toStdString();
    const QJsonObject fromCfg = QJsonDocument::fromJson(cfg.readAllStandardOutput()).object();
    const QJsonObject fromHttp = Json("/api/v1/status");
    // The HTTP status must have exactly the top-level keys that vek-cfg prints, and each project
    // the same keys and the same values for the listed fields.
    EXPECT_EQ(fromHttp.keys(), fromCfg.keys());
    EXPECT_EQ(fromHttp["configFile"], fromCfg["configFile"]);
    const QJsonArray httpProjects = fromHttp["projects"].toArray();
    const QJsonArray cfgProjects = fromCfg["projects"].toArray();
    ASSERT_EQ(httpProjects.size(), 4);
    ASSERT_EQ(cfgProjects.size(), 4);
    const QString keys[] = {kPump, kTank, QStringLiteral("Missing~3"), QStringLiteral("Missing~4")};
    for (qsizetype i = 0; i < 4; ++i) {
        const QJsonObject h = httpProjects[i].toObject();
        const QJsonObject c = cfgProjects[i].toObject();
        EXPECT_EQ(h.keys(), c.keys());
        for (const char* key : {"id", "key", "dispName", "name", "kind", "login", "passwordOutsideConfig"}) {
            EXPECT_EQ(h[key], c[key]) << key;
        }
        // A unique display name is its own key, while the two projects named "Missing" get "~" and
        // their ids, giving "Missing~3" and "Missing~4".
        EXPECT_EQ(h["key"].toString(), keys[i]) << "a display name two devices share is told apart";
    }
    EXPECT_EQ(httpProjects[0].toObject()["stateText"].toString(), NetStateText(nsRunning));

    // By key (percent-encoded UTF-8), by id and by a device name no other device has.
    for (const QString& name : {kPump, QStringLiteral("1"), Serial(0)}) {
        // All three lookups must resolve to the first device.
        const QJsonObject values = Json(PathOfDevice(name));
        EXPECT_EQ(values["dispName"].toString(), kPump);
        EXPECT_EQ(values["name"].toString(), Serial(0));
        const QJsonArray vars = values["variables"].toArray();
        ASSERT_EQ(vars.size(), 3);
        const struct {
            const char* name;
            const char* type;
            QJsonValue value;
        } expected[] = {{"Count", "integer", 1234}, {"Temp", "float", 21.7}, {"Pump", "switch", true}};
        for (qsizetype i = 0; i < 3; ++i) {
            const QJsonObject v = vars[i].toObject();
            EXPECT_EQ(v["name"].toString(), QString::fromLatin1(expected[i].name));
            EXPECT_EQ(v["type"].toString(), QString::fromLatin1(expected[i].type));
            EXPECT_EQ(v["value"], expected[i].value) << expected[i].name;
            EXPECT_EQ(v["quality"].toString(), QStringLiteral("good"));
            EXPECT_FALSE(v["readOnly"].toBool());
            const QDateTime read = QDateTime::fromString(v["timestamp"].toString(), Qt::ISODateWithMs);
            ASSERT_TRUE(read.isValid()) << v["timestamp"].toString().toStdString();
            EXPECT_EQ(read.timeSpec(), Qt::UTC);
            // A timestamp must be a UTC time within a minute of now, so stale or local-time stamps
            // fail.
            EXPECT_LT(std::abs(read.secsTo(QDateTime::currentDateTimeUtc())), 60);
        }
    }
    // An unknown name, the ambiguous shared display name and id 5 (there are only four projects)
    // all give 404.
    EXPECT_EQ(httptest::Get(httpPort_, PathOfDevice(QStringLiteral("Nobody"))).Status, 404);
    EXPECT_EQ(httptest::Get(httpPort_, PathOfDevice(QStringLiteral("Missing"))).Status, 404) << "ambiguous";
    EXPECT_EQ(httptest::Get(httpPort_, PathOfDevice(QStringLiteral("5"))).Status, 404);

    // A device never reached has no values: null, not a number it never delivered.
    const QJsonObject missing = Json(PathOfDevice(QStringLiteral("Missing~4")));
    // The key picks the fourth project even though its display name is shared.
    EXPECT_EQ(missing["id"].toInt(), 4);
    const QJsonArray never = missing["variables"].toArray();
    ASSERT_EQ(never.size(), 3);
    for (const QJsonValue& v : never) {
        EXPECT_TRUE(v.toObject()["value"].isNull());
        EXPECT_TRUE(v.toObject()["timestamp"].isNull());
        EXPECT_EQ(v.toObject()["quality"].toString(), QStringLiteral("bad"));
    }
}

TEST_F(HttpStatus, MetricsPassPromtoolAndCountAModbusWrite) {
    const QByteArray before = Metrics();
    QProcess promtool;
    // promtool reads the exposition text from stdin and exits 0 only if it is well formed.
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted(kWaitMs)) << "promtool (Debian's prometheus package) is needed";
    promtool.write(before);
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(kWaitMs));
    EXPECT_EQ(promtool.exitCode(), 0)
        << promtool.readAllStandardOutput().toStdString() << promtool.readAllStandardError().toStdString();

    const QByteArray pump = "project=\"" + kPump.toUtf8() + "\"";
    EXPECT_EQ(Sample(before, "vek_project_connected", {"id=\"1\"", pump}), 1.0);
    // The quotes in the display name appear backslash-escaped in the label value.
    EXPECT_EQ(Sample(before, "vek_project_connected", {"id=\"2\"", "project=\"Tank \\\"B\\\"\""}), 1.0);
    // The label is the device's key, which a display name two devices share does not give.
    EXPECT_EQ(Sample(before, "vek_project_connected", {"id=\"3\"", "project=\"Missing~3\""}), 0.0);
    EXPECT_EQ(Sample(before, "vek_project_connected", {"id=\"4\"", "project=\"Missing~4\""}), 0.0);
    EXPECT_EQ(Sample(before, "vek_project_state", {"id=\"1\""}), 9.0);
    EXPECT_EQ(Sample(before, "vek_variables", {"id=\"1\""}), 3.0);
    EXPECT_EQ(Sample(before, "vek_logins_total", {"id=\"1\"", "result=\"accepted\""}), 1.0);
    EXPECT_GT(Sample(before, "vek_packets_received_total", {"id=\"1\""}).value_or(0), 0.0);
    EXPECT_GT(Sample(before, "vek_round_trip_seconds_count", {"id=\"1\""}).value_or(0), 0.0);
    EXPECT_GT(Sample(before, "process_resident_memory_bytes", {}).value_or(0), 0.0);
    EXPECT_GT(Sample(before, "process_open_fds", {}).value_or(0), 0.0);
    const double acknowledged =
        Sample(before, "vek_writes_total", {"id=\"1\"", "result=\"acknowledged\""}).value_or(-1);
    // value_or(-1) turns a missing series into a failure here, and the count found becomes the
    // baseline for the write below.
    ASSERT_GE(acknowledged, 0.0);

    // A Modbus write of Count (registers 0 and 1 of the first device) to 777.
    modbustest::TClient client(modbusPort_);
    // Both registers are written in one request, and the metric checked below counts Modbus
    // function code 16, Write Multiple Registers.
    ASSERT_TRUE(client.Write(0, {777, 0}).Ok());
    // The write reaches the device asynchronously, so the metrics are polled until the
    // acknowledged count has gone up by one and the queue is empty.
    EXPECT_TRUE(WaitFor([&] {
        const QByteArray after = Metrics();
        return Sample(after, "vek_writes_total", {"id=\"1\"", "result=\"acknowledged\""}) ==
                   acknowledged + 1 &&
               Sample(after, "vek_writes_queued", {"id=\"1\""}) == 0.0;
    }));
    const QByteArray after = Metrics();
    EXPECT_GE(Sample(after, "vek_modbus_requests_total", {"function=\"16\"", "result=\"ok\""}).value_or(0),
              1.0);
    EXPECT_EQ(Sample(after, "vek_writes_total", {"id=\"1\"", "result=\"refused\""}), 0.0);
    EXPECT_EQ(Json(PathOfDevice(kPump))["variables"].toArray()[0].toObject()["value"].toDouble(), 777);
}

// The page as headless Chromium renders it (scripts and fetches run): the device rows and, with a
// device picked through the address, its values.
TEST_F(HttpStatus, ThePageShowsTheDevicesAndTheValuesOfTheOnePicked) {
    QProcess chromium;
    // --virtual-time-budget lets the page's scripts and fetches finish before --dump-dom prints
    // the DOM. The device is picked through the percent-encoded "device" parameter, and a fresh
    // profile directory keeps runs apart.
    chromium.start(
        QStringLiteral("chromium"),
        {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
         QStringLiteral("--user-data-dir=") + testenv::FreshDir(QStringLiteral("http-chromium")),
         QStringLiteral("--virtual-time-budget=5000"), QStringLiteral("--dump-dom"),
         QStringLiteral("http://127.0.0.1:%1/?device=%2")
             .arg(httpPort_)
             .arg(QString::fromLatin1(QUrl::toPercentEncoding(kPump)))});
    ASSERT_TRUE(chromium.waitForStarted(kWaitMs)) << "chromium (Debian's package) is needed";
    ASSERT_TRUE(chromium.waitForFinished(kWaitMs));
    const QString dom = QString::fromUtf8(chromium.readAllStandardOutput());
    ASSERT_EQ(chromium.exitCode(), 0) << chromium.readAllStandardError().toStdString();

    // A row's cells, from its opening tag to its end.
    const auto row = [&dom](const QString& attribute) {
        const qsizetype start = dom.indexOf(attribute);
        // Returns an empty string when the attribute is missing, which the checks below treat as a
        // missing row.
        return start < 0 ? QString() : dom.mid(start, dom.indexOf(QStringLiteral("</tr>"), start) - start);
    };
    const QString pump = row(QStringLiteral("data-device=\"") + kPump + QStringLiteral("\""));
    ASSERT_FALSE(pump.isEmpty()) << dom.left(2000).toStdString();
    EXPECT_TRUE(pump.contains(NetStateText(nsRunning))) << pump.toStdString();
    EXPECT_TRUE(pump.contains(QStringLiteral("class=\"good\""))) << pump.toStdString();
    EXPECT_TRUE(pump.contains(QStringLiteral("picked"))) << pump.toStdString();
    // In the dumped DOM, the quotes inside the attribute value are written as &quot;.
    EXPECT_FALSE(row(QStringLiteral("data-device=\"Tank &quot;B&quot;\"")).isEmpty());
    EXPECT_FALSE(row(QStringLiteral("data-device=\"Missing~3\"")).isEmpty());
    EXPECT_FALSE(row(QStringLiteral("data-device=\"Missing~4\"")).isEmpty());

    const QString temp = row(QStringLiteral("data-variable=\"Temp\""));
    EXPECT_TRUE(temp.contains(QStringLiteral(">21.7<"))) << temp.toStdString();
    // The page labels the float and switch types with these texts.
    EXPECT_TRUE(temp.contains(QStringLiteral(">浮点<"))) << temp.toStdString();
    EXPECT_TRUE(row(QStringLiteral("data-variable=\"Pump\"")).contains(QStringLiteral(">开关<")));
}

// curl's HEAD gets the page's head with its length; a health check in HTTP/1.0 that reads to the end
// (as "nc" does) has the connection closed after its answer, long before the idle time-out; a
// websocket upgrade gets one plain answer and the connection is closed.
TEST_F(HttpStatus, HeadAClosingHealthCheckAndAWebSocketUpgrade) {
    QProcess curl;
    // -I sends HEAD. Its Content-Length is compared with the body a real GET returns, so HEAD must
    // report the full page length without sending the body.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-I"),
                                        QStringLiteral("http://127.0.0.1:%1/").arg(httpPort_)});
    ASSERT_TRUE(curl.waitForStarted(kWaitMs)) << "curl is needed";
    ASSERT_TRUE(curl.waitForFinished(kWaitMs));
    ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    const QByteArray head = curl.readAllStandardOutput();
    const httptest::THttpReply page = httptest::Get(httpPort_, "/");
    ASSERT_EQ(page.Status, 200);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nContent-Length: " + QByteArray::number(page.Body.size()) + "\r\n"))
        << head.toStdString();

    constexpr int kCloseDeadlineMs = 5000;
    httptest::THttpConnection check(httpPort_);
    // HTTP/1.0 without keep-alive: the server must answer with "Connection: close" and close the
    // connection well within kCloseDeadlineMs.
    ASSERT_TRUE(check.Send("GET /healthz HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(check.ClosedWithin(kCloseDeadlineMs));
    EXPECT_TRUE(check.Unread().startsWith("HTTP/1.1 200 OK\r\n")) << check.Unread().toStdString();
    EXPECT_TRUE(check.Unread().contains("\r\nConnection: close\r\n")) << check.Unread().toStdString();
    EXPECT_TRUE(check.Unread().endsWith("\r\n\r\nok\n")) << check.Unread().toStdString();

    httptest::THttpConnection upgrade(httpPort_);
    ASSERT_TRUE(upgrade.Send(httptest::GetRequest(
        "/api/v1/status",
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")));
    ASSERT_TRUE(upgrade.ClosedWithin(kCloseDeadlineMs));
    EXPECT_TRUE(upgrade.Unread().startsWith("HTTP/1.1 200 OK\r\n")) << upgrade.Unread().toStdString();
    // Exactly one status line: the upgrade is answered as a plain GET, with no switch to another
    // protocol, and the connection is closed.
    EXPECT_EQ(upgrade.Unread().count("HTTP/1.1 "), 1) << upgrade.Unread().toStdString();
}

TEST_F(HttpStatus, ADeviceFallingSilentTurnsToItsError) {
    // Serial(1) is the "Tank "B"" device, project id 2 and index 1 in the status list.
    sim_->Control(
        QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"silent","on":true})").arg(Serial(1)).toUtf8());
    // Either the I/O server's error or the project's error may show the silence first, so either
    // one counts.
    EXPECT_TRUE(WaitFor([] {
        const QJsonObject tank = Json("/api/v1/status")["projects"].toArray()[1].toObject();
        const QJsonObject io = tank["ioServer"].toObject();
        return io["error"].toInt() != 0 || tank["error"].toInt() != 0;
    }));
    EXPECT_TRUE(WaitFor([] { return Sample(Metrics(), "vek_project_connected", {"id=\"2\""}) == 0.0; }));
    const QJsonArray vars = Json(PathOfDevice(kTank))["variables"].toArray();
    ASSERT_EQ(vars.size(), 3);
    EXPECT_EQ(vars[0].toObject()["quality"].toString(), QStringLiteral("bad"));
    // Its project still runs at the data server; the device's fault is the device's state.
    EXPECT_TRUE(WaitFor([] {
        const QJsonObject tank = Json("/api/v1/status")["projects"].toArray()[1].toObject();
        return tank["error"].toInt() == 0 && tank["stateText"].toString() == NetStateText(nsRunning);
    }));
    const QJsonObject summary =
        Json("/api/v1/status")["projects"].toArray()[1].toObject()["summary"].toObject();
    EXPECT_FALSE(summary["good"].toBool());
    EXPECT_EQ(summary["errorText"].toString(), NetErrorText(neComm));
    EXPECT_NE(summary["stateText"].toString(), NetStateText(nsRunning));
    EXPECT_EQ(Sample(Metrics(), "vek_project_error", {"id=\"2\""}), 1.0);
    // The other device goes on.
    EXPECT_EQ(Sample(Metrics(), "vek_project_connected", {"id=\"1\""}), 1.0);

    // The fault is cleared and the device must reconnect, so the suite's shared server is left
    // with both devices connected.
    sim_->Control(QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"clear"})").arg(Serial(1)).toUtf8());
    EXPECT_TRUE(WaitFor([] { return Sample(Metrics(), "vek_project_connected", {"id=\"2\""}) == 1.0; }));
}

}  // namespace
