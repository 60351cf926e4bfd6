// Starts vek-devsim on the test plant and talks to it over a plain UDP socket and its control channel.

#include "DevSimRunner.h"
#include "link/LinkConstants.h"
#include "link/QmMultiHostDef.h"
#include "support/TestEnv.h"
#include "unit/devsim/DevSimTestPackets.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <optional>

namespace {

// Started directly by the command-line test, which needs the exit code and output of runs that
// never get as far as printing endpoints, so it does not go through DevSimRunner.
const QString kDevSim = QStringLiteral(VEK_BIN_DIR "/vek-devsim");
const QString kPlant = QStringLiteral(VEK_FIXTURES_DIR "/plant-test.json");
// Deadline for each UDP answer and each polling loop in this file; DevSimRunner keeps its own,
// longer wait for process start and control lines.
constexpr int kWaitMs = 5000;

// A client socket on the loopback interface.
class TUdpClient {
  public:
    // Binding with a zeroed port lets the kernel pick a free loopback port, and the simulator
    // answers to that source address. A failed bind is only an expectation, so the test goes on
    // and its later exchanges fail instead.
    TUdpClient() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    }
    ~TUdpClient() { ::close(fd_); }
    TUdpClient(const TUdpClient&) = delete;
    TUdpClient& operator=(const TUdpClient&) = delete;

    // Only the first Length bytes of the buffer go out, so a packet's length field and Length must
    // agree before sending.
    void Send(const TQmPacket& packet, std::uint16_t port) const {
        SendBytes(packet.Buf.data(), packet.Length, port);
    }

    void SendBytes(const void* bytes, int length, std::uint16_t port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // A failed ASSERT here returns from this helper only; the calling test keeps running and
        // usually fails at the missing answer.
        ASSERT_EQ(::sendto(fd_, bytes, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof(to)),
                  length);
    }

    // The next datagram that answers `seq`, or nothing within the deadline.
    std::optional<TQmPacket> Receive(std::uint32_t seq) const {
        const QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            pollfd p{fd_, POLLIN, 0};
            // poll returns 0 on timeout and -1 on error; both go back to the deadline check, so
            // the loop ends once the deadline has passed.
            if (::poll(&p, 1, static_cast<int>(deadline.remainingTime())) <= 0) {
                continue;
            }
            TQmPacket packet;
            const ssize_t n = ::recv(fd_, packet.Buf.data(), packet.Buf.size(), 0);
            // A failed recv gives n = -1, which the size check below rejects along with truncated
            // datagrams.
            packet.Length = static_cast<std::int32_t>(n);
            // Datagrams that are malformed or answer another sequence number, such as a duplicate
            // of an earlier answer, are dropped, and the wait continues with the time left.
            if (n >= TQmPacket::kHeaderSize && packet.IsWellFormed() && packet.Seq() == seq) {
                return packet;
            }
        }
        return std::nullopt;
    }

    // Sends a request and returns its answer (a failed expectation when none comes).
    TQmPacket Exchange(const TQmPacket& request, std::uint16_t port) const {
        Send(request, port);
        // The answer is matched by the request's own sequence number, so stray datagrams from
        // earlier exchanges cannot be taken for it.
        const std::optional<TQmPacket> reply = Receive(request.Seq());
        EXPECT_TRUE(reply.has_value()) << "no answer to type " << request.Type();
        // A default packet stands in for a missing answer, so the caller's type checks fail
        // instead of touching an empty optional.
        return reply.value_or(TQmPacket{});
    }

  private:
    int fd_ = -1;
};

using devsimtest::PutText;
using devsimtest::TextAt;

// Each test gets a fresh simulator on the shared test plant and a fresh client socket.
// DevSimRunner's destructor stops the process when the fixture is torn down.
class DevSimProcess : public ::testing::Test {
  protected:
    void SetUp() override { Start(kPlant); }

