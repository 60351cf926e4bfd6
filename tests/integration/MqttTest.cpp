// The MQTT publisher of a real "VekOpcServer" process serving a simulated plant, against a real
// mosquitto broker: retained values and device states with their JSON, writes through "/set" whose
// results follow the device's answer and carry their ids, an MQTT 5 request answered on its response
// topic with its correlation data (mosquitto_pub -V mqttv5), a device falling silent, a broker
// restart with a write sent while the server was away from it, writes sent while the server was
// stopped (a stale one refused, a fresh one carried out), a broker of MQTT 3.1.1 only, and TLS
// with a test CA and a password.

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "server/mqtt/MqttSettings.h"
#include "support/HttpClient.h"
#include "support/MqttTestSupport.h"
#include "support/TestEnv.h"
#include "unit/server/ModbusTestSupport.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <map>
#include <memory>
#include <vector>

namespace {

// Upper bound in milliseconds for each wait on a process, a broker message or a log line; the
// waits return as soon as their condition holds.
constexpr int kWaitMs = 60000;
// PlantJson and WriteConfig both use this password and the checksum below, so the configured
// projects match the simulated devices.
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
// Given to the server through SettingsFor; every topic the tests watch or publish starts with it.
const QByteArray kPrefix = "plant/t";

// Builds a serial from an index: "5", the index zero-padded to nine digits, then "0". Index 1
// gives "50000000010" before NormalizeSerial. The plant and the config both call it, so index d
// names the same device on both sides.
QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("5%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

// One variable, used for both the simulated device and the server's configuration. The tests show
// what type and rw do: Count (type 2) takes whole numbers only, Temp (type 3) is read as a float,
// and Pump (type 1) is published as true. Flow/h, the only entry with rw 1, has its writes refused
// as read-only.
struct TPlantVar {
    int id;
    const char* name;
    int type;
    int rw;
    double value;
};
// The '/' in "Flow/h" checks that the server escapes it within one topic level, as "Flow%2Fh".
const TPlantVar kVars[] = {
    {1, "Count", 2, 0, 1234}, {2, "Temp", 3, 0, 21.7}, {3, "Pump", 1, 0, 1}, {4, "Flow/h", 3, 1, 3.5}};

// Simulator input: two devices, Serial(0) and Serial(1), each holding every variable of kVars at
// its start value. It also sets session limits and a 200 ms refresh interval for simulated servers
// bound to localhost.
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

// "泵站" and "Tank #1" on the plant's devices, "Missing" on a device the plant lacks.
void WriteConfig(const QString& fileName, int loginPort) {
    // Writes one project per name, three in all, each logging in at the simulator's login port.
    // The third takes Serial(2), which PlantJson never creates. On failure, ASSERT_TRUE returns
    // only from this function.
    TOpcPlainCfgFile cfg;
    TOpcCfgVarList vars;
    for (const TPlantVar& v : kVars) {
        vars.push_back(
            TOpcCfgVar{v.id, QString::fromUtf8(v.name), v.type, v.rw, modbustest::NetTypeOf(v.type), false});
    }
    const QString names[] = {QStringLiteral("泵站"), QStringLiteral("Tank #1"), QStringLiteral("Missing")};
    for (int d = 0; d < 3; ++d) {
        modbustest::AddPlantProject(cfg, Serial(d), loginPort, kPassword, kChecksum, &vars);
        // The display name becomes the device's level in the topics, as kPump, kTank and kMissing
        // show.
        cfg.Projects.back()->DispName = names[d];
    }
    ASSERT_TRUE(SaveToFile(cfg, fileName));
}

const QByteArray kPump = kPrefix + "/泵站";
// The Chinese name of kPump goes into the topic as plain UTF-8, while the '#' of "Tank #1" appears
// as %23, since '#' is a wildcard in MQTT filters.
const QByteArray kTank = kPrefix + "/Tank %231";
const QByteArray kMissing = kPrefix + "/Missing";

// Returns an empty object when the payload is not a JSON object, so IsGood then yields false
// instead of failing.
QJsonObject Json(const QByteArray& payload) {
    return QJsonDocument::fromJson(payload).object();
}
bool IsGood(const QByteArray& payload) {
    return Json(payload)["q"].toString() == QStringLiteral("good");
}

// A VekOpcServer process on the plant, reading the MQTT settings of the test's store.
class ServerProcess {
  public:
    // Starts the process at once; the caller checks Running. VEKOPC_HOME points it at the test's
    // home with the config file. The offscreen platform lets it run without a display. VEKOPC_HTTP
    // is set to an empty value when httpPort is 0, as in the TLS test.
    explicit ServerProcess(const QString& home, int httpPort = 0) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VEKOPC_HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VEKOPC_HTTP"),
                   httpPort != 0 ? QStringLiteral("127.0.0.1:%1").arg(httpPort) : QString());
        process_.setProcessEnvironment(env);
        process_.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-K")});
    }
    // Asks the process to end and waits up to kWaitMs, killing it only if it has not ended by
    // then. The tests expect the server to publish "offline" once it ends this way.
    ~ServerProcess() {
        process_.terminate();
        if (!process_.waitForFinished(kWaitMs)) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    // Copying is deleted because each object owns one child process, which its destructor ends.
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // True at once for a running process; otherwise waits up to kWaitMs for it to start, and is
    // false if it never does.
    bool Running() { return process_.state() == QProcess::Running || process_.waitForStarted(kWaitMs); }
    // Standard error so far (the journal lines).
    QByteArray Log() {
        process_.waitForReadyRead(10);  // no event loop here: reading waits
        // Appends to log_ so earlier output is kept, since readAllStandardError returns only what
        // arrived after the last read.
        log_ += process_.readAllStandardError();
        return log_;
    }
    bool LogShows(const QByteArray& text) {
        // Polls Log until the text appears or kWaitMs passes; text logged before the call counts
        // as well.
        return mqtttest::WaitUntil([&] { return Log().contains(text); }, kWaitMs);
    }

  private:
    QProcess process_;
    QByteArray log_;
};

// Host is left at its default here; only the TLS test sets it.
TMqttSettings SettingsFor(int port) {
    TMqttSettings settings;
    settings.Enabled = true;
    settings.Port = port;
    settings.ClientId = QStringLiteral("vek-test");
    settings.TopicPrefix = QString::fromUtf8(kPrefix);
    return settings;
}

class Mqtt : public ::testing::Test {
  protected:
    // Runs once for all Mqtt tests, which share the simulator, broker and server through the
    // static members. The order matters: the simulator must run before WriteConfig so its login
    // port is known. The broker must run before the settings so its port is known. The settings
    // must be written before the server starts and reads them. The setup ends by waiting for a
    // good Count from both plant devices, so no test begins before values flow.
    static void SetUpTestSuite() {
        const QString root = testenv::FreshDir(QStringLiteral("mqtt"));
        home_ = root + QStringLiteral("/home");
        QDir(root).mkpath(QStringLiteral("home"));
        const QString plant = root + QStringLiteral("/plant.json");
        testenv::WriteFile(plant, PlantJson());
        sim_ = std::make_unique<DevSimRunner>();
        ASSERT_TRUE(sim_->Start(plant));
        WriteConfig(home_ + QStringLiteral("/VekOpc.Dat"), sim_->LoginPort());
        broker_ =
            std::make_unique<mqtttest::Broker>(root + QStringLiteral("/broker"), modbustest::FreePort());
        ASSERT_TRUE(broker_->Start());
        QString why;
        ASSERT_TRUE(WriteMqttSettings(SettingsFor(broker_->Port()), &why)) << why.toStdString();
        httpPort_ = modbustest::FreePort();
        server_ = std::make_unique<ServerProcess>(home_, httpPort_);
        ASSERT_TRUE(server_->Running());
        const auto watcher = Watcher("watch-start");
        for (const QByteArray& device : {kPump, kTank}) {
            ASSERT_TRUE(watcher->WaitFor(device + "/Count", IsGood, 0, kWaitMs))
                << "no good values of the devices";
        }
    }
    // Ends the server first, while the broker and simulator it talks to are still up.
    static void TearDownTestSuite() {
        server_.reset();
        broker_.reset();
        sim_.reset();
    }

