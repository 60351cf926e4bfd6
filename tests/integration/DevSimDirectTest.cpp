// vek-devsim's devices on direct links, reached the way the server's serial and LAN projects reach
// them: a LAN device through the LAN client socket, a serial device through CQmSerial on the
// pseudo-terminal that vek-devsim prints, mapped to a COM number in the registry.

#include "DevSimRunner.h"
#include "link/QmMultiHostDef.h"
#include "link/dmNetClient.h"
#include "link/uSerial.h"
#include "link/uframeUdpConn.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"
#include "unit/devsim/DevSimTestPackets.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QJsonArray>

#include <thread>

namespace {

using devsimtest::FloatRaw;
using devsimtest::Packet;

const QString kLan = QStringLiteral("10000000008");
const QString kCom = QStringLiteral("10000000017");
constexpr int kComPort = 7;
constexpr int kWaitMs = 10000;
constexpr int kSilenceMs = 1000;  // how long a reply that must not come is waited for
const char* const kChecksum = "00112233445566778899AABBCCDDEEFF";
constexpr int kLanFirstId = 0;
constexpr int kComFirstId = 10;

// One device of the plant; positions 0 to 4 are a bool, a bool, a float, a 16-bit int and a ramp,
// with IDs from `firstId`.
QString DeviceJson(const QString& serial, const char* link, int firstId) {
    // The first arg call fills %1 to %3 with serial, link and checksum; each later arg fills the
    // lowest marker left, so %4 to %8 become firstId to firstId+4, giving IDs 10 to 14 on the
    // serial device. The ramp variable at position 4 climbs by 1 every 50 ms between 0 and
    // 1000000.
    return QStringLiteral(
               R"({"serial": "%1", "link": "%2", "checksum": "%3", "ioClients": [{"id": 1, "name": "IO",
      "variables": [{"id": %4, "name": "Run", "type": 1, "value": 1},
                    {"id": %5, "name": "Alarm", "type": 1, "value": 0},
                    {"id": %6, "name": "Temp", "type": 3, "value": 21.5},
                    {"id": %7, "name": "Level", "type": 2, "netType": 3, "value": -300},
                    {"id": %8, "name": "Ramp", "type": 2, "value": 0, "change":
                      {"kind": "ramp", "step": 1, "periodMs": 50, "min": 0, "max": 1000000}}]}]})")
        .arg(serial, QLatin1String(link), QLatin1String(kChecksum))
        .arg(firstId)
        .arg(firstId + 1)
        .arg(firstId + 2)
        .arg(firstId + 3)
        .arg(firstId + 4);
}

// Network type of each read position 0 to 4, in the order ReadAll asks for them; DecodeIOReadExAck
// uses it to decode each value, so it has to follow DeviceJson's variable order.
const std::vector<int> kNetTypes = {1, 1, 8, 3, 4};

// One request, one reply, as a serial or LAN project exchanges them.
class TDirectClient {
  public:
    virtual ~TDirectClient() = default;
    virtual void Send(TQmPacket request) = 0;
    // The reply, or nothing when none arrived (or, on the serial line, it failed its check).
    virtual std::optional<TQmPacket> Receive(int waitMs = kWaitMs) = 0;
    virtual const char* Name() const = 0;

    // One send and one receive with no retry, so a withheld or rejected reply comes back as
    // nullopt.
    std::optional<TQmPacket> Exchange(const TQmPacket& request, int waitMs = kWaitMs) {
        Send(request);
        return Receive(waitMs);
    }
};

class TLanClient final : public TDirectClient {
  public:
    explicit TLanClient(int port) : socket_(Remote(port)) {}

    // The packet is taken by value, so stamping the session and remote IDs leaves the caller's
    // packet unchanged.
    void Send(TQmPacket request) override {
        request.SetSessionID(0x5EED);
        request.SetRemoteID(0);
        ASSERT_EQ(socket_.Send(request.Buf.data(), request.Length), request.Length);
    }
    std::optional<TQmPacket> Receive(int waitMs) override {
        TQmPacket reply;
        // Each receive waits 500 ms, as the LAN project's do.
        for (QDeadlineTimer deadline(waitMs);
             reply.Length < TQmPacket::kHeaderSize && !deadline.hasExpired();) {
            reply.Length = socket_.Receive(reply.Buf.data(), TQmPacket::kMaxReceived);
        }
        // Any result shorter than a header, including a failed receive, counts as no reply.
        if (reply.Length < TQmPacket::kHeaderSize) {
            return std::nullopt;
        }
        // The device has to echo the session and remote IDs that Send stamped.
        EXPECT_EQ(reply.SessionID(), 0x5EEDu);
        EXPECT_EQ(reply.RemoteID(), 0u);
        return reply;
    }
    const char* Name() const override { return "lan"; }

