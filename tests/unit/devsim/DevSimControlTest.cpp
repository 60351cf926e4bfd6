/*
 * Tests the device simulator's JSON control interface and its fault injection. The fixture builds
 * a plant of three devices and wires a fault engine, a simulated server, direct links and
 * TSimControl over it; members are constructed in declaration order, which the initializer list
 * relies on because server_ uses plant_ and clock_, and links_ and control_ use server_. Run sends
 * one control line through Execute, requires a single-line answer and parses it as a JSON object.
 * Tests then compare control answers with what the devices report to protocol packets built by the
 * shared packet helpers. The last test drives TSimFaults on its own.
 */
#include "tools/vek-devsim/DevSimControl.h"
#include "unit/devsim/DevSimTestPackets.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace devsim;
using namespace devsimtest;

const QString kSerial = QStringLiteral("12345678903");
// Serials of the LAN-linked and serial-linked direct devices, used to address their link faults
// and link stats.
const QString kLanSerial = QStringLiteral("10000000008");
const QString kComSerial = QStringLiteral("10000000017");

TSimPlant Plant() {
    TSimPlant plant;
    TSimDeviceConfig d;
    d.serial = kSerial;
    d.passwords = {QStringLiteral("p"), QString(), QString()};
    TSimIOClientConfig io;
    io.id = 4;
    io.name = QStringLiteral("Main");
    io.variables.push_back(Var(1, QStringLiteral("Flow"), kTypeFloat, FloatRaw(1.5f)));
    io.variables.push_back(Var(2, QStringLiteral("Run"), kTypeBool, 0));
    // The first device gets I/O client 4 with both variables, Flow (id 1, float 1.5) and Run (id
    // 2, bool false).
    d.ioClients.push_back(io);
    plant.devices.push_back(d);
    for (const auto& [serial, link] :
         {std::pair{kLanSerial, TSimLink::Lan}, {kComSerial, TSimLink::Serial}}) {
        TSimDeviceConfig direct;
        direct.serial = serial;
        direct.link = link;
        // io is reused across iterations, so each pop removes one more variable: the LAN device
        // gets only Flow and the serial device gets I/O client 4 with no variables.
        io.variables.pop_back();
        direct.ioClients.push_back(io);
        plant.devices.push_back(direct);
    }
    return plant;
}

class DevSimControlTest : public ::testing::Test {
  protected:
    DevSimControlTest()
        : plant_(Plant()),
          faults_(TSimFaultConfig{}, 1),
          server_(plant_, clock_, 1),
          links_(MakeDirectLinks(plant_, server_, 1)),
          control_(server_, faults_, links_) {}

    QJsonObject Run(const QByteArray& line) {
        const TControlAnswer answer = control_.Execute(line);
        // Answers must be one line each, so a newline anywhere in one fails the test before it is
        // parsed.
        EXPECT_FALSE(answer.line.contains('\n'));
        return QJsonDocument::fromJson(answer.line).object();
    }

    TSimPlant plant_;
    platform::FakeClock clock_;
    TSimFaults faults_;
    TSimServer server_;
    TSimDirectLinks links_;
    TSimControl control_;
};

TEST_F(DevSimControlTest, SetGetAndInvalidate) {
    EXPECT_EQ(Run(R"({"cmd":"get","serial":"12345678903","io":4,"id":1})"),
              (QJsonObject{{"ok", true}, {"value", 1.5}, {"valid", true}}));
    EXPECT_TRUE(Run(R"({"cmd":"set","serial":"12345678903","io":4,"id":1,"value":-3.25})")["ok"].toBool());
    // This set and the get below omit "io" yet still reach variable 2 of I/O client 4, the
    // device's only client.
    EXPECT_TRUE(Run(R"({"cmd":"set","serial":"12345678903","id":2,"value":true})")["ok"].toBool());
    EXPECT_TRUE(Run(R"({"cmd":"invalidate","serial":"12345678903","io":4,"id":2})")["ok"].toBool());
    EXPECT_EQ(Run(R"({"cmd":"get","serial":"12345678903","io":4,"id":1})")["value"].toDouble(), -3.25);
    // After invalidate the value stays 1 from the earlier set of true, but valid turns false.
    EXPECT_EQ(Run(R"({"cmd":"get","serial":"12345678903","id":2})"),
              (QJsonObject{{"ok", true}, {"value", 1}, {"valid", false}}));
    // The device reports what the control set.
    const TQmPacket r = server_.Device(kSerial)->Handle(Read(4, {1, 2})).packets.at(0);
    EXPECT_EQ(r.DataU16(0), 1);
    EXPECT_EQ(r.DataU16(2), 1);
    EXPECT_EQ(r.DataU32(8), FloatRaw(-3.25f));
}