    // A client that sees everything under the prefix, retained messages first.
    static std::unique_ptr<mqtttest::Client> Watcher(const QByteArray& id) {
        // Uses EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A failed connect leaves a client whose waits then time out.
        auto client = std::make_unique<mqtttest::Client>(id);
        EXPECT_TRUE(client->Connect(broker_->Port()));
        EXPECT_TRUE(client->Subscribe(kPrefix + "/#"));
        return client;
    }
    static QJsonObject Result(mqtttest::Client& client, const QByteArray& setTopic, std::size_t seen) {
        // Takes the first message on setTopic's "/result" topic at index seen or later, whatever
        // it says. seen counts the results this client has already had there, so 0 means its
        // first.
        const auto result = client.WaitFor(
            setTopic + "/result", [](const QByteArray&) { return true; }, seen, kWaitMs);
        EXPECT_TRUE(result.has_value()) << setTopic.toStdString();
        // Returns an empty object on timeout, so the caller's comparisons fail instead of
        // dereferencing nothing.
        return result ? Json(result->Payload) : QJsonObject{};
    }
    // The simulator's record of writes its devices received. Tests call it once beforehand to drop
    // earlier writes, so a later call yields only the writes since then.
    static QJsonArray DeviceWrites() { return sim_->Control(R"({"cmd":"writes"})")["writes"].toArray(); }
    // A new server process once the last one has ended (and said "offline"), serving good values.
    static void StartServer() {
        // Waits for "offline" first, so it must follow the end of the previous server process.
        // seen makes the good Count awaited below one published after this point, not the retained
        // value from the earlier server.
        const auto watcher = Watcher("watch-restart");
        ASSERT_TRUE(
            watcher->WaitFor(kPrefix + "/status", [](const QByteArray& p) { return p == "offline"; }));
        const std::size_t seen = watcher->Messages(kPump + "/Count").size();
        // Reuses home_ and httpPort_, so the new process reads the same config plus any MQTT
        // settings the test wrote since.
        server_ = std::make_unique<ServerProcess>(home_, httpPort_);
        ASSERT_TRUE(server_->Running());
        ASSERT_TRUE(watcher->WaitFor(kPrefix + "/status", [](const QByteArray& p) { return p == "online"; }));
        ASSERT_TRUE(watcher->WaitFor(kPump + "/Count", IsGood, seen, kWaitMs));
    }
    // The results on `topic` from the `seen`th on, once there are `count`.
    static std::vector<QJsonObject> Results(mqtttest::Client& client, const QByteArray& topic,
                                            std::size_t seen, std::size_t count) {
        std::vector<QJsonObject> results;
        // Pump lets the client take in messages while polling. The WaitUntil result is ignored: on
        // timeout fewer than count results come back, and the callers' size checks report it. More
        // than count may come back if more arrived.
        mqtttest::WaitUntil(
            [&] {
                client.Pump();
                return client.Messages(topic).size() >= seen + count;
            },
            kWaitMs);
        const std::vector<mqtttest::Client::Message> all = client.Messages(topic);
        for (std::size_t i = seen; i < all.size(); ++i) {
            results.push_back(Json(all[i].Payload));
        }
        return results;
    }

