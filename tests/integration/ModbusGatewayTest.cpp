// The Modbus TCP gateway of a real "VekOpcServer -M <port>" process serving a simulated plant:
// mbpoll, pymodbus and libmodbus as outside clients, hostile frames on raw sockets, and the register
// table page written by vek-cfg from the same configuration.

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "server/modbus/ModbusRequest.h"
#include "support/TestEnv.h"
#include "support/VekCfgRun.h"
#include "unit/server/ModbusTestSupport.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>

namespace {

using modbustest::TClient;
using modbustest::TReply;
using Words = std::vector<std::uint16_t>;

constexpr int kWaitMs = 60000;
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("3%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

struct TPlantVar {
    int id;
    const char* name;
    int type;
    double value;
    Words words;  // the two registers of the value
};
// Two devices of an integer, a float and a switch each.
const TPlantVar kDevice0[] = {
    {1, "Count", 2, 1234, {1234, 0}},
    {2, "Temp", 3, 21.5, {0x0000, 0x41AC}},
    {3, "Pump", 1, 1, {1, 0}},
};
const TPlantVar kDevice1[] = {
    {1, "Level", 2, -42, {0xFFD6, 0xFFFF}},
    {2, "Flow", 3, -2.25, {0x0000, 0xC010}},
    {3, "Valve", 1, 0, {0, 0}},
};

std::span<const TPlantVar> DeviceVars(int device) {
    return device == 1 ? std::span<const TPlantVar>(kDevice1) : std::span<const TPlantVar>(kDevice0);
}

QByteArray PlantJson() {
    const QJsonObject session{
        {"window", 4}, {"packetSize", 1024}, {"maxReadIds", 50}, {"maxWriteValues", 20}};
    QJsonArray devices;
    for (int d = 0; d < 2; ++d) {
        QJsonArray vars;
        for (const TPlantVar& v : DeviceVars(d)) {
            vars.append(QJsonObject{{"id", v.id}, {"name", v.name}, {"type", v.type}, {"value", v.value}});
        }
        devices.append(modbustest::PlantDevice(Serial(d), kPassword, kChecksum, session, vars));
    }
    const QJsonObject servers{{"bind", "127.0.0.1"}, {"refreshIntervalMs", 200}};
    return QJsonDocument(QJsonObject{{"servers", servers}, {"devices", devices}}).toJson();
}

// Projects 0 and 1 on the plant's devices, project 2 on a device the plant does not have, project 3
// without an IO server.
void WriteConfig(const QString& fileName, int loginPort) {
    TOpcPlainCfgFile cfg;
    for (int d = 0; d < 4; ++d) {
        TOpcCfgVarList vars;
        for (const TPlantVar& v : DeviceVars(d)) {
            vars.push_back(
                TOpcCfgVar{v.id, QString::fromUtf8(v.name), v.type, 0, modbustest::NetTypeOf(v.type), false});
        }
        modbustest::AddPlantProject(cfg, Serial(d), loginPort, kPassword, kChecksum,
                                    d == 3 ? nullptr : &vars);
    }
    ASSERT_TRUE(SaveToFile(cfg, fileName));
}

Words PlantWords(std::span<const TPlantVar> vars) {
    Words words;
    for (const TPlantVar& v : vars) {
        words.insert(words.end(), v.words.begin(), v.words.end());
    }
    return words;
}

bool WaitFor(const std::function<bool()>& pred, int ms = kWaitMs) {
    const QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// Runs a tool to its end; its standard output, or nullopt (with a failure) when it did not end well.
std::optional<QByteArray> RunTool(const QString& program, const QStringList& args) {
    QProcess proc;
    proc.start(program, args);
    if (!proc.waitForFinished(kWaitMs) || proc.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << program.toStdString() << " did not finish";
        proc.kill();
        proc.waitForFinished();
        return std::nullopt;
    }
    if (proc.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << " exited with "
                      << proc.exitCode() << ": " << proc.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return proc.readAllStandardOutput();
}

// pymodbus (Debian's, under /usr/bin/python3): runs the operations [["read", address, count] or
// ["write", address, [words]]] on unit 1 and prints one result per operation, {"registers": [...]},
// {"written": true} or {"exception": code}.
const char* const kPyModbus = R"PY(
import json, sys
from pymodbus.client import ModbusTcpClient
client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=20)
if not client.connect():
    sys.exit("cannot connect")
results = []
for op, address, arg in json.loads(sys.argv[2]):
    if op == "read":
        r = client.read_holding_registers(address, arg, slave=1)
    else:
        r = client.write_registers(address, arg, slave=1)
    if r.isError():
        results.append({"exception": getattr(r, "exception_code", -1)})
    elif op == "read":
        results.append({"registers": r.registers})
    else:
        results.append({"written": True})
client.close()
print(json.dumps(results))
)PY";

QJsonArray PyModbus(int port, const QJsonArray& ops) {
    const std::optional<QByteArray> out =
        RunTool(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QString::fromUtf8(kPyModbus), QString::number(port),
                 QString::fromUtf8(QJsonDocument(ops).toJson(QJsonDocument::Compact))});
    return out ? QJsonDocument::fromJson(*out).array() : QJsonArray();
}

Words JsonWords(const QJsonValue& registers) {
    Words words;
    for (const QJsonValue& w : registers.toArray()) {
        words.push_back(static_cast<std::uint16_t>(w.toInt()));
    }
    return words;
}

// mbpoll reads one 32-bit value (low word first) at a 1-based register; its printed value.
QString MbPoll(int port, int reference, const char* type) {
    const std::optional<QByteArray> out = RunTool(
        QStringLiteral("mbpoll"),
        {QStringLiteral("-m"), QStringLiteral("tcp"), QStringLiteral("-a"), QStringLiteral("1"),
         QStringLiteral("-t"), QString::fromLatin1(type), QStringLiteral("-r"), QString::number(reference),
         QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-o"), QStringLiteral("10"),
         QStringLiteral("-1"), QStringLiteral("-p"), QString::number(port), QStringLiteral("127.0.0.1")});
    // The value line: "[1]: 	1234".
    for (const QByteArray& line : out.value_or(QByteArray()).split('\n')) {
        const QByteArray prefix = '[' + QByteArray::number(reference) + "]:";
        if (line.startsWith(prefix)) {
            return QString::fromUtf8(line.mid(prefix.size()).trimmed());
        }
    }
    return QString();
}

// The folders of a server run below root: program folder root/home, registry and runtime folders.
QProcessEnvironment ServerEnvironment(const QString& root) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEKOPC_HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("VEKOPC_REGISTRY_DIR"), root + QStringLiteral("/registry"));
    env.insert(QStringLiteral("VEKOPC_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Starts "VekOpcServer -M port" on the folders below root, with its HTTP status listener on a free
// loopback port when `http`.
void StartGateway(QProcess& server, const QString& root, int port, bool http = false) {
    QProcessEnvironment env = ServerEnvironment(root);
    if (http) {
        env.insert(QStringLiteral("VEKOPC_HTTP"), QStringLiteral("127.0.0.1:0"));
    }
    server.setProcessEnvironment(env);
    server.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-M"), QString::number(port)});
}

// Ends a server with SIGTERM as a service manager does; false when it did not end well.
bool StopGateway(QProcess& server) {
    if (server.state() == QProcess::NotRunning) {
        return false;
    }
    if (::kill(static_cast<pid_t>(server.processId()), SIGTERM) != 0 || !server.waitForFinished(kWaitMs)) {
        server.kill();
        server.waitForFinished();
        return false;
    }
    return server.exitStatus() == QProcess::NormalExit && server.exitCode() == 0;
}

// A raw TCP connection to the gateway for frames no client library sends.
class TRawConnection {
  public:
    explicit TRawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~TRawConnection() { ::close(fd_); }
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    bool Connected() const { return connected_; }
    void Send(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void EndSending() const { ::shutdown(fd_, SHUT_WR); }

    // What the server sends until it closes the connection or `expected` bytes have come.
    std::vector<std::uint8_t> Receive(std::size_t expected, bool* closed) const {
        std::vector<std::uint8_t> got;
        *closed = false;
        const QDeadlineTimer deadline(kWaitMs);
        while (got.size() < expected && !deadline.hasExpired()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            std::uint8_t buffer[512];
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

  private:
    int fd_;
    bool connected_ = false;
};

class ModbusGateway : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const QString root = testenv::FreshDir(QStringLiteral("modbus-gateway"));
        home_ = root + QStringLiteral("/home");
        QDir(root).mkpath(QStringLiteral("home"));
        const QString plant = root + QStringLiteral("/plant.json");
        testenv::WriteFile(plant, PlantJson());
        sim_ = std::make_unique<DevSimRunner>();
        ASSERT_TRUE(sim_->Start(plant));
        config_ = home_ + QStringLiteral("/VekOpc.Dat");
        WriteConfig(config_, sim_->LoginPort());

        port_ = modbustest::FreePort();
        server_ = std::make_unique<QProcess>();
        server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        StartGateway(*server_, root, port_);
        ASSERT_TRUE(server_->waitForStarted(kWaitMs));
        // Up when it answers; ready when both devices' values have arrived.
        ASSERT_TRUE(WaitFor([] { return TClient(port_).Connected(); })) << "the gateway does not listen";
        const Words device0 = PlantWords(kDevice0);
        const Words device1 = PlantWords(kDevice1);
        ASSERT_TRUE(WaitFor([&] {
            TClient client(port_);
            return client.Read(0, 6).Words == device0 && client.Read(2000, 6).Words == device1;
        })) << "the devices' values did not arrive";
    }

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

    static inline QString home_;
    static inline QString config_;
    static inline int port_ = 0;
    static inline std::unique_ptr<DevSimRunner> sim_;
    static inline std::unique_ptr<QProcess> server_;
};

}  // namespace

TEST_F(ModbusGateway, OutsideClientsReadIntegersFloatsAndSwitchesOfTwoProjects) {
    struct Case {
        int reference;
        const char* type;
        const char* value;
    };
    const Case cases[] = {
        {1, "4:int", "1234"},   {3, "4:float", "21.5"},     {5, "4:int", "1"},
        {2001, "4:int", "-42"}, {2003, "4:float", "-2.25"}, {2005, "4:int", "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MbPoll(port_, c.reference, c.type), QString::fromLatin1(c.value)) << c.reference;
    }

    const QJsonArray results =
        PyModbus(port_, QJsonArray{QJsonArray{"read", 0, 6}, QJsonArray{"read", 2000, 6}});
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(JsonWords(results[0].toObject()["registers"]), PlantWords(kDevice0));
    EXPECT_EQ(JsonWords(results[1].toObject()["registers"]), PlantWords(kDevice1));
}

TEST_F(ModbusGateway, AddressesOutsideTheMapAndDevicesNotFoundAreRefused) {
    struct Case {
        const char* what;
        QJsonArray op;
        int exception;
    };
    const Case cases[] = {
        {"odd address", {"read", 1, 2}, 2},
        {"odd count", {"read", 0, 3}, 2},
        {"beyond the projects", {"read", 8000, 2}, 2},
        {"project without IO server", {"read", 6000, 2}, 2},
        {"device never found", {"read", 4000, 2}, 6},
        {"write to a device never found", {"write", 4000, QJsonArray{1, 0}}, 6},
        {"write beyond the projects", {"write", 8000, QJsonArray{1, 0}}, 2},
        {"odd write address", {"write", 2001, QJsonArray{1, 0}}, 2},
        {"variable beyond the device's", {"write", 2006, QJsonArray{1, 0}}, 2},
    };
    QJsonArray ops;
    for (const Case& c : cases) {
        ops.append(c.op);
    }
    const QJsonArray results = PyModbus(port_, ops);
    ASSERT_EQ(results.size(), static_cast<qsizetype>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(results[static_cast<qsizetype>(i)].toObject()["exception"].toInt(), cases[i].exception)
            << cases[i].what;
    }
}

TEST_F(ModbusGateway, WritesReachTheDevice) {
    // Project 1: the integer := 77 and the float := 10.0.
    const QJsonArray results =
        PyModbus(port_, QJsonArray{QJsonArray{"write", 2000, QJsonArray{77, 0}},
                                   QJsonArray{"write", 2002, QJsonArray{0x0000, 0x4120}}});
    ASSERT_EQ(results.size(), 2);
    EXPECT_TRUE(results[0].toObject()["written"].toBool());
    EXPECT_TRUE(results[1].toObject()["written"].toBool());

    QJsonArray writes;
    ASSERT_TRUE(WaitFor([&] {
        for (const QJsonValue& w : sim_->Control(R"({"cmd":"writes"})")["writes"].toArray()) {
            writes.append(w);
        }
        return writes.size() >= 2;
    }));
    std::map<int, double> written;
    for (const QJsonValue& w : writes) {
        EXPECT_EQ(w.toObject()["serial"].toString(), Serial(1));
        written[w.toObject()["id"].toInt()] = w.toObject()["value"].toDouble();
    }
    EXPECT_EQ(written, (std::map<int, double>{{1, 77.0}, {2, 10.0}}));
    // The device's new values come back through the gateway.
    EXPECT_TRUE(WaitFor([] { return TClient(port_).Read(2000, 4).Words == Words{77, 0, 0x0000, 0x4120}; }));

    // The plant's values again, for the tests after this one in the same server.
    for (const TPlantVar& v : kDevice1) {
        sim_->Control(QStringLiteral(R"({"cmd":"set","serial":"%1","id":%2,"value":%3})")
                          .arg(Serial(1))
                          .arg(v.id)
                          .arg(v.value)
                          .toUtf8());
    }
    EXPECT_TRUE(WaitFor([] { return TClient(port_).Read(2000, 6).Words == PlantWords(kDevice1); }));
}

// A float pair that is no number is refused whole (exception 3); a write the device refuses is never
// read back, neither while it waits nor after the refusal.
TEST_F(ModbusGateway, ValuesTheDeviceDidNotTakeAreNeverReadBack) {
    const QJsonArray refused = PyModbus(
        port_, QJsonArray{QJsonArray{"write", 2002, QJsonArray{0x0000, 0x7FC0}},           // NaN
                          QJsonArray{"write", 2002, QJsonArray{0x0000, 0x7F80}},           // +inf
                          QJsonArray{"write", 2000, QJsonArray{55, 0, 0x0000, 0xFF80}}});  // 55, -inf
    ASSERT_EQ(refused.size(), 3);
    for (const QJsonValue& r : refused) {
        EXPECT_EQ(r.toObject()["exception"].toInt(), kModbusIllegalValue);
    }

    const QByteArray get = QStringLiteral(R"({"cmd":"get","serial":"%1","id":1})").arg(Serial(1)).toUtf8();
    const double held = sim_->Control(get)["value"].toDouble();
    ASSERT_EQ(held, kDevice1[0].value);
    sim_->Control(
        QStringLiteral(R"({"cmd":"writemode","serial":"%1","mode":"nak"})").arg(Serial(1)).toUtf8());
    const QJsonArray results = PyModbus(
        port_, QJsonArray{QJsonArray{"write", 2000, QJsonArray{4242, 0}}, QJsonArray{"read", 2000, 2}});
    ASSERT_EQ(results.size(), 2);
    EXPECT_TRUE(results[0].toObject()["written"].toBool());
    EXPECT_NE(JsonWords(results[1].toObject()["registers"]), (Words{4242, 0})) << "not taken yet";
    QJsonArray writes;
    ASSERT_TRUE(WaitFor([&] {
        for (const QJsonValue& w : sim_->Control(R"({"cmd":"writes"})")["writes"].toArray()) {
            writes.append(w);
        }
        return !writes.isEmpty();
    }));
    EXPECT_EQ(writes[0].toObject()["value"].toDouble(), 4242);
    EXPECT_EQ(writes[0].toObject()["result"].toString(), QStringLiteral("nak"));
    sim_->Control(
        QStringLiteral(R"({"cmd":"writemode","serial":"%1","mode":"ack"})").arg(Serial(1)).toUtf8());
    EXPECT_EQ(TClient(port_).Read(2000, 2).Words, kDevice1[0].words);
    EXPECT_EQ(sim_->Control(get)["value"].toDouble(), held);
}

TEST_F(ModbusGateway, HostileFramesCloseOnlyTheirOwnConnection) {
    TClient good(port_);
    ASSERT_TRUE(good.Connected());
    const Words device0 = PlantWords(kDevice0);

    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* what;
        Bytes frame;
        bool endSending;
        Bytes answer;  // empty: the server closes the connection without one
    };
    const Case cases[] = {
        // Says 9 bytes follow; the next request's first bytes complete it into a read of 8 bytes.
        {"MBAP length too long",
         {0, 1, 0, 0, 0, 9, 1, 3, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2},
         false,
         {}},
        {"MBAP length too short", {0, 1, 0, 0, 0, 5, 1, 3, 0, 0, 0, 2}, false, {}},
        {"truncated, then closed", {0, 1, 0, 0, 0, 6, 1, 3, 0}, true, {}},
        {"oversized", {0, 1, 0, 0, 1, 0x2C, 1, 16, 0, 0, 0, 2, 4, 0, 0, 0, 0}, false, {}},
        {"protocol id 5", {0, 1, 0, 5, 0, 6, 1, 3, 0, 0, 0, 2}, false, {}},
        {"unit 7", {0, 1, 0, 0, 0, 6, 7, 3, 0, 0, 0, 2}, false, {0, 1, 0, 0, 0, 3, 7, 0x83, 0x0B}},
        {"function 0x2B", {0, 2, 0, 0, 0, 5, 1, 0x2B, 0x0E, 1, 0}, false, {0, 2, 0, 0, 0, 3, 1, 0xAB, 1}},
    };
    for (const Case& c : cases) {
        TRawConnection raw(port_);
        ASSERT_TRUE(raw.Connected()) << c.what;
        raw.Send(c.frame);
        if (c.endSending) {
            raw.EndSending();
        }
        bool closed = false;
        const Bytes got = raw.Receive(c.answer.empty() ? 1 : c.answer.size(), &closed);
        if (c.answer.empty()) {
            EXPECT_TRUE(got.empty() && closed) << c.what;
        } else {
            EXPECT_EQ(got, c.answer) << c.what;
            EXPECT_FALSE(closed) << c.what;
        }
        EXPECT_EQ(good.Read(0, 6).Words, device0) << "after " << c.what;
    }

    // A burst of connections that open, send half a request or nothing, and go.
    for (int i = 0; i < 300; ++i) {
        TRawConnection burst(port_);
        ASSERT_TRUE(burst.Connected()) << i;
        if (i % 2 == 0) {
            burst.Send({0, 1, 0, 0, 0, 6, 1});
        }
        if (i % 50 == 0) {
            EXPECT_EQ(good.Read(0, 6).Words, device0) << "during the burst, " << i;
        }
    }
    EXPECT_EQ(good.Read(0, 6).Words, device0);
    EXPECT_EQ(TClient(port_).Read(0, 6).Words, device0);
}

TEST_F(ModbusGateway, VekCfgWritesTheRegisterTableOfTheConfiguration) {
    const QString page = testenv::FreshDir(QStringLiteral("modbus-map")) + QStringLiteral("/table.htm");
    ASSERT_TRUE(
        RunTool(QStringLiteral(VEK_BIN_DIR "/vek-cfg"), {QStringLiteral("modbus-map"), config_, page}));
    const QByteArray bytes = testenv::ReadFile(page);
    ASSERT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_TRUE(bytes.endsWith("</body></html>\r\n"));
    EXPECT_EQ(bytes.count("\r\n"), bytes.count("\n"));
    const QString text = QString::fromUtf8(bytes.mid(3));
    const QString expected[] = {
        QStringLiteral("<H1>Unit,序号:%1</h1>\r\n<table border=1>").arg(Serial(0)),
        QStringLiteral("<tr><td>1</td><td>INT32</td><td>Count</td></tr>"),
        QStringLiteral("<tr><td>3</td><td>FLOAT32</td><td>Temp</td></tr>"),
        QStringLiteral("<tr><td>5</td><td>BOOL32</td><td>Pump</td></tr>"),
        QStringLiteral("<tr><td>2005</td><td>BOOL32</td><td>Valve</td></tr>"),
        QStringLiteral("<tr><td>4001</td><td>INT32</td><td>Count</td></tr>"),
        QStringLiteral("</table>\r\n<H1>(未连接),序号:%1</h1>\r\n</body></html>").arg(Serial(3)),
    };
    for (const QString& line : expected) {
        EXPECT_TRUE(text.contains(line)) << line.toStdString();
    }
}

// A write the gateway answered just before the stop reaches the device before the goodbye.
TEST_F(ModbusGateway, AStopSignalSendsTheWritesTakenThenSaysGoodbyeToTheDataServer) {
    const auto sessions = [] { return sim_->Control(R"({"cmd":"stats"})")["sessions"].toInt(); };
    ASSERT_EQ(sessions(), 2);              // both devices the plant has are logged in
    sim_->Control(R"({"cmd":"writes"})");  // forget the writes before
    ASSERT_TRUE(TClient(port_).Write(0, {4321, 0}).Ok());
    ASSERT_EQ(::kill(static_cast<pid_t>(server_->processId()), SIGTERM), 0);
    ASSERT_TRUE(server_->waitForFinished(kWaitMs));
    EXPECT_EQ(server_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server_->exitCode(), 0);
    const QJsonArray writes = sim_->Control(R"({"cmd":"writes"})")["writes"].toArray();
    ASSERT_EQ(writes.size(), 1);
    EXPECT_EQ(writes[0].toObject()["serial"].toString(), Serial(0));
    EXPECT_EQ(writes[0].toObject()["id"].toInt(), 1);
    EXPECT_EQ(writes[0].toObject()["value"].toDouble(), 4321.0);
    EXPECT_EQ(writes[0].toObject()["result"].toString(), QStringLiteral("ack"));
    EXPECT_TRUE(WaitFor([&] { return sessions() == 0; })) << "the sessions were not left";
}

namespace {

// Three devices of a plant of their own, each with an integer and a float.
constexpr int kOwnDevices = 3;
const TPlantVar kOwnVars[] = {
    {1, "Count", 2, 7, {7, 0}},
    {2, "Temp", 3, 21.5, {0x0000, 0x41AC}},
};

// A plant, a configuration and a server of each test's own.
class ModbusGatewayRun : public ::testing::Test {
  protected:
    void SetUp() override {
        const QString name =
            QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        root_ = testenv::FreshDir(QStringLiteral("modbus-run-") + name);
        QDir(root_).mkpath(QStringLiteral("home"));
        const QJsonObject session{
            {"window", 4}, {"packetSize", 1024}, {"maxReadIds", 50}, {"maxWriteValues", 50}};
        QJsonArray vars;
        TOpcCfgVarList cfgVars;
        for (const TPlantVar& v : kOwnVars) {
            vars.append(QJsonObject{{"id", v.id}, {"name", v.name}, {"type", v.type}, {"value", v.value}});
            cfgVars.push_back(
                TOpcCfgVar{v.id, QString::fromUtf8(v.name), v.type, 0, modbustest::NetTypeOf(v.type), false});
        }
        QJsonArray devices;
        for (int d = 0; d < kOwnDevices; ++d) {
            devices.append(modbustest::PlantDevice(Serial(d), kPassword, kChecksum, session, vars));
        }
        const QJsonObject servers{{"bind", "127.0.0.1"}, {"refreshIntervalMs", 200}};
        const QString plant = root_ + QStringLiteral("/plant.json");
        testenv::WriteFile(plant,
                           QJsonDocument(QJsonObject{{"servers", servers}, {"devices", devices}}).toJson());
        ASSERT_TRUE(sim_.Start(plant));
        TOpcPlainCfgFile cfg;
        for (int d = 0; d < kOwnDevices; ++d) {
            modbustest::AddPlantProject(cfg, Serial(d), sim_.LoginPort(), kPassword, kChecksum, &cfgVars);
        }
        ASSERT_TRUE(SaveToFile(cfg, root_ + QStringLiteral("/home/VekOpc.Dat")));
    }

    void TearDown() override {
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished();
        }
    }

    // Starts the server, its standard error into a file, with the HTTP status listener when `http`;
    // true once every device's values arrived.
    bool StartServer(bool http = false) {
        port_ = modbustest::FreePort();
        server_.setStandardErrorFile(StderrPath());
        StartGateway(server_, root_, port_, http);
        if (!server_.waitForStarted(kWaitMs)) {
            return false;
        }
        const Words values = PlantWords(kOwnVars);
        return WaitFor([&] {
            TClient client(port_);
            for (int d = 0; d < kOwnDevices; ++d) {
                if (client.Read(2000 * d, 4).Words != values) {
                    return false;
                }
            }
            return true;
        });
    }

    QString StderrPath() const { return root_ + QStringLiteral("/server-stderr.txt"); }

    // The writes each device received and applied, by serial number.
    std::map<QString, std::set<std::int64_t>> AppliedWrites() {
        std::map<QString, std::set<std::int64_t>> applied;
        for (const QJsonValue& w : sim_.Control(R"({"cmd":"writes"})")["writes"].toArray()) {
            if (w.toObject()["result"].toString() == QLatin1String("ack")) {
                applied[w.toObject()["serial"].toString()].insert(
                    static_cast<std::int64_t>(w.toObject()["value"].toDouble()));
            }
        }
        return applied;
    }

    // The server's "writes not sent before the stop" lines: the count by project name.
    std::map<QString, int> UnsentWritesLogged() const {
        std::map<QString, int> unsent;
        static const QRegularExpression line(
            QStringLiteral("NetClient:(.+):Error:(\\d+) writes not sent before the stop"));
        auto it = line.globalMatch(QString::fromUtf8(testenv::ReadFile(StderrPath())));
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            unsent[m.captured(1)] += m.captured(2).toInt();
        }
        return unsent;
    }

    QString root_;
    DevSimRunner sim_;
    QProcess server_;
    int port_ = 0;
};

// What one client was answered: each write's value and exception (0: acknowledged, -1: the
// exchange failed, the connection being closed).
struct TWriteStream {
    std::vector<std::pair<std::int64_t, int>> Replies;
};

}  // namespace