TEST_F(DevSimControlTest, ErrorsAreAnswered) {
    // Each line is rejected: unparsable text, unknown command, unknown serial, unknown variable,
    // unknown I/O client, a bool set to 2, a float set to a string, a negative id and an unknown
    // write mode.
    for (const QByteArray& line :
         {QByteArray("not json"), QByteArray(R"({"cmd":"fly"})"), QByteArray(R"({"cmd":"set","serial":"1"})"),
          QByteArray(R"({"cmd":"set","serial":"12345678903","io":4,"id":9,"value":1})"),
          QByteArray(R"({"cmd":"set","serial":"12345678903","io":5,"id":1,"value":1})"),
          QByteArray(R"({"cmd":"set","serial":"12345678903","io":4,"id":2,"value":2})"),
          QByteArray(R"({"cmd":"set","serial":"12345678903","io":4,"id":1,"value":"x"})"),
          QByteArray(R"({"cmd":"set","serial":"12345678903","io":4,"id":-1,"value":1})"),
          QByteArray(R"({"cmd":"writemode","serial":"12345678903","mode":"slow"})")}) {
        SCOPED_TRACE(line.toStdString());
        const QJsonObject answer = Run(line);
        // Defaulting to true makes an answer that lacks "ok" fail the check.
        EXPECT_FALSE(answer["ok"].toBool(true));
        EXPECT_FALSE(answer["error"].toString().isEmpty());
    }
}

TEST_F(DevSimControlTest, WritesAreReportedOnce) {
    // In nak mode the device refuses writes with ptDevNAK but still logs them, with sequence 31
    // and result "nak".
    EXPECT_TRUE(Run(R"({"cmd":"writemode","serial":"12345678903","mode":"nak"})")["ok"].toBool());
    EXPECT_EQ(
        server_.Device(kSerial)->Handle(Write(4, {{1, FloatRaw(2.5f)}, {2, 1}}, 31)).packets.at(0).Type(),
        ptDevNAK);
    const QJsonArray writes = Run(R"({"cmd":"writes"})")["writes"].toArray();
    ASSERT_EQ(writes.size(), 2);
    EXPECT_EQ(
        writes[0].toObject(),
        (QJsonObject{
            {"serial", kSerial}, {"io", 4}, {"id", 1}, {"value", 2.5}, {"seq", 31}, {"result", "nak"}}));
    // The bool write of 1 is reported as the number 1.
    EXPECT_EQ(writes[1].toObject()["value"], QJsonValue(1));
    // The writes command drains the log, so a second call returns an empty list.
    EXPECT_TRUE(Run(R"({"cmd":"writes"})")["writes"].toArray().isEmpty());
}

TEST_F(DevSimControlTest, DictChangeChangesTheReportedChecksum) {
    const TQmPacket connect = Packet(ptIOConnect, 0, 4, 1, 48);
    const TQmPacket before = server_.Device(kSerial)->Handle(connect).packets.at(0);
    EXPECT_TRUE(Run(R"({"cmd":"dictchange","serial":"12345678903"})")["ok"].toBool());
    const TQmPacket after = server_.Device(kSerial)->Handle(connect).packets.at(0);
    // The 16 bytes at data offset 16 of the connect reply must differ after dictchange.
    EXPECT_NE(QByteArray(reinterpret_cast<const char*>(before.Data() + 16), 16),
              QByteArray(reinterpret_cast<const char*>(after.Data() + 16), 16));
}