    // These statics are shared by all Mqtt tests, so a test that replaces server_ leaves the new
    // process for the tests after it.
    static inline QString home_;
    static inline int httpPort_ = 0;
    static inline std::unique_ptr<DevSimRunner> sim_;
    static inline std::unique_ptr<mqtttest::Broker> broker_;
    static inline std::unique_ptr<ServerProcess> server_;
};

TEST_F(Mqtt, ValuesAndStatesArriveRetainedAsJson) {
    const auto watcher = Watcher("watch-values");
    ASSERT_TRUE(watcher->WaitFor(kPump + "/Count", IsGood)) << "no good value of Count";
    // "online" is the server's value on kPrefix/status, the topic that turns "offline" when the
    // server ends.
    EXPECT_EQ(watcher->WaitFor(kPrefix + "/status", [](const QByteArray&) { return true; })->Payload,
              "online");
    const auto count = watcher->WaitFor(kPump + "/Count", IsGood);
    // This watcher subscribed after Count was first published, so the flag shows the broker stored
    // the message.
    EXPECT_TRUE(count->Retain) << "a late subscriber gets the last value";
    const QJsonObject countJson = Json(count->Payload);
    EXPECT_EQ(countJson["v"].toDouble(), 1234);
    // The timestamp must parse as ISO 8601 with milliseconds and end in 'Z', that is, be given in
    // UTC.
    EXPECT_TRUE(QDateTime::fromString(countJson["ts"].toString(), Qt::ISODateWithMs).isValid());
    EXPECT_TRUE(countJson["ts"].toString().endsWith(QLatin1Char('Z')));
    const QJsonObject temp = Json(watcher->WaitFor(kPump + "/Temp", IsGood)->Payload);
    EXPECT_EQ(temp["v"].toDouble(), 21.7) << "a float by its single-precision text";
    EXPECT_EQ(Json(watcher->WaitFor(kPump + "/Pump", IsGood)->Payload)["v"], QJsonValue(true));
    // A '/' and a '#' of a name are escaped within their level.
    EXPECT_TRUE(watcher->WaitFor(kTank + "/Flow%2Fh", IsGood));
    const QJsonObject state =
        Json(watcher->WaitFor(kPump + "/$state", [](const QByteArray&) { return true; })->Payload);
    EXPECT_EQ(state["connected"], QJsonValue(true));
    EXPECT_FALSE(state["state"].toString().isEmpty());
    // A device never reached has no values: null, not a zero it never held.
    const auto never = watcher->WaitFor(kMissing + "/Count", [](const QByteArray&) { return true; });
    ASSERT_TRUE(never.has_value());
    // Compared as exact text, so the key order and the JSON nulls for v and ts are checked too.
    EXPECT_EQ(never->Payload, R"({"v":null,"q":"bad","ts":null})");
}

TEST_F(Mqtt, AWriteIsAnsweredAfterTheDevicesAnswer) {
    const auto watcher = Watcher("watch-writes");
    ASSERT_TRUE(watcher->WaitFor(kPump + "/Count", IsGood));
    DeviceWrites();  // forget earlier ones
    const QByteArray set = kPump + "/Count/set";
    ASSERT_TRUE(watcher->Publish(set, "77"));
    // Index 0 is the first result this fresh watcher sees on the topic. A bare number payload
    // carries no id, so its result has none.
    EXPECT_EQ(Result(*watcher, set, 0), (QJsonObject{{"ok", true}}));
    const QJsonArray writes = DeviceWrites();
    ASSERT_EQ(writes.size(), 1) << "the device had the write before the client heard ok";
    // Id 1 is Count's variable id in kVars.
    EXPECT_EQ(writes[0].toObject()["id"].toInt(), 1);
    EXPECT_EQ(writes[0].toObject()["value"].toDouble(), 77);
    EXPECT_TRUE(watcher->WaitFor(kPump + "/Count",
                                 [](const QByteArray& p) { return Json(p)["v"].toDouble() == 77; }));

    // Refused by the device, and never published as the value: the next value published after it
    // is the device's next write, and nothing between them says 5.
    const std::size_t before = watcher->Messages(kPump + "/Count").size();
    // Switches the Pump device, Serial(0), to refuse writes. It is switched back to "ack" right
    // after the one refused write, so later steps and tests find it accepting.
    sim_->Control(
        QStringLiteral(R"({"cmd":"writemode","serial":"%1","mode":"nak"})").arg(Serial(0)).toUtf8());
    ASSERT_TRUE(watcher->Publish(set, R"({"v": 5})"));
    // Index 1: the second result on the topic, the refusal.
    EXPECT_EQ(Result(*watcher, set, 1)["error"].toString(), QStringLiteral("the device refused the write"));
    sim_->Control(
        QStringLiteral(R"({"cmd":"writemode","serial":"%1","mode":"ack"})").arg(Serial(0)).toUtf8());
    ASSERT_TRUE(watcher->Publish(set, "78"));
    EXPECT_EQ(Result(*watcher, set, 2), (QJsonObject{{"ok", true}}));
    // Searching from before means the 78 found was published after the refused write.
    EXPECT_TRUE(watcher->WaitFor(
        kPump + "/Count", [](const QByteArray& p) { return Json(p)["v"].toDouble() == 78; }, before));
    const std::vector<mqtttest::Client::Message> published = watcher->Messages(kPump + "/Count");
    for (std::size_t i = before; i < published.size(); ++i) {
        EXPECT_NE(Json(published[i].Payload)["v"].toDouble(), 5) << published[i].Payload.toStdString();
    }
    // Both writes reached the device, refused or not. The cases below are turned down by the
    // server without any device being asked.
    EXPECT_EQ(DeviceWrites().size(), 2) << "the refused write and the next";
    struct Case {
        QByteArray topic;
        QByteArray payload;
        const char* error;
    };
    // Covers a read-only variable, a payload that is not a number, an object with a key other than
    // v, id and ts, and a variable name the device lacks.
    const Case cases[] = {
        {kTank + "/Flow%2Fh/set", "1", "the variable is read-only"},
        {kPump + "/Temp/set", "warm", "the payload is neither a number nor {\"v\": number}"},
        {kPump + "/Temp/set", R"({"value": 1})",
         "the payload's object holds other keys than \"v\", \"id\" and \"ts\""},
        {kPump + "/Nothing/set", "1", "unknown device or variable"}};
    for (const Case& c : cases) {
        // seen is taken for each case, because two cases share the Temp topic and the second must
        // not pick up the first one's result.
        const std::size_t seen = watcher->Messages(c.topic + "/result").size();
        ASSERT_TRUE(watcher->Publish(c.topic, c.payload));
        const QJsonObject result = Result(*watcher, c.topic, seen);
        EXPECT_EQ(result["ok"], QJsonValue(false)) << c.payload.toStdString();
        EXPECT_EQ(result["error"].toString(), QString::fromUtf8(c.error));
    }
    EXPECT_EQ(DeviceWrites().size(), 0) << "none of these reached a device";

    // These counts cover the time since the server started, and no earlier test writes. ok is 2
    // for the writes of 77 and 78; failed is 5, the refused write plus the four cases above.
    const QByteArray metrics = httptest::Get(httpPort_, "/metrics").Body;
    EXPECT_TRUE(metrics.contains("\nvek_mqtt_connected 1\n")) << metrics.toStdString();
    EXPECT_TRUE(metrics.contains("\nvek_mqtt_writes_total{result=\"ok\"} 2\n"));
    EXPECT_TRUE(metrics.contains("\nvek_mqtt_writes_total{result=\"failed\"} 5\n"));
}

TEST_F(Mqtt, ASilentDeviceTurnsItsStateAndQualitiesAndBack) {
    const auto watcher = Watcher("watch-silent");
    ASSERT_TRUE(watcher->WaitFor(kTank + "/Count", IsGood));
    const std::size_t seen = watcher->Messages(kTank + "/Count").size();
    // Makes the Tank device, Serial(1), stop answering while the Pump device keeps running.
    sim_->Control(
        QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"silent","on":true})").arg(Serial(1)).toUtf8());
    EXPECT_TRUE(watcher->WaitFor(
        kTank + "/$state", [](const QByteArray& p) { return Json(p)["connected"] == QJsonValue(false); }));
    // Its project stays logged in at the data server; the state carries the device's fault.
    EXPECT_TRUE(watcher->WaitFor(kTank + "/$state", [](const QByteArray& p) {
        return Json(p)["error"].toString() == NetErrorText(neComm);
    }));
    // Searching from seen on means Count's good value from before the fault does not count.
    EXPECT_TRUE(watcher->WaitFor(
        kTank + "/Count", [](const QByteArray& p) { return !IsGood(p); }, seen));
    EXPECT_TRUE(IsGood(*watcher->Last(kPump + "/Count"))) << "the other device goes on";
    sim_->Control(QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"silent","on":false})")
                      .arg(Serial(1))
                      .toUtf8());
    EXPECT_TRUE(watcher->WaitFor(
        kTank + "/$state", [](const QByteArray& p) { return Json(p)["connected"] == QJsonValue(true); }));
    // Searching from seen + 1 means a good value counts only after at least one more Count message
    // has followed the one at seen.
    EXPECT_TRUE(watcher->WaitFor(kTank + "/Count", IsGood, seen + 1));
}