// Each of three clients writes its device's integer over and over, each write a new number, and the
// server is told to stop in the middle of it. Every write the gateway acknowledged reaches its
// device or is counted in the server's log; once a write was refused for the stop, no later one is
// acknowledged.
TEST_F(ModbusGatewayRun, AStopAmidStreamsOfWritesLosesNoAcknowledgedWriteUntold) {
    // The HTTP status thread too, as the service runs: it ends with the program as well.
    ASSERT_TRUE(StartServer(/*http=*/true)) << "the server did not come up with the devices' values";
    constexpr int kBeforeStop = 100;
    std::atomic<bool> giveUp{false};
    std::array<std::atomic<int>, kOwnDevices> acknowledged{};
    std::vector<std::future<TWriteStream>> clients;
    for (int d = 0; d < kOwnDevices; ++d) {
        clients.push_back(std::async(std::launch::async, [&, d, port = port_] {
            TWriteStream stream;
            TClient client(port);
            const QDeadlineTimer deadline(kWaitMs);
            for (std::int64_t value = 1; !giveUp && !deadline.hasExpired(); ++value) {
                const auto raw = static_cast<std::uint32_t>(value);
                const TReply reply = client.Write(
                    2000 * d, {static_cast<std::uint16_t>(raw), static_cast<std::uint16_t>(raw >> 16)});
                stream.Replies.emplace_back(value, reply.Exception);
                if (reply.Exception == -1) {
                    break;  // the server closed the connection
                }
                if (reply.Ok()) {
                    ++acknowledged[static_cast<std::size_t>(d)];
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return stream;
        }));
    }
    const bool streaming = WaitFor([&] {
        return std::all_of(acknowledged.begin(), acknowledged.end(),
                           [](const std::atomic<int>& n) { return n >= kBeforeStop; });
    });
    const bool stopped = streaming && StopGateway(server_);
    giveUp = !stopped;
    std::vector<TWriteStream> streams;
    for (auto& c : clients) {
        streams.push_back(c.get());
    }
    ASSERT_TRUE(streaming) << "the writes were not acknowledged";
    ASSERT_TRUE(stopped) << "the server did not end with status 0";

    const std::map<QString, std::set<std::int64_t>> applied = AppliedWrites();
    const std::map<QString, int> unsent = UnsentWritesLogged();
    for (int d = 0; d < kOwnDevices; ++d) {
        const QString serial = Serial(d);
        const std::set<std::int64_t>& reached =
            applied.count(serial) != 0 ? applied.at(serial) : std::set<std::int64_t>{};
        int lost = 0;
        bool refusedForTheStop = false;
        for (const auto& [value, exception] : streams[static_cast<std::size_t>(d)].Replies) {
            EXPECT_TRUE(exception == 0 || exception == kModbusDeviceBusy || exception == -1)
                << "device " << d << " write " << value << ": exception " << exception;
            if (exception == 0) {
                EXPECT_FALSE(refusedForTheStop) << "device " << d << " write " << value
                                                << " acknowledged after a write was refused for the stop";
                lost += reached.count(value) == 0 ? 1 : 0;
            }
            refusedForTheStop = refusedForTheStop || exception == kModbusDeviceBusy;
        }
        const int logged = unsent.count(serial) != 0 ? unsent.at(serial) : 0;
        EXPECT_LE(lost, logged) << "device " << d << ": " << lost
                                << " acknowledged writes did not reach it, and the log counts " << logged;
    }
}

// A variable its device delivered and then reports invalid reads as the stored InvalidValue says,
// kept with vek-cfg and taken by the server at its start: by default a float as a quiet NaN and an
// integer as its last value; with "exception", exception 6 for any request that touches one. The
// other devices are served as before, and the variables again once the device delivers them.
TEST_F(ModbusGatewayRun, AVariableItsDeviceReportsInvalidReadsAsTheStoredSettingSays) {
    struct Run {
        const char* stored;  // null: nothing stored, the default
        int exception;
        Words count, temp;  // when no exception
    };
    const Run runs[] = {
        {nullptr, 0, {7, 0}, {0x0000, 0x7FC0}},
        {"exception", kModbusDeviceBusy, {}, {}},
    };
    const auto control = [this](const char* cmd, const TPlantVar& v) {
        sim_.Control(QStringLiteral(R"({"cmd":"%1","serial":"%2","id":%3,"value":%4})")
                         .arg(QLatin1String(cmd), Serial(0))
                         .arg(v.id)
                         .arg(v.value)
                         .toUtf8());
    };
    for (const Run& run : runs) {
        const std::string label = run.stored != nullptr ? run.stored : "default";
        if (run.stored != nullptr) {
            const testenv::TVekCfgRun set = testenv::RunVekCfg(
                {"modbus", "set", "--invalid-value", run.stored}, QByteArray(), ServerEnvironment(root_));
            ASSERT_EQ(set.exitCode, 0) << set.err.toStdString();
        }
        ASSERT_TRUE(StartServer()) << label;
        // Count first, then Temp: once Temp reads invalid, the server has seen both.
        for (const TPlantVar& v : kOwnVars) {
            control("invalidate", v);
        }
        const Words plant = PlantWords(kOwnVars);
        EXPECT_TRUE(WaitFor([&] {
            const TReply temp = TClient(port_).Read(2, 2);
            return run.exception != 0 ? temp.Exception == run.exception : temp.Words == run.temp;
        })) << label;
        TClient client(port_);
        const TReply count = client.Read(0, 2);
        const TReply both = client.Read(0, 4);
        EXPECT_EQ(count.Exception, run.exception) << label;
        EXPECT_EQ(both.Exception, run.exception) << label;
        if (run.exception == 0) {
            EXPECT_EQ(count.Words, run.count) << label;
            EXPECT_EQ(both.Words, (Words{run.count[0], run.count[1], run.temp[0], run.temp[1]})) << label;
        }
        EXPECT_EQ(client.Read(2000, 4).Words, plant) << label << ": another device";

        for (const TPlantVar& v : kOwnVars) {
            control("set", v);
        }
        EXPECT_TRUE(WaitFor([&] { return TClient(port_).Read(0, 4).Words == plant; })) << label;
        ASSERT_TRUE(StopGateway(server_)) << label;
    }
}
