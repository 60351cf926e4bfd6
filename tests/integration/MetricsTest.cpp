// The Prometheus metrics of a real "VekOpcServer" process serving a Net device, a serial device (on
// a pseudo-terminal) and a LAN device (over UDP) of vek-devsim: promtool's check of the whole text
// with the MQTT publisher off and on (against a real mosquitto), the round trips, retransmissions,
// bad packets and bytes of the serial and LAN projects, the age of their last good reads, a write's
// acknowledgement time, the build and the process's start time.

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "platform/Registry.h"
#include "server/mqtt/MqttSettings.h"
#include "support/HttpClient.h"
#include "support/MetricsSample.h"
#include "support/MqttTestSupport.h"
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

#include <functional>
#include <memory>
#include <optional>

namespace {

// Sixty seconds bounds every wait on a process, on promtool or on a metric condition, so a stuck
// server fails the test instead of hanging it.
constexpr int kWaitMs = 60000;
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("C0FFEE00112233445566778899AABBCC");
// The Net device's serial goes through NormalizeSerial once here, so the plant file and the server
// configuration both carry the same form of it.
const QString kNetSerial = NormalizeSerial(QStringLiteral("60000000010"));
const QString kLanSerial = QStringLiteral("10000000008");
const QString kComSerial = QStringLiteral("10000000017");
// Written to the registry in SetUp as "COM41" beside the simulator's pseudo-terminal path, and set
// as the Serial project's ComNumber; the two places must agree.
constexpr int kComNumber = 41;

// Project numbers in the configuration, as the "id" label shows them.
const QByteArray kNet = "id=\"1\"";
// These pair with the order in which SetUp adds the projects (Net, then Serial, then LAN);
// reordering those calls would put the wrong device behind each label.
const QByteArray kCom = "id=\"2\"";
const QByteArray kLan = "id=\"3\"";

// One variable as both sides see it: PlantJson gives it to the simulated devices and ConfigVars to
// the server, so ids, names and types agree.
struct TPlantVar {
    int id;
    const char* name;
    int type;
    double value;
};
const TPlantVar kVars[] = {{0, "Count", 2, 1234}, {1, "Temp", 3, 21.5}, {2, "Pump", 1, 1}};

// Builds the vek-devsim plant: the Net device through PlantDevice with its session limits, then a
// LAN and a serial device each with one IO client "Unit" holding the same three variables.
QByteArray PlantJson() {
    QJsonArray vars;
    for (const TPlantVar& v : kVars) {
        vars.append(QJsonObject{{"id", v.id}, {"name", v.name}, {"type", v.type}, {"value", v.value}});
    }
    const QJsonObject session{
        {"window", 4}, {"packetSize", 1024}, {"maxReadIds", 50}, {"maxWriteValues", 32}};
    QJsonArray devices{modbustest::PlantDevice(kNetSerial, kPassword, kChecksum, session, vars)};
    // The "link" value decides how the simulator exposes the device; SetUp later asks it for the
    // LAN device's UDP port and the serial device's pseudo-terminal path.
    for (const auto& [serial, link] : {std::pair{kLanSerial, "lan"}, std::pair{kComSerial, "serial"}}) {
        devices.append(QJsonObject{
            {"serial", serial},
            {"link", link},
            {"checksum", kChecksum},
            {"ioClients", QJsonArray{QJsonObject{{"id", 1}, {"name", "Unit"}, {"variables", vars}}}}});
    }
    const QJsonObject servers{{"bind", "127.0.0.1"}, {"refreshIntervalMs", 200}};
    return QJsonDocument(QJsonObject{{"servers", servers}, {"devices", devices}}).toJson();
}

// The server's side of kVars, with the net type taken from NetTypeOf for each type, so the
// configured variables match what every device delivers.
TOpcCfgVarList ConfigVars() {
    TOpcCfgVarList vars;
    for (const TPlantVar& v : kVars) {
        vars.push_back(
            TOpcCfgVar{v.id, QString::fromUtf8(v.name), v.type, 0, modbustest::NetTypeOf(v.type), false});
    }
    return vars;
}

// Any kind other than pkCom gets a LAN project; the checksum must equal the plant's kChecksum, and
// the caller sets the link fields afterwards through Projects.back().
void AddDirectProject(TOpcCfgFile& cfg, int kind, const QString& name) {
    cfg.Projects.push_back(kind == pkCom ? cfg.NewComPrj() : cfg.NewLanPrj());
    TOpcNetClientCfg& prj = *cfg.Projects.back();
    prj.ComType = kind;
    prj.Name = name;
    prj.DispName = name;
    prj.DictCheckSum = kChecksum;
    prj.IOServers.push_back(prj.NewIOServer());
    prj.IOServers.back()->Name = QStringLiteral("Unit");
    prj.IOServers.back()->Vars = ConfigVars();
}

// The predicate is checked before the deadline, so it runs at least once even with ms 0; at 50 ms
// a poll, kWaitMs allows about 1200 checks.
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

using httptest::Sample;

// Wall-clock seconds since the epoch with a millisecond fraction, comparable with
// process_start_time_seconds.
double SecondsNow() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

class Metrics : public ::testing::Test {
  protected:
    // The order matters: the simulator must run before the registry entry and the configuration
    // are written, since the serial path and the LAN port exist only after Start.
    void SetUp() override {
        const QString root = testenv::FreshDir(QStringLiteral("metrics"));
        home_ = root + QStringLiteral("/home");
        QDir(root).mkpath(QStringLiteral("home"));
        root_ = root;
        const QString plant = root + QStringLiteral("/plant.json");
        testenv::WriteFile(plant, PlantJson());
        ASSERT_TRUE(sim_.Start(plant, {QStringLiteral("--seed"), QStringLiteral("5")}));
        ASSERT_NE(sim_.LanPort(kLanSerial), 0);
        // The Serial project names only a COM number; this entry pairs that number with the
        // simulator's pseudo-terminal.
        platform::Registry reg(platform::RegRoot::LocalMachine);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\SerialPorts"), true));
        ASSERT_TRUE(reg.WriteString(QStringLiteral("COM%1").arg(kComNumber), sim_.SerialPath(kComSerial)));

        TOpcPlainCfgFile cfg;
        const TOpcCfgVarList vars = ConfigVars();
        modbustest::AddPlantProject(cfg, kNetSerial, sim_.LoginPort(), kPassword, kChecksum, &vars);
        cfg.Projects.back()->DispName = QStringLiteral("Net");
        AddDirectProject(cfg, pkCom, QStringLiteral("Serial"));
        cfg.Projects.back()->ComNumber = kComNumber;
        cfg.Projects.back()->ComBaud = 115200;
        cfg.Projects.back()->ComSlaveID = 3;
        AddDirectProject(cfg, pkLan, QStringLiteral("LAN"));
        cfg.Projects.back()->IpName = QStringLiteral("127.0.0.1:%1").arg(sim_.LanPort(kLanSerial));
        ASSERT_TRUE(SaveToFile(cfg, home_ + QStringLiteral("/VekOpc.Dat")));
        testenv::WriteFile(home_ + QStringLiteral("/DbgComDelay.txt"), "delay=100\n");
    }

