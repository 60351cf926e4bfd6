// The MQTT publisher's thread against a real broker while the test's thread steps the core: values
// and status go out, a write taken on the publisher's thread reaches the device and its result
// follows the acknowledgement (on an MQTT 5 client's response topic with its correlation data when
// it gives them), a stop says "offline", a write published while the publisher is away arrives
// when it is back, and a broker of MQTT 3.1.1 only is spoken to in 3.1.1. Also run under
// ThreadSanitizer.

#include "server/mqtt/MqttGateway.h"
#include "support/MqttTestSupport.h"
#include "support/TestEnv.h"
#include "unit/server/ModbusTestSupport.h"
#include "unit/server/ServerCoreFixture.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>

using namespace servercore;  // NOLINT(google-build-using-namespace)

namespace {

class MqttGatewayCore : public ServerCore {
  protected:
    // The core's packets are handled under its lock, as the main thread does.
    template <class F>
    auto Locked(F f) {
        const std::lock_guard core(main_->CoreLock());
        return f();
    }
    // Steps the core on this thread until `done`, answering writes with an acknowledgement.
    bool StepUntil(const std::function<bool()>& done) {
        return mqtttest::WaitUntil([&] {
            Step();
            Locked([&] {
                const std::vector<TQmPacket> writes = Sent(ptIOWrite);
                if (writes.size() > acknowledged_) {
                    Prj().OnReceive(linktest::Harness::Reply(writes.back(), ptIOWriteACK));
                    acknowledged_ = writes.size();
                }
            });
            return done();
        });
    }

    // Device "Pump" with three variables, read once.
    void BootPump() {
        WriteConfig([](TOpcCfgFile& cfg) {
            AddDevice(cfg, "10000000008", 3);
            cfg.Projects.back()->DispName = QStringLiteral("Pump");
        });
        Boot();
        Connect(8, 3, 8, 3);
        Step();
        AnswerRead(Sent(ptIORead).back(), [](int id) { return static_cast<std::uint32_t>(id * 10); });
    }
    static TMqttSettings Settings(int port) {
        TMqttSettings settings;
        settings.Enabled = true;
        settings.Port = port;
        settings.ClientId = QStringLiteral("gateway-under-test");
        settings.TopicPrefix = QStringLiteral("u");
        return settings;
    }
    static bool Any(const QByteArray& /*payload*/) { return true; }
    static bool IsGood20(const QByteArray& p) {
        const QJsonObject o = QJsonDocument::fromJson(p).object();
        return o["v"].toInt() == 20 && o["q"].toString() == QStringLiteral("good");
    }

    std::size_t acknowledged_ = 0;
};

TEST_F(MqttGatewayCore, PublishesAndCarriesAWriteWhileTheCoreSteps) {
    BootPump();
    TVekIOServer& io = Prj().IO(0);
    mqtttest::Broker broker(testenv::FreshDir(QStringLiteral("mqtt-gateway")), modbustest::FreePort());
    ASSERT_TRUE(broker.Start());
    mqtttest::Client watcher("watcher", MQTT_PROTOCOL_V5);
    ASSERT_TRUE(watcher.Connect(broker.Port()));
    ASSERT_TRUE(watcher.Subscribe("u/#"));
    ASSERT_TRUE(watcher.Subscribe("replies/#"));

    TMqttGateway gateway(*main_);
    QString why;
    ASSERT_TRUE(gateway.Start(Settings(broker.Port()), &why)) << why.toStdString();
    EXPECT_TRUE(StepUntil([&] { return watcher.WaitFor("u/Pump/v2", IsGood20, 0, 0).has_value(); }));
    EXPECT_TRUE(gateway.Connected());
    EXPECT_EQ(watcher.Last("u/status"), QByteArray("online"));

    ASSERT_TRUE(watcher.Publish("u/Pump/v2/set", "7"));
    EXPECT_TRUE(StepUntil([&] { return watcher.Last("u/Pump/v2/set/result").has_value(); }));
    EXPECT_EQ(watcher.Last("u/Pump/v2/set/result"), QByteArray(R"({"ok":true})"));
    EXPECT_EQ(Locked([&] { return io.WritesAcknowledged; }), 1u);

    // An MQTT 5 request: the result on its response topic, with its correlation data.
    const QByteArray correlation("\x00\xffreq", 5);
    ASSERT_TRUE(watcher.Request("u/Pump/v2/set", R"({"v": 8, "id": "q-8"})", "replies/w", correlation));
    EXPECT_TRUE(StepUntil([&] { return watcher.WaitFor("replies/w", Any, 0, 0).has_value(); }));
    const std::vector<mqtttest::Client::Message> replies = watcher.Messages("replies/w");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Payload, QByteArray(R"({"ok":true,"id":"q-8"})"));
    EXPECT_EQ(replies[0].Correlation, correlation);
    EXPECT_EQ(watcher.Messages("u/Pump/v2/set/result").size(), 1u) << "only to the response topic";