    // Kept apart from SetUp so derived fixtures can start the simulator on a plant file of their
    // own. The data port must differ from the login port because the redirect test reaches the
    // device only through the data port.
    void Start(const QString& plant) {
        ASSERT_TRUE(sim_.Start(plant));
        loginPort_ = static_cast<std::uint16_t>(sim_.LoginPort());
        dataPort_ = static_cast<std::uint16_t>(sim_.DataPort());
        ASSERT_NE(dataPort_, 0);
        ASSERT_NE(loginPort_, dataPort_);
    }

    QJsonObject Control(const QByteArray& command) { return sim_.Control(command); }

    // LoginReq and LoginAnswer; returns the server's reply to the answer.
    TQmPacket Login(const QString& serial, const QString& password, std::uint16_t flags = 0x0001) {
        // The 128 data bytes carry the serial at 0, a fixed text at 64, the marker 0xA55A at 96
        // and the flags at 98. Any first answer other than a challenge (a refusal, for example)
        // goes back to the caller as it is.
        TQmPacket request = devsimtest::Packet(ptLoginReq, 0, 0, NextSeq(), 128);
        PutText(request, 0, serial);
        PutText(request, 64, QStringLiteral("$OM_1234"));
        request.SetDataU16(96, 0xA55A);
        request.SetDataU16(98, flags);
        TQmPacket challenge = client_.Exchange(request, loginPort_);
        if (challenge.Type() != ptLoginChallenge) {
            return challenge;
        }
        EXPECT_NE(challenge.SessionID(), 0u);
        EXPECT_EQ(challenge.DataLen(), 128);
        // The answer overwrites the challenge bytes in the received packet itself, so the session
        // ID and sequence number of the challenge carry over. The second Exchange therefore waits
        // on the same sequence number the LoginReq used; bytes 112 to 127 are zeroed before
        // sending.
        const auto answer = LinkConstants::LoginAnswer(challenge.Data() + 96, password);
        challenge.SetType(ptLoginAnswer);
        std::copy(answer.begin(), answer.end(), challenge.Data() + 96);
        std::memset(challenge.Data() + 112, 0, 16);
        return client_.Exchange(challenge, loginPort_);
    }

    // Pre-increment, so the first request uses seq_ + 1 and every request in a test has its own
    // number for Receive to match.
    std::uint32_t NextSeq() { return ++seq_; }

    DevSimRunner sim_;
    TUdpClient client_;
    std::uint16_t loginPort_ = 0;
    std::uint16_t dataPort_ = 0;
    std::uint32_t seq_ = 0x10001000;
};