    // Besides stopping the server, writing default MQTT settings leaves the publisher off for the
    // next test, which the first test relies on when it expects no vek_mqtt_ series.
    void TearDown() override {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(kWaitMs)) {
                server_.kill();
                server_.waitForFinished();
            }
        }
        broker_.reset();
        QString why;
        EXPECT_TRUE(WriteMqttSettings(TMqttSettings{}, &why)) << why.toStdString();
    }

    // Starts the server; returns once every project exchanges values and has had round trips.
    void StartServer() {
        // A new free port on each start; Get reads /metrics from it through VEKOPC_HTTP.
        httpPort_ = modbustest::FreePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VEKOPC_HOME"), home_);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VEKOPC_HTTP"), QStringLiteral("127.0.0.1:%1").arg(httpPort_));
        server_.setProcessEnvironment(env);
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // This reading and startedBefore_ bracket the process start; the first test checks
        // process_start_time_seconds between them with one second of slack.
        startedAfter_ = SecondsNow();
        server_.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-K")});
        ASSERT_TRUE(server_.waitForStarted(kWaitMs));
        startedBefore_ = SecondsNow();
        // A missing sample compares unequal to 1.0, so a project absent from the text counts as
        // not ready; on timeout the last metrics text is printed.
        ASSERT_TRUE(WaitFor([this] {
            const QByteArray metrics = Get();
            for (const QByteArray& id : {kNet, kCom, kLan}) {
                if (Sample(metrics, "vek_project_connected", {id}) != 1.0 ||
                    Sample(metrics, "vek_round_trip_seconds_count", {id}).value_or(0) == 0) {
                    return false;
                }
            }
            return true;
        })) << Get().toStdString();
    }

    QByteArray Get() const { return httptest::Get(httpPort_, "/metrics").Body; }

    // closeWriteChannel gives promtool end of input, without which it would not finish; on a
    // nonzero exit its output and the checked text are printed.
    static void ExpectPromtoolPasses(const QByteArray& metrics) {
        QProcess promtool;
        promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
        ASSERT_TRUE(promtool.waitForStarted(kWaitMs)) << "promtool (Debian's prometheus package) is needed";
        promtool.write(metrics);
        promtool.closeWriteChannel();
        ASSERT_TRUE(promtool.waitForFinished(kWaitMs));
        EXPECT_EQ(promtool.exitCode(), 0)
            << promtool.readAllStandardOutput().toStdString() << promtool.readAllStandardError().toStdString()
            << metrics.toStdString();
    }

    // Makes the device `serial` misbehave once by the fault command and waits until project `id` has
    // counted one more of each counter and exchanges values again.
    void ExpectCountedOnceAfterFault(const QByteArray& id, const QString& serial, const char* fault,
                                     const QList<QByteArray>& counters) {
        // The snapshot before the fault is the base for both the wait and the exact check after
        // it.
        const QByteArray before = Get();
        sim_.Control(QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"%2","count":1})")
                         .arg(serial, QString::fromLatin1(fault))
                         .toUtf8());
        for (const QByteArray& counter : counters) {
            // value_or(-1) makes a counter missing from the text fail here rather than wait a
            // minute.
            const double count = Sample(before, counter, {id}).value_or(-1);
            ASSERT_GE(count, 0) << counter.toStdString();
            EXPECT_TRUE(WaitFor([&] { return Sample(Get(), counter, {id}) >= count + 1; }))
                << fault << ": " << counter.toStdString() << " stays at " << count;
        }
        // Cycles go on after the fault, which costs no more than that.
        const double roundTrips = Sample(Get(), "vek_round_trip_seconds_count", {id}).value_or(0);
        // More than two further round trips must pass after the counters moved, so a second count
        // from the same fault would already show; then each counter must be exactly one up, e.g. 3
        // before and 4 after, never 5.
        EXPECT_TRUE(
            WaitFor([&] { return Sample(Get(), "vek_round_trip_seconds_count", {id}) > roundTrips + 2; }));
        const QByteArray after = Get();
        for (const QByteArray& counter : counters) {
            EXPECT_EQ(Sample(after, counter, {id}), Sample(before, counter, {id}).value_or(-1) + 1)
                << fault << ": " << counter.toStdString();
        }
        // The project must be back to exchanging values after the fault.
        EXPECT_EQ(Sample(after, "vek_project_connected", {id}), 1.0) << fault;
    }

    QString root_;
    QString home_;
    int httpPort_ = 0;
    double startedAfter_ = 0;
    double startedBefore_ = 0;
    DevSimRunner sim_;
    QProcess server_;
    // Set only in the publisher test; reset in TearDown after the server has stopped.
    std::unique_ptr<mqtttest::Broker> broker_;
};