TEST_F(Mqtt, AfterABrokerRestartPublishingResumesAndAWriteSentMeanwhileArrives) {
    {
        // The watcher lives in its own scope, so its client ends before the broker stops.
        const auto watcher = Watcher("watch-before");
        ASSERT_TRUE(watcher->WaitFor(kPump + "/Count", IsGood));
    }
    DeviceWrites();
    // Stops the broker while the server is still running; the server's log must then report the
    // lost connection.
    broker_->Stop();
    ASSERT_TRUE(server_->LogShows("the connection was lost"));
    // The server tries again after 1 s, then 2 s: the write goes in between, to its lasting session.
    QThread::msleep(1500);
    // Per the comment above, the broker comes back between the server's first and second retries,
    // so the write below is published while the server is not connected.
    ASSERT_TRUE(broker_->Start());
    const auto watcher = Watcher("watch-after");
    const QByteArray set = kPump + "/Count/set";
    ASSERT_TRUE(watcher->Publish(set, "88"));
    // The ok shows that the write published while the server was away reached it after it
    // reconnected.
    EXPECT_EQ(Result(*watcher, set, 0), (QJsonObject{{"ok", true}}));
    const QJsonArray writes = DeviceWrites();
    ASSERT_EQ(writes.size(), 1);
    EXPECT_EQ(writes[0].toObject()["value"].toDouble(), 88);
    EXPECT_TRUE(watcher->WaitFor(kPump + "/Count", [](const QByteArray& p) {
        return Json(p)["v"].toDouble() == 88;
    })) << "values are published again";
    // The last status message: the server says "online" again after reconnecting.
    EXPECT_EQ(watcher->Last(kPrefix + "/status"), QByteArray("online"));
}