  private:
    static sockaddr_in Remote(int port) {
        sockaddr_in remote{};
        EXPECT_TRUE(ResolveIPv4(QStringLiteral("127.0.0.1"), remote));
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        return remote;
    }
    TQmUdpClientSocket socket_;  // 500 ms receive time-out
};

class TComClient final : public TDirectClient {
  public:
    // Open is given only the COM number, so the pseudo-terminal path is written under that number
    // in the registry before the port is opened.
    explicit TComClient(const QString& path) {
        platform::Registry reg(platform::RegRoot::LocalMachine);
        EXPECT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\SerialPorts"), true));
        EXPECT_TRUE(reg.WriteString(QStringLiteral("COM%1").arg(kComPort), path));
        TSerialSettings settings;
        settings.Port = kComPort;
        settings.Baud = 115200;
        EXPECT_TRUE(port_.Open(settings)) << port_.LastError().toStdString();
    }

    void Send(TQmPacket request) override { WriteRaw(Frame(request)); }
    // The header is read first because the payload length comes from it; then exactly DataLen
    // bytes are read with a 2 s limit. A short read of either part means no reply.
    std::optional<TQmPacket> Receive(int waitMs) override {
        TQmPacket reply;
        int length = TQmPacket::kHeaderSize;
        if (!port_.ReadExact(reply.Buf.data(), length, waitMs, 50) || length < TQmPacket::kHeaderSize) {
            return std::nullopt;
        }
        length = reply.DataLen();
        if (length > 0 && (!port_.ReadExact(reply.Data(), length, 2000, 200) || length < reply.DataLen())) {
            return std::nullopt;
        }
        reply.Length = TQmPacket::kHeaderSize + reply.DataLen();
        EXPECT_EQ(reply.SessionID(), 3u) << "the slave address comes back";
        // The frame check travels in the RemoteID field. On a mismatch the port is purged so the
        // rest of the bad frame cannot mix with the next reply, and the reply is dropped; the
        // badcheck fault relies on this.
        if (reply.RemoteID() != FrameCheck(reply)) {
            port_.Purge();
            return std::nullopt;
        }
        return reply;
    }
    const char* Name() const override { return "serial"; }

    // The frame of a request on the line: slave address 3, frame check in RemoteID.
    static QByteArray Frame(TQmPacket request) {
        request.SetSessionID(3);
        request.SetRemoteID(FrameCheck(request));
        return QByteArray(reinterpret_cast<const char*>(request.Buf.data()), request.Length);
    }
    // Writes bytes as given, without framing, so tests can send garbage or partial frames.
    void WriteRaw(const QByteArray& bytes) {
        ASSERT_TRUE(port_.Write(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                static_cast<int>(bytes.size())));
    }

  private:
    CQmSerial port_;
};

// Connect request with a 48-byte data part: a 16-bit value 2 at offset 0 and a text at offset 16.
TQmPacket Connect(std::uint32_t seq) {
    TQmPacket p = Packet(ptIOConnect, 0, 0, seq, 48);
    p.SetDataU16(0, 2);
    devsimtest::PutText(p, 16, QStringLiteral("COMOPC"));
    return p;
}

TQmPacket ReadAll(std::uint32_t seq) {
    // Seq is cut to 16 bits here, so 0x10001002 goes out as 0x1002; ReadValues compares the reply
    // against the same mask. SetTotalLength runs after the data is put in, so the length covers
    // it.
    TQmPacket p = Packet(ptIOReadEx, 0, 0, seq & 0xFFFF, 0);
    PutIOReadExData(p, PackReadRuns({0, 1, 2, 3, 4}));
    SetTotalLength(p);
    return p;
}

struct TRead {
    // Starts as Malformed so that a missing reply still reads as a failed result.
    TReadExResult result = TReadExResult::Malformed;
    std::vector<TReadExValue> values;
};