TEST_F(DevSimControlTest, ProbeStatsManageAndQuit) {
    const TControlAnswer probe = control_.Execute(R"({"cmd":"probe","serial":"12345678903"})");
    // Probing with nothing pending sends no packet and reports no sequence numbers.
    EXPECT_TRUE(probe.send.empty());
    EXPECT_EQ(QJsonDocument::fromJson(probe.line).object(),
              (QJsonObject{{"ok", true}, {"seqs", QJsonArray()}}));
    // One decision counts one ToServer packet and CountBad adds one bad packet, which the stats
    // answer must show.
    faults_.Decide(TDirection::ToServer);
    faults_.CountBad();
    const QJsonObject stats = Run(R"({"cmd":"stats"})");
    EXPECT_EQ(stats["toServer"].toObject()["packets"].toInt(), 1);
    EXPECT_EQ(stats["toClient"].toObject()["packets"].toInt(), 0);
    EXPECT_EQ(stats["bad"].toInt(), 1);
    EXPECT_EQ(Run(R"({"cmd":"manage"})"), (QJsonObject{{"ok", true}, {"commands", QJsonArray()}}));
    EXPECT_EQ(Run(R"({"cmd":"probes"})"), (QJsonObject{{"ok", true}, {"acks", QJsonArray()}}));
    const TControlAnswer quit = control_.Execute(R"({"cmd":"quit"})");
    EXPECT_TRUE(quit.quit);
}

TEST_F(DevSimControlTest, FaultCommandsSetTheFaultsOfADevice) {
    // Answers carry the device's whole current fault set; the direct serial-linked device lists
    // the link faults (drop, loss, badcheck) next to the device faults.
    EXPECT_EQ(
        Run(R"({"cmd":"fault","serial":"10000000017","kind":"badcheck","count":2})")["faults"].toObject(),
        (QJsonObject{{"drop", 0},
                     {"loss", 0},
                     {"badcheck", 2},
                     {"errcount", 0},
                     {"silent", false},
                     {"refuselogin", false}}));
    EXPECT_EQ(
        Run(R"({"cmd":"fault","serial":"10000000008","kind":"drop","count":3})")["faults"].toObject()["drop"],
        QJsonValue(3));
    EXPECT_TRUE(
        Run(R"({"cmd":"fault","serial":"10000000008","kind":"loss","probability":0.5})")["ok"].toBool());
    EXPECT_TRUE(Run(R"({"cmd":"fault","serial":"10000000008","kind":"silent","on":true})")["ok"].toBool());
    // The device without a direct link lists only errcount, silent and refuselogin, and its faults
    // accumulate across commands.
    EXPECT_EQ(
        Run(R"({"cmd":"fault","serial":"12345678903","kind":"errcount","count":1})")["faults"].toObject(),
        (QJsonObject{{"errcount", 1}, {"silent", false}, {"refuselogin", false}}));
    EXPECT_EQ(Run(R"({"cmd":"fault","serial":"12345678903","kind":"silent","on":true})")["faults"].toObject(),
              (QJsonObject{{"errcount", 1}, {"silent", true}, {"refuselogin", false}}));
    EXPECT_EQ(
        Run(R"({"cmd":"fault","serial":"12345678903","kind":"refuselogin","on":true})")["faults"].toObject(),
        (QJsonObject{{"errcount", 1}, {"silent", true}, {"refuselogin", true}}));
    EXPECT_TRUE(server_.Device(kSerial)->RefusingLogins());
    // lan refers to the link's own fault settings, so it shows the clear further down without
    // being fetched again.
    const TDirectFaults& lan = links_.at(kLanSerial)->Faults();
    EXPECT_EQ(lan.drop, 3);
    EXPECT_EQ(lan.loss, 0.5);
    EXPECT_TRUE(server_.Device(kLanSerial)->Silent());
    EXPECT_EQ(links_.at(kComSerial)->Faults().badCheck, 2);
    EXPECT_EQ(server_.Device(kSerial)->PendingErrorCountFaults(), 1);
    EXPECT_TRUE(server_.Device(kSerial)->Silent());

    // clear resets both the device faults and, for the LAN device, the link's drop and loss.
    for (const QString& serial : {kLanSerial, kSerial}) {
        EXPECT_TRUE(
            Run(QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"clear"})").arg(serial).toUtf8())["ok"]
                .toBool());
        EXPECT_FALSE(server_.Device(serial)->Silent());
        EXPECT_FALSE(server_.Device(serial)->RefusingLogins());
        EXPECT_EQ(server_.Device(serial)->PendingErrorCountFaults(), 0);
    }
    EXPECT_EQ(lan.drop, 0);
    EXPECT_EQ(lan.loss, 0.0);

    for (const QByteArray& line :
         {QByteArray(R"({"cmd":"fault","serial":"10000000008","kind":"badcheck","count":1})"),
          QByteArray(R"({"cmd":"fault","serial":"12345678903","kind":"drop","count":1})"),
          QByteArray(R"({"cmd":"fault","serial":"10000000008","kind":"drop","count":-1})"),
          QByteArray(R"({"cmd":"fault","serial":"10000000008","kind":"drop","count":1.5})"),
          QByteArray(R"({"cmd":"fault","serial":"10000000008","kind":"loss","probability":2})"),
          QByteArray(R"({"cmd":"fault","serial":"10000000008","kind":"silent"})"),
          QByteArray(R"({"cmd":"fault","serial":"10000000008","kind":"refuselogin","on":true})"),
          QByteArray(R"({"cmd":"fault","serial":"12345678903","kind":"refuselogin"})"),
          QByteArray(R"({"cmd":"fault","serial":"10000000008","kind":"melt"})"),
          QByteArray(R"({"cmd":"fault","serial":"99999999999","kind":"drop","count":1})")}) {
        SCOPED_TRACE(line.toStdString());
        const QJsonObject answer = Run(line);
        EXPECT_FALSE(answer["ok"].toBool(true));
        EXPECT_FALSE(answer["error"].toString().isEmpty());
    }
}