TEST_F(Mqtt, TwoQuickWritesToOneVariableGetTheirOwnResults) {
    const auto watcher = Watcher("watch-ids");
    ASSERT_TRUE(watcher->WaitFor(kPump + "/Count", IsGood));
    DeviceWrites();
    const QByteArray set = kPump + "/Count/set";
    const QByteArray result = set + "/result";
    // Counted before publishing, so Results returns only the results of these three writes.
    const std::size_t seen = watcher->Messages(result).size();
    ASSERT_TRUE(watcher->Publish(set, R"({"v": 31, "id": "first"})"));
    ASSERT_TRUE(watcher->Publish(set, R"({"v": 1.5, "id": "second"})"));  // Count holds whole numbers
    ASSERT_TRUE(watcher->Publish(set, R"({"v": 32, "id": "third"})"));
    // Results may arrive in any order, so they are matched by id, not by position.
    const std::vector<QJsonObject> results = Results(*watcher, result, seen, 3);
    ASSERT_EQ(results.size(), 3u);
    std::map<QString, QJsonObject> byId;
    for (const QJsonObject& r : results) {
        byId[r["id"].toString()] = r;
    }
    EXPECT_EQ(byId["first"], (QJsonObject{{"ok", true}, {"id", "first"}}));
    // 1.5 is refused because Count holds whole numbers, and it never reaches the device, so the
    // device records only 31 and 32, in the order sent.
    EXPECT_EQ(
        byId["second"],
        (QJsonObject{{"ok", false}, {"error", "the variable holds whole numbers only"}, {"id", "second"}}));
    EXPECT_EQ(byId["third"], (QJsonObject{{"ok", true}, {"id", "third"}}));
    const QJsonArray writes = DeviceWrites();
    ASSERT_EQ(writes.size(), 2) << "the device had both before their results";
    EXPECT_EQ(writes[0].toObject()["value"].toDouble(), 31);
    EXPECT_EQ(writes[1].toObject()["value"].toDouble(), 32);
}