    gateway.Stop();
    EXPECT_FALSE(gateway.Connected());
    EXPECT_TRUE(mqtttest::WaitUntil([&] { return watcher.Last("u/status") == QByteArray("offline"); }));

    // Published while the publisher is away: its MQTT 5 session outlives the disconnect.
    const QByteArray whileAway = R"({"v": 9, "id": "while-away"})";
    ASSERT_TRUE(watcher.Publish("u/Pump/v2/set", whileAway));
    ASSERT_TRUE(watcher.WaitFor("u/Pump/v2/set", [&](const QByteArray& p) { return p == whileAway; }))
        << "the broker has it";
    TMqttGateway again(*main_);
    ASSERT_TRUE(again.Start(Settings(broker.Port()), &why)) << why.toStdString();
    EXPECT_TRUE(StepUntil([&] { return watcher.WaitFor("u/Pump/v2/set/result", Any, 1, 0).has_value(); }));
    EXPECT_EQ(watcher.Last("u/Pump/v2/set/result"), QByteArray(R"({"ok":true,"id":"while-away"})"));
    EXPECT_EQ(Locked([&] { return io.WritesAcknowledged; }), 3u);
}

TEST_F(MqttGatewayCore, ABrokerOfMqtt311OnlyIsSpokenToIn311) {
    BootPump();
    mqtttest::Broker broker(testenv::FreshDir(QStringLiteral("mqtt-gateway-311")), modbustest::FreePort());
    ASSERT_TRUE(broker.Start());
    mqtttest::Client watcher("watcher");
    ASSERT_TRUE(watcher.Connect(broker.Port()));
    ASSERT_TRUE(watcher.Subscribe("u/#"));
    const struct {
        int protocol;
        std::vector<int> levels;  // of the CONNECTs the broker saw
    } cases[] = {
        {kMqttProtocol5, {5, 4}},  // refused, then 3.1.1
        {kMqttProtocol311, {4}},
    };
    for (const auto& c : cases) {
        const mqtttest::Mqtt311Relay relay(broker.Port());
        ASSERT_NE(relay.Port(), 0);
        TMqttSettings settings = Settings(relay.Port());
        settings.Protocol = c.protocol;
        TMqttGateway gateway(*main_);
        QString why;
        ASSERT_TRUE(gateway.Start(settings, &why)) << why.toStdString();
        EXPECT_TRUE(StepUntil([&] { return gateway.Connected(); })) << c.protocol;
        EXPECT_EQ(relay.Levels(), c.levels);

        const std::size_t seen = watcher.Messages("u/Pump/v2/set/result").size();
        const QByteArray id = "id-" + QByteArray::number(c.protocol);
        ASSERT_TRUE(watcher.Publish("u/Pump/v2/set", R"({"v": 5, "id": ")" + id + R"("})"));
        EXPECT_TRUE(
            StepUntil([&] { return watcher.WaitFor("u/Pump/v2/set/result", Any, seen, 0).has_value(); }));
        EXPECT_EQ(watcher.Last("u/Pump/v2/set/result"), R"({"ok":true,"id":")" + id + R"("})");
        gateway.Stop();
    }
}

}  // namespace