TEST_F(DevSimProcess, RedirectedDeviceFullRoad) {
    const TQmPacket redirect = Login(QStringLiteral("10000000026"), QStringLiteral("redir"));
    // The redirected device answers with a redirect rather than a challenge, and the rest of the
    // test speaks to the data port under the session ID it carries.
    ASSERT_EQ(redirect.Type(), ptLoginRedirect);
    const std::uint32_t session = redirect.SessionID();
    EXPECT_EQ(redirect.DataU16(0), 0);
    EXPECT_EQ(redirect.DataU16(2), 500);
    EXPECT_EQ(redirect.DataU16(6), 10);
    const QByteArray target(reinterpret_cast<const char*>(redirect.Data() + 17));
    EXPECT_EQ(target, "127.0.0.1:" + QByteArray::number(dataPort_));
    EXPECT_EQ(redirect.DataLen(), 17 + target.size() + 1);

    TQmPacket query = devsimtest::Packet(ptQueryIOClient, session, 0, NextSeq(), 4);
    // Offset 0 (the first entry wanted) stays 0 from the zeroed packet; offset 2 asks for at most
    // 16 entries. In the answer, offset 2 is this page's count and offset 4 the total.
    query.SetDataU16(2, 16);
    const TQmPacket page = client_.Exchange(query, dataPort_);
    ASSERT_EQ(page.Type(), ptQueryIOClientACK);
    ASSERT_EQ(page.DataU16(2), 1);
    EXPECT_EQ(page.DataU16(4), 1);
    const std::uint32_t io = page.DataU32(8);
    EXPECT_EQ(io, 7u);
    EXPECT_EQ(TextAt(page, 12, 16), QStringLiteral("Redirected"));

    const TQmPacket connect =
        client_.Exchange(devsimtest::Packet(ptIOConnect, session, io, NextSeq(), 48), dataPort_);
    ASSERT_EQ(connect.Type(), ptIOConnectACK);
    EXPECT_EQ(connect.RemoteID(), io);
    EXPECT_EQ(connect.SessionID(), session);
    EXPECT_EQ(connect.DataU16(10), 4);
    EXPECT_EQ(connect.DataU16(12), 1);
    EXPECT_EQ(connect.DataU16(14), 4);

    TQmPacket enumVar = devsimtest::Packet(ptIOEnumVar, session, io, NextSeq(), 4);
    enumVar.SetDataU16(0, 1);
    enumVar.SetDataU16(2, 9);
    const TQmPacket dictionary = client_.Exchange(enumVar, dataPort_);
    ASSERT_EQ(dictionary.Type(), ptIOEnumVarACK);
    EXPECT_EQ(dictionary.DataU16(0), 0);
    ASSERT_EQ(dictionary.DataU16(2), 4);
    QStringList names;
    int offset = 4;
    // Each dictionary entry has an 8-byte head whose u16 at +6 is the name length in UTF-16 units,
    // and the name follows at +8. "Temp" takes 8 + 2*4 = 16 bytes, so the second entry starts at 4
    // + 16 = 20.
    for (int i = 0; i < 4; ++i) {
        names << TextAt(dictionary, offset + 8, dictionary.DataU16(offset + 6));
        offset += 8 + 2 * dictionary.DataU16(offset + 6);
    }
    EXPECT_EQ(names, (QStringList{"Temp", "Count", "Run", "温度"}));

    TQmPacket read = devsimtest::Packet(ptIORead, session, io, NextSeq(), 6);
    read.SetDataU16(0, 2);
    read.SetDataU16(2, 1);
    read.SetDataU16(4, 2);
    const TQmPacket values = client_.Exchange(read, dataPort_);
    ASSERT_EQ(values.Type(), ptIOReadACK);
    ASSERT_EQ(values.DataU16(0), 2);
    EXPECT_EQ(values.DataU16(2), 0);
    float temp = 0;
    const std::uint32_t tempRaw = values.DataU32(8);
    // The float's bit pattern arrives as a u32; memcpy reinterprets it without breaking aliasing
    // rules.
    std::memcpy(&temp, &tempRaw, 4);
    EXPECT_EQ(temp, 21.5f);
    EXPECT_EQ(values.DataU32(12), 3u);

    TQmPacket write = devsimtest::Packet(ptIOWrite, session, io, NextSeq(), 8);
    write.SetDataU16(0, 1);
    write.SetDataU16(2, 2);
    write.SetDataU32(4, 4711);
    const TQmPacket ack = client_.Exchange(write, dataPort_);
    EXPECT_EQ(ack.Type(), ptIOWriteACK);
    EXPECT_EQ(ack.RemoteID(), io);

    // The control channel records each write the simulator acknowledged, including the sequence
    // number of the write packet, and "get" reads the value back from the simulated device.
    const QJsonArray writes = Control(R"({"cmd":"writes"})")["writes"].toArray();
    ASSERT_EQ(writes.size(), 1);
    EXPECT_EQ(writes[0].toObject(), (QJsonObject{{"serial", "10000000026"},
                                                 {"io", 7},
                                                 {"id", 2},
                                                 {"value", 4711},
                                                 {"seq", static_cast<qint64>(write.Seq())},
                                                 {"result", "ack"}}));
    EXPECT_EQ(Control(R"({"cmd":"get","serial":"10000000026","io":7,"id":2})")["value"].toInt(), 4711);
}

