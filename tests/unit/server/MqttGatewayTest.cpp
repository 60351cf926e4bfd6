// The MQTT publisher's thread against a real broker while the test's thread steps the core: values
// and status go out, a write taken on the publisher's thread reaches the device and its result
// follows the acknowledgement, and a stop says "offline". Also run under ThreadSanitizer.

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

    std::size_t acknowledged_ = 0;
};

TEST_F(MqttGatewayCore, PublishesAndCarriesAWriteWhileTheCoreSteps) {
    WriteConfig([](TOpcCfgFile& cfg) {
        AddDevice(cfg, "10000000008", 3);
        cfg.Projects.back()->DispName = QStringLiteral("Pump");
    });
    Boot();
    TVekIOServer& io = Connect(8, 3, 8, 3);
    Step();
    AnswerRead(Sent(ptIORead).back(), [](int id) { return static_cast<std::uint32_t>(id * 10); });

    mqtttest::Broker broker(testenv::FreshDir(QStringLiteral("mqtt-gateway")), modbustest::FreePort());
    ASSERT_TRUE(broker.Start());
    mqtttest::Client watcher("watcher");
    ASSERT_TRUE(watcher.Connect(broker.Port()));
    ASSERT_TRUE(watcher.Subscribe("u/#"));

    TMqttSettings settings;
    settings.Enabled = true;
    settings.Port = broker.Port();
    settings.ClientId = QStringLiteral("gateway-under-test");
    settings.TopicPrefix = QStringLiteral("u");
    TMqttGateway gateway(*main_);
    QString why;
    ASSERT_TRUE(gateway.Start(settings, &why)) << why.toStdString();

    const auto isGood20 = [](const QByteArray& p) {
        const QJsonObject o = QJsonDocument::fromJson(p).object();
        return o["v"].toInt() == 20 && o["q"].toString() == QStringLiteral("good");
    };
    EXPECT_TRUE(StepUntil([&] { return watcher.WaitFor("u/Pump/v2", isGood20, 0, 0).has_value(); }));
    EXPECT_TRUE(gateway.Connected());
    EXPECT_EQ(watcher.Last("u/status"), QByteArray("online"));

    ASSERT_TRUE(watcher.Publish("u/Pump/v2/set", "7"));
    EXPECT_TRUE(StepUntil([&] { return watcher.Last("u/Pump/v2/set/result").has_value(); }));
    EXPECT_EQ(watcher.Last("u/Pump/v2/set/result"), QByteArray(R"({"ok":true})"));
    EXPECT_EQ(Locked([&] { return io.WritesAcknowledged; }), 1u);

    gateway.Stop();
    EXPECT_FALSE(gateway.Connected());
    EXPECT_TRUE(mqtttest::WaitUntil([&] { return watcher.Last("u/status") == QByteArray("offline"); }));
}

}  // namespace