TRead ReadValues(TDirectClient& client, std::uint32_t seq) {
    TRead read;
    const std::optional<TQmPacket> reply = client.Exchange(ReadAll(seq));
    if (!reply) {
        // A non-fatal failure: the returned values stay empty.
        ADD_FAILURE() << "no IOReadExACK";
        return read;
    }
    EXPECT_EQ(reply->Type(), ptIOReadExACK);
    EXPECT_EQ(reply->Seq(), seq & 0xFFFF);
    int errors = 0, bits = 0;
    // The error and bit counts are not checked by these tests.
    read.result = DecodeIOReadExAck(*reply, kNetTypes, read.values, errors, bits);
    return read;
}

class DevSimDirectTest : public ::testing::Test {
  protected:
    // The plant file holds both devices. The LAN port and the /dev/pts path are checked before the
    // clients are built, because the clients need them.
    void SetUp() override {
        const QString plant =
            testenv::FreshDir(QStringLiteral("devsim-direct")) + QStringLiteral("/plant.json");
        testenv::WriteFile(
            plant, (QStringLiteral("{\"devices\": [") + DeviceJson(kLan, "lan", kLanFirstId) +
                    QStringLiteral(", ") + DeviceJson(kCom, "serial", kComFirstId) + QStringLiteral("]}"))
                       .toUtf8());
        ASSERT_TRUE(devsim_.Start(plant));
        ASSERT_NE(devsim_.LanPort(kLan), 0);
        ASSERT_TRUE(devsim_.SerialPath(kCom).startsWith(QLatin1String("/dev/pts/")));
        lan_ = std::make_unique<TLanClient>(devsim_.LanPort(kLan));
        com_ = std::make_unique<TComClient>(devsim_.SerialPath(kCom));
    }

    // LAN first, then serial; each client is paired with its device's serial for control commands.
    std::vector<std::pair<TDirectClient*, QString>> Clients() {
        return {{lan_.get(), kLan}, {com_.get(), kCom}};
    }

    DevSimRunner devsim_;
    std::unique_ptr<TLanClient> lan_;
    std::unique_ptr<TComClient> com_;
};

TEST_F(DevSimDirectTest, ConnectReadAndWriteOnBothLinks) {
    for (auto [client, serial] : Clients()) {
        SCOPED_TRACE(client->Name());
        const std::optional<TQmPacket> ack = client->Exchange(Connect(0x10001001));
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Type(), ptIOConnectACK);
        EXPECT_EQ(ack->Seq(), 0x10001001u);
        // Packet size, values per write and variable count sit at data offsets 4, 8 and 10; the
        // count matches DeviceJson's 5 variables.
        EXPECT_EQ(ack->DataU16(4), 1024) << "packet size";
        EXPECT_GE(ack->DataU16(8), 32) << "values per write";
        EXPECT_EQ(ack->DataU16(10), 5) << "variables";
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(ack->Data() + 16), 16).toHex().toUpper(),
                  kChecksum);

        TRead read = ReadValues(*client, 0x10001002);
        ASSERT_EQ(read.result, TReadExResult::Ok);
        EXPECT_EQ(read.values[0].Value, 1);
        EXPECT_EQ(read.values[1].Value, 0);
        EXPECT_EQ(read.values[2].Value, 21.5);
        EXPECT_EQ(read.values[3].Value, -300);

        // A write batch as the serial and LAN projects send it: positions, 24-bit Seq.
        const TQmPacket write = devsimtest::Write(
            0, {{2, FloatRaw(-7.75f)}, {3, static_cast<std::uint32_t>(-12)}}, 0x10001003 & 0xFFFFFF);
        const std::optional<TQmPacket> written = client->Exchange(write);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->Type(), ptIOWriteACK);
        EXPECT_EQ(written->Seq(), 0x10001003u & 0xFFFFFF);
        read = ReadValues(*client, 0x10001004);
        ASSERT_EQ(read.result, TReadExResult::Ok);
        EXPECT_EQ(read.values[2].Value, -7.75);
        EXPECT_EQ(read.values[3].Value, -12);

        // The control channel sees the writes by configured ID and sets values the next read shows.
        const QJsonArray writes = devsim_.Control(R"({"cmd":"writes"})")["writes"].toArray();
        ASSERT_EQ(writes.size(), 2);
        EXPECT_EQ(writes[0].toObject()["serial"].toString(), serial);
        EXPECT_EQ(writes[1].toObject()["value"].toInt(), -12);
        const int firstId = serial == kLan ? kLanFirstId : kComFirstId;
        EXPECT_EQ(writes[0].toObject()["id"].toInt(), firstId + 2);
        // Invalidating the variable at position 0 has to show in the next read, while its
        // neighbour stays valid.
        devsim_.Control(QStringLiteral(R"({"cmd":"invalidate","serial":"%1","id":%2})")
                            .arg(serial)
                            .arg(firstId)
                            .toUtf8());
        read = ReadValues(*client, 0x10001005);
        ASSERT_EQ(read.result, TReadExResult::Ok);
        EXPECT_FALSE(read.values[0].Valid);
        EXPECT_TRUE(read.values[1].Valid);
    }
}