TEST_F(DevSimProcess, LoginRefusals) {
    struct TCase {
        const char* serial;
        const char* password;
        std::uint16_t code;
    };
    // One simulator serves all cases in turn: an unknown serial, a wrong password for a known one,
    // and a third device. SCOPED_TRACE tags any failure with the serial.
    for (const TCase& c : {TCase{"12345678903", "any", 1}, TCase{"10000000008", "nope", 3},
                           TCase{"10000000035", "trans", 10}}) {
        SCOPED_TRACE(c.serial);
        const TQmPacket reply = Login(QString::fromLatin1(c.serial), QString::fromLatin1(c.password));
        EXPECT_EQ(reply.Type(), ptNetNakEx);
        EXPECT_EQ(reply.DataU16(0), c.code);
    }
    // The same serial that was refused with a wrong password is accepted with the right one, so a
    // refusal leaves no lasting block on it.
    const TQmPacket ok = Login(QStringLiteral("10000000008"), QStringLiteral("high"));
    ASSERT_EQ(ok.Type(), ptLoginOK);
    EXPECT_EQ(ok.DataU16(0), 2);
}

TEST_F(DevSimProcess, FortyIOClientsInThreePagesAndProbe) {
    const TQmPacket ok = Login(QStringLiteral("10000000017"), QStringLiteral("io40"));
    ASSERT_EQ(ok.Type(), ptLoginOK);
    std::vector<int> sizes;
    // Pages start at 0, 16 and 32. With 40 clients the counts are 16, 16 and 40 - 32 = 8. This
    // session was not redirected, so queries go to the login port.
    for (std::uint16_t start = 0; start < 40; start = static_cast<std::uint16_t>(start + 16)) {
        TQmPacket query = devsimtest::Packet(ptQueryIOClient, ok.SessionID(), 0, NextSeq(), 4);
        query.SetDataU16(0, start);
        query.SetDataU16(2, 16);
        const TQmPacket page = client_.Exchange(query, loginPort_);
        EXPECT_EQ(page.DataU16(4), 40);
        sizes.push_back(page.DataU16(2));
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 16, 8}));

    const QJsonArray seqs = Control(R"({"cmd":"probe","serial":"10000000017"})")["seqs"].toArray();
    ASSERT_EQ(seqs.size(), 1);
    // The probe command makes the simulator send a ServerProbe to this client and reports the
    // sequence numbers it used, so the probe can be picked out by its number.
    const std::optional<TQmPacket> probe = client_.Receive(static_cast<std::uint32_t>(seqs[0].toInteger()));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->Type(), ptServerProbe);
    TQmPacket ack = *probe;
    ack.SetType(ptNetACK);
    ack.SetDataLen(0);
    // The data length was cut to zero, so the total length is recomputed before Send, which sends
    // only Length bytes.
    SetTotalLength(ack);
    client_.Send(ack, loginPort_);
    // The acknowledgement is recorded once it has arrived.
    QJsonArray acks;
    const QDeadlineTimer deadline(kWaitMs);
    // The datagram and the control line reach the simulator by separate paths, so the control
    // channel is polled until the acknowledgement shows up or the deadline passes.
    while (acks.isEmpty() && !deadline.hasExpired()) {
        acks = Control(R"({"cmd":"probes"})")["acks"].toArray();
    }
    ASSERT_EQ(acks.size(), 1);
    EXPECT_EQ(acks[0].toObject()["seq"], seqs[0]);
}