TEST_F(Mqtt, AnMqtt5RequestIsAnsweredOnItsResponseTopicWithItsCorrelationData) {
    // The client speaks MQTT 5, so replies carry their correlation data in Message::Correlation.
    mqtttest::Client watcher("watch-v5", MQTT_PROTOCOL_V5);
    ASSERT_TRUE(watcher.Connect(broker_->Port()));
    ASSERT_TRUE(watcher.Subscribe("replies/#"));
    ASSERT_TRUE(watcher.Subscribe(kPrefix + "/#"));
    ASSERT_TRUE(watcher.WaitFor(kPump + "/Count", IsGood));
    // Sends one write with mosquitto_pub at QoS 1, carrying the MQTT 5 response topic replies/vek
    // and the given correlation data. execute returns the tool's exit code, 0 on success.
    const auto publish = [](const QByteArray& payload, const QString& correlation) {
        return QProcess::execute(
            QStringLiteral("mosquitto_pub"),
            {"-V", "mqttv5", "-p", QString::number(broker_->Port()), "-q", "1", "-t",
             QString::fromUtf8(kPump + "/Count/set"), "-m", QString::fromUtf8(payload), "-D", "publish",
             "response-topic", "replies/vek", "-D", "publish", "correlation-data", correlation});
    };
    ASSERT_EQ(publish(R"({"v": 41, "id": "m5"})", QStringLiteral("corr-1")), 0);
    // v is a string here, so this write fails; its id and correlation data still come back.
    ASSERT_EQ(publish(R"({"v": "x", "id": "m5-bad"})", QStringLiteral("corr-2")), 0);
    ASSERT_TRUE(mqtttest::WaitUntil(
        [&] {
            watcher.Pump();
            return watcher.Messages("replies/vek").size() >= 2;
        },
        kWaitMs));
    // Replies are keyed by correlation data, because their order is not fixed.
    std::map<QByteArray, mqtttest::Client::Message> byCorrelation;
    for (const mqtttest::Client::Message& m : watcher.Messages("replies/vek")) {
        ASSERT_TRUE(m.Correlation.has_value()) << m.Payload.toStdString();
        byCorrelation[*m.Correlation] = m;
    }
    EXPECT_EQ(Json(byCorrelation["corr-1"].Payload), (QJsonObject{{"ok", true}, {"id", "m5"}}));
    EXPECT_EQ(Json(byCorrelation["corr-2"].Payload)["id"].toString(), QStringLiteral("m5-bad"));
    EXPECT_EQ(Json(byCorrelation["corr-2"].Payload)["ok"], QJsonValue(false));
    // The answer goes only to the response topic, not to Count's "/result" topic.
    EXPECT_TRUE(watcher.Messages(kPump + "/Count/set/result").empty()) << "only on the response topic";
}