TEST_F(DevSimControlTest, NetFaultReplacesTheDirectionsItNames) {
    auto state = [](const char* json) { return QJsonDocument::fromJson(json).object(); };
    // A named direction is replaced whole, its missing keys 0; the other keeps its settings.
    EXPECT_EQ(Run(R"({"cmd":"netfault","toServer":{"loss":1,"delayMs":20},"toClient":{"dup":1}})"),
              state(R"({"ok":true,"faults":{"toServer":{"loss":1,"dup":0,"delayMs":20},
                                            "toClient":{"loss":0,"dup":1,"delayMs":0}}})"));
    // Loss 1 drops every ToServer packet (0 copies) with the 20 ms delay, and dup 1 sends each
    // ToClient packet twice.
    const TFaultDecision toServer = faults_.Decide(TDirection::ToServer);
    EXPECT_EQ(toServer.copies, 0);
    EXPECT_EQ(toServer.delayMs, 20);
    EXPECT_EQ(faults_.Decide(TDirection::ToClient).copies, 2);
    const QJsonObject after = state(R"({"toServer":{"loss":0,"dup":0.5,"delayMs":0},
                                        "toClient":{"loss":0,"dup":1,"delayMs":0}})");
    // Naming only toServer replaces it whole, loss back to 0, while toClient keeps dup 1.
    EXPECT_EQ(Run(R"({"cmd":"netfault","toServer":{"dup":0.5}})")["faults"].toObject(), after);

    // A bad setting is refused and changes neither direction.
    const struct {
        QByteArray line;
        QString error;
    } bad[] = {
        {R"({"cmd":"netfault","toClient":{},"toServer":{"loss":2}})",
         "toServer.loss: must be a number from 0 to 1"},
        {R"({"cmd":"netfault","toServer":{"loss":1},"toClient":{"lag":1}})", "toClient.lag: unknown key"},
        {R"({"cmd":"netfault","toServer":5})", "toServer: must be an object"},
        {R"({"cmd":"netfault","toClient":{"delayMs":-1}})",
         "toClient.delayMs: must be a whole number from 0 to 60000"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.line.toStdString());
        EXPECT_EQ(Run(b.line), (QJsonObject{{"ok", false}, {"error", b.error}}));
    }
    // A netfault with no directions changes nothing and reports the current settings, proving the
    // refused lines left both directions as they were.
    EXPECT_EQ(Run(R"({"cmd":"netfault"})")["faults"].toObject(), after);
}