TEST_F(DevSimDirectTest, RampingValuesMove) {
    for (auto [client, serial] : Clients()) {
        SCOPED_TRACE(client->Name());
        const double first = ReadValues(*client, 1).values.at(4).Value;
        double now = first;
        // Reads every 20 ms until the ramp position changes or kWaitMs runs out; the same value at
        // the end fails the check.
        for (QDeadlineTimer deadline(kWaitMs); now == first && !deadline.hasExpired();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = ReadValues(*client, 2).values.at(4).Value;
        }
        EXPECT_GT(now, first);
    }
}

TEST_F(DevSimDirectTest, FaultsFromTheControlChannel) {
    for (auto [client, serial] : Clients()) {
        SCOPED_TRACE(client->Name());
        auto fault = [&device = serial](const char* kind) {
            return QStringLiteral(R"({"cmd":"fault","serial":"%1","kind":"%2","count":1})")
                .arg(device, QLatin1String(kind))
                .toUtf8();
        };
        // A count of 1 withholds one reply only, so the second connect must be answered.
        devsim_.Control(fault("drop"));
        EXPECT_FALSE(client->Exchange(Connect(10), kSilenceMs)) << "the reply was held back";
        EXPECT_TRUE(client->Exchange(Connect(11)));

        // A count of 1 spoils one read reply with an error-count mismatch; the next read is Ok.
        devsim_.Control(fault("errcount"));
        EXPECT_EQ(ReadValues(*client, 12).result, TReadExResult::ErrorCountMismatch);
        EXPECT_EQ(ReadValues(*client, 13).result, TReadExResult::Ok);
    }
    // Only the serial client checks frames, so this fault is tried on the serial device, whose
    // serial equals kCom.
    devsim_.Control(R"({"cmd":"fault","serial":"10000000017","kind":"badcheck","count":1})");
    EXPECT_FALSE(com_->Exchange(Connect(20), kSilenceMs)) << "a reply with a wrong check";
    EXPECT_TRUE(com_->Exchange(Connect(21)));
}

TEST_F(DevSimDirectTest, SerialRequestsSurviveGarbageAndPartialWrites) {
    const QByteArray frame = TComClient::Frame(Connect(30));
    // Eight bytes of garbage followed by the first 9 bytes of the frame, then the rest in a second
    // write: the device has to skip the garbage and join the split frame.
    com_->WriteRaw(QByteArray::fromHex("FFFE0102030000FF") + frame.left(9));
    com_->WriteRaw(frame.mid(9));
    const std::optional<TQmPacket> ack = com_->Receive(kWaitMs);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Seq(), 30u);

    // A request with a wrong check is ignored; the next one is answered.
    QByteArray bad = frame;
    // Changing one byte makes the frame check fail, so the device must stay silent.
    bad[4] = static_cast<char>(bad[4] ^ 0x5A);
    com_->WriteRaw(bad);
    EXPECT_FALSE(com_->Receive(kSilenceMs));
    EXPECT_TRUE(com_->Exchange(Connect(31)));
    const QJsonObject link = devsim_.Control(R"({"cmd":"stats"})")["links"].toObject()[kCom].toObject();
    // Only the split connect and Connect(31) count as requests. The garbage counter holds at least
    // the 8 leading bytes plus the whole rejected frame.
    EXPECT_EQ(link["requests"].toInt(), 2);
    EXPECT_GE(link["garbageBytes"].toInt(), 8 + bad.size());
}

}  // namespace