TEST_F(Metrics, EveryKindOfProjectIsCountedAndPromtoolPasses) {
    StartServer();
    const QByteArray metrics = Get();
    ExpectPromtoolPasses(metrics);
    // TearDown's default settings keep the publisher off here.
    EXPECT_FALSE(metrics.contains("vek_mqtt_")) << "the publisher is off";

    // The build's version is the one --version shows.
    QProcess version;
    version.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("--version")});
    ASSERT_TRUE(version.waitForFinished(kWaitMs));
    // --version prints two words; the second is matched against the version label, and the Qt
    // label is given only as far as its major version.
    const QList<QByteArray> words = version.readAllStandardOutput().trimmed().split(' ');
    ASSERT_EQ(words.size(), 2);
    EXPECT_EQ(Sample(metrics, "vek_build_info", {"version=\"" + words[1] + "\"", "qt=\"6."}), 1.0);

    // The process started between the test's clock readings around its start (btime is whole
    // seconds).
    const double start = Sample(metrics, "process_start_time_seconds").value_or(-1);
    // E.g. clock readings 100.6 and 100.9 with btime giving 100: 100 ≥ 99.6 and ≤ 101.9.
    EXPECT_GE(start, startedAfter_ - 1.0);
    EXPECT_LE(start, startedBefore_ + 1.0);

    for (const QByteArray& id : {kNet, kCom, kLan}) {
        const double packets = Sample(metrics, "vek_packets_sent_total", {id}).value_or(0);
        EXPECT_GT(packets, 0) << id.toStdString();
        // Each packet: a 16-byte header at least and the 28 bytes of IP and UDP headers counted.
        EXPECT_GE(Sample(metrics, "vek_bytes_sent_total", {id}).value_or(0), 44 * packets)
            << id.toStdString();
        // A missing received-packets counter still demands 44 bytes.
        EXPECT_GE(Sample(metrics, "vek_bytes_received_total", {id}).value_or(0),
                  44 * Sample(metrics, "vek_packets_received_total", {id}).value_or(1))
            << id.toStdString();
        const double roundTrips = Sample(metrics, "vek_round_trip_seconds_count", {id}).value_or(0);
        EXPECT_GT(roundTrips, 0) << id.toStdString();
        // The +Inf bucket must equal the count, as the Prometheus histogram format requires.
        EXPECT_EQ(Sample(metrics, "vek_round_trip_seconds_bucket", {id, "le=\"+Inf\""}), roundTrips);
        // No write is made in this test, so every project has no acknowledgement time.
        EXPECT_EQ(Sample(metrics, "vek_write_ack_seconds_count", {id}), 0.0) << id.toStdString();
        // A missing age gauge becomes -1 and fails.
        EXPECT_GE(Sample(metrics, "vek_last_read_age_seconds", {id}).value_or(-1), 0.0) << id.toStdString();
    }
    // Bucket bounds must be printed in their shortest form, not with a double's full expansion.
    EXPECT_TRUE(metrics.contains("le=\"0.025\"}"));
    EXPECT_FALSE(metrics.contains("0.025000000000000001"));
}