TEST_F(Mqtt, WritesSentWhileTheServerIsStoppedAreTakenAtItsStartUnlessTooOld) {
    const auto watcher = Watcher("watch-stopped");
    ASSERT_TRUE(watcher->WaitFor(kPump + "/Count", IsGood));
    // Ends the server; the writes below go to the broker while no server is connected.
    server_.reset();
    ASSERT_TRUE(watcher->WaitFor(kPrefix + "/status", [](const QByteArray& p) { return p == "offline"; }));
    DeviceWrites();
    const QByteArray set = kPump + "/Count/set";
    const std::size_t seen = watcher->Messages(set + "/result").size();
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    // Publishes a write with an id and a UTC ts in ISO form with milliseconds; the server judges
    // the write's age by this ts.
    const auto write = [&](int value, const char* id, std::int64_t ts) {
        return watcher->Publish(
            set, QStringLiteral(R"({"v": %1, "id": "%2", "ts": "%3"})")
                     .arg(value)
                     .arg(QLatin1String(id),
                          QDateTime::fromMSecsSinceEpoch(ts, Qt::UTC).toString(Qt::ISODateWithMs))
                     .toUtf8());
    };
    // An hour old, and as fresh as it gets: both kept by the broker for the server's MQTT 5 session.
    ASSERT_TRUE(write(51, "old", now - 3600000));
    ASSERT_TRUE(write(52, "fresh", now));
    // Seeing the fresh write, sent after the old one, shows the broker has taken both before the
    // server starts.
    ASSERT_TRUE(watcher->WaitFor(set, [](const QByteArray& p) { return p.contains("fresh"); }))
        << "the broker has them";
    // StartServer's wait for "offline" is met by the status this server's end already produced.
    StartServer();
    const std::vector<QJsonObject> results = Results(*watcher, set + "/result", seen, 2);
    ASSERT_EQ(results.size(), 2u);
    std::map<QString, QJsonObject> byId;
    for (const QJsonObject& r : results) {
        byId[r["id"].toString()] = r;
    }
    EXPECT_EQ(byId["old"]["ok"], QJsonValue(false));
    // An hour old means an age of at least 3600 s, as in "the write is 3605 s old, older than 60
    // s". Only the leading 3 and the ending are checked, because the exact seconds depend on how
    // long the restart took.
    EXPECT_TRUE(byId["old"]["error"].toString().startsWith(QStringLiteral("the write is 3")))
        << byId["old"]["error"].toString().toStdString();
    EXPECT_TRUE(byId["old"]["error"].toString().endsWith(QStringLiteral(" s old, older than 60 s")));
    EXPECT_EQ(byId["fresh"], (QJsonObject{{"ok", true}, {"id", "fresh"}}));
    const QJsonArray writes = DeviceWrites();
    ASSERT_EQ(writes.size(), 1) << "only the fresh one reached the device";
    EXPECT_EQ(writes[0].toObject()["value"].toDouble(), 52);
}