TEST_F(DevSimProcess, BadDatagramsAreCountedAndEndOfInputKeepsServing) {
    const char garbage[5] = {1, 2, 3, 4, 5};
    // Five bytes are fewer than any packet header, so the simulator can only count them as bad.
    client_.SendBytes(garbage, 5, loginPort_);
    QJsonObject stats;
    const QDeadlineTimer deadline(kWaitMs);
    while (stats["bad"].toInt() == 0 && !deadline.hasExpired()) {
        stats = Control(R"({"cmd":"stats"})");
    }
    EXPECT_EQ(stats["bad"].toInt(), 1);
    EXPECT_EQ(stats["toServer"].toObject()["packets"].toInt(), 1);

    // Closing stdin gives the simulator end of input on its control channel. It must still serve
    // UDP logins and then exit with code 0 on terminate; the runner's Stop then finds it no longer
    // running.
    sim_.Process().closeWriteChannel();
    EXPECT_EQ(Login(QStringLiteral("10000000008"), QStringLiteral("low")).Type(), ptLoginOK);
    EXPECT_EQ(sim_.Process().state(), QProcess::Running);
    sim_.Process().terminate();
    ASSERT_TRUE(sim_.Process().waitForFinished(kWaitMs));
    EXPECT_EQ(sim_.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim_.Process().exitCode(), 0);
}

// Fault injection: every answer duplicated, every request delayed.
class DevSimFaultProcess : public DevSimProcess {
  protected:
    // A plant written for this test: answers to the client are duplicated and requests to the
    // server delayed, with a fixed seed.
    void SetUp() override {
        const QString path =
            testenv::FreshDir(QStringLiteral("devsim-faults")) + QStringLiteral("/plant.json");
        testenv::WriteFile(path,
                           R"({"faults": {"seed": 3, "toServer": {"delayMs": 20}, "toClient": {"dup": 1}},
            "devices": [{"serial": "12345678903", "passwords": ["", "", "pw"],
                         "ioClients": [{"id": 1, "name": "A"}]}]})");
        Start(path);
    }
};

TEST_F(DevSimFaultProcess, AnswersAreDuplicated) {
    // The request is sent by hand rather than through Login, because Exchange would read only the
    // first copy of the answer.
    TQmPacket request = devsimtest::Packet(ptLoginReq, 0, 0, NextSeq(), 128);
    PutText(request, 0, QStringLiteral("12345678903"));
    request.SetDataU16(96, 0xA55A);
    client_.Send(request, loginPort_);
    const std::optional<TQmPacket> first = client_.Receive(request.Seq());
    const std::optional<TQmPacket> second = client_.Receive(request.Seq());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->Type(), ptLoginChallenge);
    EXPECT_EQ(first->Buf, second->Buf);
    const QJsonObject stats = Control(R"({"cmd":"stats"})");
    // One request went in and one answer went out, and the fault layer doubled only the answer.
    // The challenge alone opened the one session.
    EXPECT_EQ(stats["toServer"].toObject(), (QJsonObject{{"packets", 1}, {"dropped", 0}, {"duplicated", 0}}));
    EXPECT_EQ(stats["toClient"].toObject(), (QJsonObject{{"packets", 1}, {"dropped", 0}, {"duplicated", 1}}));
    EXPECT_EQ(stats["sessions"].toInt(), 1);
}

TEST(DevSimCommandLine, BadPlantAndHelp) {
    QProcess help;
    // Help goes to stdout with exit code 0. Each bad invocation below must exit with code 2, name
    // its error on stderr and print nothing on stdout.
    help.start(kDevSim, {"--help"});
    ASSERT_TRUE(help.waitForFinished(kWaitMs));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().startsWith("Usage: vek-devsim PLANT.json"));

    struct TCase {
        QStringList args;
        const char* error;
    };
    for (const TCase& c :
         {TCase{{}, "no plant file given"}, TCase{{"/nonexistent/plant.json"}, "cannot read plant file"},
          TCase{{kPlant, "--seed", "x"}, "--seed needs a whole number"},
          TCase{{VEK_FIXTURES_DIR "/demo-plant.xml"}, "not valid JSON"}}) {
        SCOPED_TRACE(c.error);
        QProcess bad;
        bad.start(kDevSim, c.args);
        ASSERT_TRUE(bad.waitForFinished(kWaitMs));
        EXPECT_EQ(bad.exitCode(), 2);
        EXPECT_TRUE(bad.readAllStandardError().contains(c.error));
        EXPECT_TRUE(bad.readAllStandardOutput().isEmpty());
    }
}

}  // namespace