TEST_F(DevSimControlTest, StatsCountTheTrafficOfDirectLinks) {
    TQmPacket connect = Packet(ptIOConnect, 0, 0, 5, 48);
    // drop = 1 makes the link discard the first datagram (no reply) and answer the second, giving
    // 2 requests, 1 reply, 1 dropped.
    links_.at(kLanSerial)->Faults().drop = 1;
    EXPECT_TRUE(links_.at(kLanSerial)->OnDatagram(connect).empty());
    EXPECT_EQ(links_.at(kLanSerial)->OnDatagram(connect).size(), 1u);
    // A partial frame is given up when the line has been silent for a while.
    connect.SetRemoteID(FrameCheck(connect));
    // The first 5 bytes at time 0 start a partial frame; the full frame arriving at time 1000
    // follows the silence, so those 5 bytes count as garbage and the full frame gets a reply and
    // counts as one request.
    links_.at(kComSerial)->OnSerialBytes(connect.Buf.data(), 5, 0);
    EXPECT_FALSE(links_.at(kComSerial)->OnSerialBytes(connect.Buf.data(), 64, 1000).isEmpty());
    const QJsonObject links = Run(R"({"cmd":"stats"})")["links"].toObject();
    EXPECT_EQ(links[kLanSerial].toObject(),
              (QJsonObject{
                  {"requests", 2}, {"replies", 1}, {"dropped", 1}, {"malformed", 0}, {"garbageBytes", 0}}));
    EXPECT_EQ(links[kComSerial].toObject()["garbageBytes"], QJsonValue(5));
    EXPECT_EQ(links[kComSerial].toObject()["requests"], QJsonValue(1));
    // Only devices with a direct link have link stats.
    EXPECT_FALSE(links.contains(kSerial));
}

TEST(DevSimFaults, DecisionsFollowTheSeedAndTheProbabilities) {
    TSimFaultConfig config;
    // Expectations below treat these as loss 0.3, dup 0.2 and a 15 ms delay toward the server;
    // toward the client every packet is lost.
    config.toServer = {0.3, 0.2, 15};
    config.toClient = {1.0, 0.0, 0};
    auto run = [&](std::uint64_t seed) {
        TSimFaults faults(config, seed);
        std::vector<int> copies;
        for (int i = 0; i < 200; ++i) {
            const TFaultDecision d = faults.Decide(TDirection::ToServer);
            EXPECT_EQ(d.delayMs, 15);
            copies.push_back(d.copies);
            EXPECT_EQ(faults.Decide(TDirection::ToClient).copies, 0);
        }
        const TDirectionStats& s = faults.Stats(TDirection::ToServer);
        EXPECT_EQ(s.packets, 200u);
        // Stats must agree with the decisions themselves: 0 copies counts as dropped and 2 copies
        // as duplicated.
        EXPECT_EQ(s.dropped, static_cast<std::uint64_t>(std::count(copies.begin(), copies.end(), 0)));
        EXPECT_EQ(s.duplicated, static_cast<std::uint64_t>(std::count(copies.begin(), copies.end(), 2)));
        EXPECT_EQ(faults.Stats(TDirection::ToClient).dropped, 200u);
        return copies;
    };
    const std::vector<int> first = run(5);
    // The same seed must repeat the same 200 decisions, and another seed must change them.
    EXPECT_EQ(run(5), first);
    EXPECT_NE(run(6), first);
    const auto lost = std::count(first.begin(), first.end(), 0);
    EXPECT_GT(lost, 30);  // about 60 of 200
    EXPECT_LT(lost, 90);
    // Duplication comes from a separate probability, so some of the decisions that were not lost
    // must give 2 copies.
    EXPECT_GT(std::count(first.begin(), first.end(), 2), 10);

    // The default configuration injects nothing, so every packet goes out exactly once.
    TSimFaults clean(TSimFaultConfig{}, 5);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(clean.Decide(TDirection::ToClient).copies, 1);
    }
}

}  // namespace