TEST_F(Mqtt, ABrokerOfMqtt311OnlyIsSpokenToIn311AfterOneLogLine) {
    // A relay in front of the broker that accepts only MQTT 3.1.1; a port of 0 means it failed to
    // start.
    const mqtttest::Mqtt311Relay relay(broker_->Port());
    ASSERT_NE(relay.Port(), 0);
    QString why;
    ASSERT_TRUE(WriteMqttSettings(SettingsFor(relay.Port()), &why)) << why.toStdString();
    // The new settings take effect through a new server process. The old one is ended first, as
    // StartServer requires.
    server_.reset();
    StartServer();
    EXPECT_TRUE(server_->LogShows("with MQTT 3.1.1, topics under plant/t")) << server_->Log().toStdString();
    // The protocol levels of the connect attempts the relay saw: 5 (MQTT 5), which it refused,
    // then 4 (MQTT 3.1.1).
    EXPECT_EQ(relay.Levels(), (std::vector<int>{5, 4}));
    // Exactly once: the switch to 3.1.1 is logged a single time, not on every connect.
    EXPECT_EQ(server_->Log().count("MQTT 5 refused, speaking MQTT 3.1.1 with it from now on"), 1)
        << server_->Log().toStdString();
    const auto watcher = Watcher("watch-311");
    const QByteArray set = kPump + "/Count/set";
    ASSERT_TRUE(watcher->Publish(set, R"({"v": 61, "id": "via-311"})"));
    EXPECT_EQ(Result(*watcher, set, 0), (QJsonObject{{"ok", true}, {"id", "via-311"}}));

    // Points the server back at the broker itself and restarts it, so later tests find the suite's
    // server as before. The relay ends only after that.
    ASSERT_TRUE(WriteMqttSettings(SettingsFor(broker_->Port()), &why)) << why.toStdString();
    server_.reset();
    StartServer();
}

// A broker that wants TLS (certificate of a test CA) and a password.
TEST(MqttTls, WrongCredentialsAreLoggedThenTheRightOnesConnectOverTls) {
    // Uses its own simulator, broker and server, apart from the Mqtt suite's.
    const QString root = testenv::FreshDir(QStringLiteral("mqtt-tls"));
    // Runs a shell command inside root and returns its exit code.
    const auto run = [&](const QString& command) {
        return QProcess::execute(QStringLiteral("bash"),
                                 {QStringLiteral("-c"), QStringLiteral("cd '%1' && %2").arg(root, command)});
    };
    // Creates a test CA, a server key, and a certificate signed by that CA whose subjectAltName
    // names localhost and 127.0.0.1. It also writes a password file for the user gateway.
    ASSERT_EQ(
        run(QStringLiteral(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
            "ca.crt "
            "-days 2 -subj /CN=VekTestCA 2>/dev/null && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
            "server.csr "
            "-subj /CN=localhost 2>/dev/null && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san && "
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days "
            "2 "
            "-extfile san 2>/dev/null && mosquitto_passwd -c -b passwd gateway 'a long password, longer than "
            "16'")),
        0);
    const QString plant = root + QStringLiteral("/plant.json");
    testenv::WriteFile(plant, PlantJson());
    DevSimRunner sim;
    ASSERT_TRUE(sim.Start(plant));
    const QString home = root + QStringLiteral("/home");
    QDir(root).mkpath(QStringLiteral("home"));
    WriteConfig(home + QStringLiteral("/VekOpc.Dat"), sim.LoginPort());
    // Broker config: TLS with the server certificate, and logins checked against the password
    // file.
    mqtttest::Broker broker(root + QStringLiteral("/broker"), modbustest::FreePort(),
                            QStringLiteral("cafile %1/ca.crt\ncertfile %1/server.crt\nkeyfile %1/server.key\n"
                                           "password_file %1/passwd")
                                .arg(root));
    ASSERT_TRUE(broker.Start());

    TMqttSettings settings = SettingsFor(broker.Port());
    settings.Host = QStringLiteral("127.0.0.1");
    settings.CaFile = root + QStringLiteral("/ca.crt");
    settings.Username = QStringLiteral("gateway");
    // A wrong password first, which the broker must refuse.
    settings.Password = QStringLiteral("not it");
    QString why;
    ASSERT_TRUE(WriteMqttSettings(settings, &why));
    {
        // Own scope, so this process ends before the second one starts with the right password.
        ServerProcess server(home);
        ASSERT_TRUE(server.Running());
        EXPECT_TRUE(server.LogShows("the broker refused the connection")) << server.Log().toStdString();
    }
    // The same password that mosquitto_passwd wrote into the password file above.
    settings.Password = QStringLiteral("a long password, longer than 16");
    ASSERT_TRUE(WriteMqttSettings(settings, &why));
    ServerProcess server(home);
    ASSERT_TRUE(server.Running());
    EXPECT_TRUE(server.LogShows("connected to the broker 127.0.0.1:")) << server.Log().toStdString();
}

}  // namespace