// Each fault waits for its recovery before the next, so every counter step is laid to one fault: a
// drop on LAN, a drop on serial, then a bad check on serial.
TEST_F(Metrics, LostAndDamagedRepliesOfSerialAndLanDevicesAreCountedOnce) {
    StartServer();
    // A lost reply: one try fails, the request goes again.
    ExpectCountedOnceAfterFault(kLan, kLanSerial, "drop", {"vek_retransmissions_total"});
    ExpectCountedOnceAfterFault(kCom, kComSerial, "drop", {"vek_retransmissions_total"});
    // A frame with a wrong check: a bad packet, and the request goes again.
    ExpectCountedOnceAfterFault(kCom, kComSerial, "badcheck",
                                {"vek_bad_packets_total", "vek_retransmissions_total"});
    ExpectPromtoolPasses(Get());
}

// The broker and the settings are in place before the server starts.
TEST_F(Metrics, WithThePublisherOnPromtoolStillPasses) {
    broker_ = std::make_unique<mqtttest::Broker>(root_ + QStringLiteral("/broker"), modbustest::FreePort());
    ASSERT_TRUE(broker_->Start());
    TMqttSettings settings;
    settings.Enabled = true;
    settings.Port = broker_->Port();
    settings.ClientId = QStringLiteral("vek-metrics");
    settings.TopicPrefix = QStringLiteral("plant/m");
    QString why;
    ASSERT_TRUE(WriteMqttSettings(settings, &why)) << why.toStdString();
    StartServer();
    // Connected first, then at least one value published, before the text is checked.
    ASSERT_TRUE(WaitFor([this] { return Sample(Get(), "vek_mqtt_connected") == 1.0; }));
    ASSERT_TRUE(WaitFor([this] { return Sample(Get(), "vek_mqtt_values_published_total").value_or(0) > 0; }));
    const QByteArray metrics = Get();
    ExpectPromtoolPasses(metrics);
    // Exactly one connect: no reconnect happened during startup.
    EXPECT_EQ(Sample(metrics, "vek_mqtt_connects_total"), 1.0);
    EXPECT_EQ(Sample(metrics, "vek_project_connected", {kCom}), 1.0);

    // A write to the serial device: answered ok once the device acknowledged it, its time counted.
    mqtttest::Client writer("metrics-writer");
    ASSERT_TRUE(writer.Connect(broker_->Port()));
    // The result topic is subscribed before the write is published, so the reply cannot be missed.
    ASSERT_TRUE(writer.Subscribe("plant/m/Serial/Count/set/result"));
    // The topic is the prefix, the project's DispName "Serial" and the variable name "Count", then
    // "set".
    ASSERT_TRUE(writer.Publish("plant/m/Serial/Count/set", "77"));
    const auto result = writer.WaitFor(
        "plant/m/Serial/Count/set/result", [](const QByteArray&) { return true; }, 0, kWaitMs);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(QJsonDocument::fromJson(result->Payload).object()["ok"], QJsonValue(true));
    const QByteArray after = Get();
    // Only the Serial project counts the write; the LAN project's acknowledgement count stays at
    // zero.
    EXPECT_EQ(Sample(after, "vek_writes_total", {kCom, "result=\"acknowledged\""}), 1.0);
    EXPECT_EQ(Sample(after, "vek_write_ack_seconds_count", {kCom}), 1.0);
    EXPECT_EQ(Sample(after, "vek_write_ack_seconds_bucket", {kCom, "le=\"+Inf\""}), 1.0);
    EXPECT_EQ(Sample(after, "vek_write_ack_seconds_count", {kLan}), 0.0);
    ExpectPromtoolPasses(after);
}

}  // namespace
