// The status of a running server without a display: requests over the window channel (real local
// sockets, hostile frames included), and "vek-cfg status" and "vek-cfg password" against a real
// headless VekOpcServer on a simulated plant, and against no server at all.

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "platform/Registry.h"
#include "platform/WindowChannel.h"
#include "server/core/ServerStatus_Request.h"
#include "support/TestEnv.h"
#include "support/VekCfgRun.h"
#include "unit/server/ModbusTestSupport.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QtEndian>

#include <chrono>
#include <future>
#include <ostream>

// Tests the window channel's request and answer frames over real local sockets, and the vek-cfg
// status and password commands against a headless VekOpcServer process on a simulated plant, plus
// vek-cfg with no server at all. The channel tests keep this thread's event loop running while a
// blocking send runs on another thread, because the listening channel lives on this thread. The
// VekCfgStatus suite starts one simulator and one server for all of its tests and shares them,
// with their environment, through static members. Each of those tests polls status until a project
// reaches the state it needs, and leaves the second project back in its waiting state. The PrintTo
// overload lets gtest print QString values as quoted text in failure messages.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

using platform::TWindowAnswer;
using TStatus = platform::TWindowAnswer::TStatus;

// Sixty seconds, used for starting and ending processes and as the limit of WaitFor polling.
constexpr int kWaitMs = 60000;

// Runs fn on another thread while this thread serves its event loop; fn's result.
template <typename Fn>
auto WhileServing(Fn fn) {
    // SendWindowRequest blocks, and the channel that must answer it is served by this thread's
    // event loop, so the call runs on its own thread. Sending from here would stall until the
    // request ended unanswered.
    auto result = std::async(std::launch::async, std::move(fn));
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        // Each pass spends at most 5 ms on events, then checks the future again after waiting 1
        // ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return result.get();
}

template <typename Pred>
bool ServeUntil(Pred pred) {
    // Waits at most 10 s while serving events. pred is checked once more after the loop, so a
    // condition that turns true at the deadline still counts.
    const QDeadlineTimer deadline(10000);
    while (!pred() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return pred();
}

// Four little-endian bytes, the form of the frames' integer fields: Int32(6) gives 06 00 00 00.
QByteArray Int32(qint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian<qint32>(value, bytes.data());
    return bytes;
}

// --- window channel requests ------------------------------------------------------------------

const QString kProbeClass = QStringLiteral("TfrmStatusProbe");
const QString kProbeCaption = QStringLiteral("probe");

// Every request is followed by a posted message, and the message log must show them strictly
// interleaved.
TEST(WindowChannelRequest, RequestsAreAnsweredBetweenPostedMessages) {
    platform::TWindowChannel channel(kProbeClass, kProbeCaption);
    std::vector<int> messages;
    channel.OnMessage = [&](int message) { messages.push_back(message); };
    channel.OnRequest = [&](int message, const QByteArray& payload) {
        messages.push_back(message);
        // The answer is the payload in upper case followed by the message number, so 0x420 with
        // "status" gives "STATUS1056".
        return payload.toUpper() + QByteArray::number(message);
    };
    ASSERT_TRUE(channel.Listen());

    struct Case {
        int message;
        QByteArray payload;
        QByteArray answer;
    };
    const Case cases[] = {
        {0x420, "status", "STATUS1056"},
        {7, QByteArray(), "7"},
        {-1, QByteArray(platform::kMaxRequestBytes, 'a'), QByteArray(platform::kMaxRequestBytes, 'A') + "-1"},
    };
    for (const Case& c : cases) {
        const TWindowAnswer answer = WhileServing(
            [&] { return platform::SendWindowRequest(kProbeClass, kProbeCaption, c.message, c.payload); });
        EXPECT_EQ(answer.Status, TStatus::Answered) << c.message;
        EXPECT_EQ(answer.Answer, c.answer) << c.message;
        EXPECT_TRUE(
            WhileServing([] { return platform::PostWindowMessage(kProbeClass, kProbeCaption, 1034); }));
    }
    // Three requests and three posted 1034 messages make six entries. Posted messages are
    // delivered asynchronously, so they are awaited.
    EXPECT_TRUE(ServeUntil([&] { return messages.size() == 6; }));
    EXPECT_EQ(messages, (std::vector<int>{0x420, 1034, 7, 1034, -1, 1034}));
}

TEST(WindowChannelRequest, FramesThatDoNotFitDropThePeerUnanswered) {
    platform::TWindowChannel channel(kProbeClass, kProbeCaption);
    int requests = 0;
    channel.OnRequest = [&](int, const QByteArray&) {
        ++requests;
        return QByteArray("answer");
    };
    ASSERT_TRUE(channel.Listen());
    // A length field one byte over the limit.
    const QByteArray tooLong = Int32(static_cast<qint32>(platform::kMaxRequestBytes + 1));
    struct Case {
        const char* what;
        QByteArray frame;
    };
    // A request frame is a magic, a message number and a payload length, each four bytes, then the
    // payload. An answer frame is its own magic, a length and the answer. Each case breaks one of
    // these rules.
    const Case cases[] = {
        {"unknown magic", "VKXX" + Int32(1) + Int32(0)},
        {"payload longer than allowed", "VKRQ" + Int32(1) + tooLong + "abc"},
        {"length of 4 GiB - 1", "VKRQ" + Int32(1) + QByteArray(4, '\xFF')},
        {"an answer sent to the window", "VKAN" + Int32(0)},
    };
    for (const Case& c : cases) {
        QLocalSocket raw;
        raw.connectToServer(channel.SocketPath());
        ASSERT_TRUE(raw.waitForConnected(5000)) << c.what;
        raw.write(c.frame);
        raw.flush();
        // The channel closes the connection itself. An empty read buffer shows that nothing was
        // answered before the close.
        EXPECT_TRUE(ServeUntil([&] { return raw.state() == QLocalSocket::UnconnectedState; })) << c.what;
        EXPECT_EQ(raw.bytesAvailable(), 0) << c.what;
    }
    // No broken frame may reach OnRequest.
    EXPECT_EQ(requests, 0);

    // A request that arrives in pieces is handed on once, whole.
    QLocalSocket pieces;
    pieces.connectToServer(channel.SocketPath());
    ASSERT_TRUE(pieces.waitForConnected(5000));
    // 4 magic + 4 message + 4 length + 10 payload bytes = 22. The cuts at 2, 9 and 15 fall inside
    // the magic, the length field and the payload.
    const QByteArray frame = "VKRQ" + Int32(1) + Int32(10) + "0123456789";
    qsizetype from = 0;
    for (const qsizetype to : {2, 9, 15, 22}) {  // inside the magic, the header, the payload; the end
        pieces.write(frame.mid(from, to - from));
        pieces.flush();
        // Lets the channel read each piece before the next arrives, so it really sees partial
        // frames.
        QCoreApplication::processEvents();
        from = to;
    }
    // The length 6 is the size of "answer".
    const QByteArray expected = "VKAN" + Int32(6) + "answer";
    EXPECT_TRUE(ServeUntil([&] { return pieces.bytesAvailable() >= expected.size(); }));
    EXPECT_EQ(pieces.readAll(), expected);
    EXPECT_EQ(requests, 1);
}

TEST(WindowChannelRequest, NoWindowAndNoAnswerAreToldApart) {
    // No channel listens under this caption, which must be reported as NoWindow and not as
    // NoAnswer. Nothing needs serving, so no WhileServing is used.
    EXPECT_EQ(platform::SendWindowRequest(kProbeClass, "nobody", 1, "x", 2000).Status, TStatus::NoWindow);

    // A window that takes messages only: requests end unanswered.
    {
        platform::TWindowChannel messagesOnly(kProbeClass, kProbeCaption);
        messagesOnly.OnMessage = [](int) {};
        ASSERT_TRUE(messagesOnly.Listen());
        const TWindowAnswer answer = WhileServing(
            [] { return platform::SendWindowRequest(kProbeClass, kProbeCaption, 1, "x", 5000); });
        // Without an OnRequest handler, a listening channel still takes the connection but gives
        // no answer.
        EXPECT_EQ(answer.Status, TStatus::NoAnswer);
    }
    // A socket at the window's place that answers with frames that do not fit.
    const QByteArray answers[] = {"XXXX" + Int32(0), "VKAN" + Int32(platform::kMaxAnswerBytes + 1),
                                  "VKAN" + Int32(5)};
    for (const QByteArray& bad : answers) {
        // Clears any socket left at the window's path by the channel above or the previous
        // impostor, so listen can bind it again.
        QLocalServer::removeServer(platform::WindowSocketPath(kProbeClass, kProbeCaption));
        QLocalServer impostor;
        impostor.setSocketOptions(QLocalServer::UserAccessOption);
        ASSERT_TRUE(impostor.listen(platform::WindowSocketPath(kProbeClass, kProbeCaption)));
        QObject::connect(&impostor, &QLocalServer::newConnection, [&] {
            QLocalSocket* peer = impostor.nextPendingConnection();
            // Answers only after the request has arrived, then hangs up. bad is captured by value
            // because the lambda can outlive this loop pass.
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, bad] {
                peer->readAll();
                peer->write(bad);
                peer->flush();
                peer->disconnectFromServer();
            });
        });
        const TWindowAnswer answer = WhileServing(
            [] { return platform::SendWindowRequest(kProbeClass, kProbeCaption, 1, "x", 5000); });
        EXPECT_EQ(answer.Status, TStatus::NoAnswer) << bad.left(4).toStdString();
        // A bad answer frame must not leak partial bytes into Answer.
        EXPECT_TRUE(answer.Answer.isEmpty());
    }
}

// --- vek-cfg against a real server ---------------------------------------------------------------

using RunResult = testenv::TVekCfgRun;

RunResult RunCfg(const QStringList& args, const QProcessEnvironment& env,
                 const QByteArray& input = QByteArray()) {
    return testenv::RunVekCfg(args, input, env, kWaitMs);
}

// Unlike ServeUntil, this sleeps 100 ms between checks instead of serving events. Its predicates
// run vek-cfg processes that need no event loop here. It gives up after kWaitMs.
bool WaitFor(const std::function<bool()>& pred) {
    const QDeadlineTimer deadline(kWaitMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
const QString kBoilerSerial = QStringLiteral("12345678903");
const QString kSecretSerial = QStringLiteral("20000000007");
const QString kSecretPassword = QStringLiteral("Geheim-9");

QJsonArray PlantVars() {
    return QJsonArray{QJsonObject{{"id", 1}, {"name", "Temp"}, {"type", 3}, {"value", 21.5}}};
}

// Two Net devices behind vek-devsim: "锅炉房" with its password in the configuration, "加压站" with
// its password kept outside it (none saved yet).
void WritePlant(const QString& plantFile, const QString& configFile, DevSimRunner* sim) {
    // The same session parameters are given to both simulated devices.
    const QJsonObject session{
        {"window", 4}, {"packetSize", 1024}, {"maxReadIds", 50}, {"maxWriteValues", 20}};
    const QJsonArray devices{
        modbustest::PlantDevice(kBoilerSerial, "pw", kChecksum, session, PlantVars()),
        modbustest::PlantDevice(kSecretSerial, kSecretPassword, kChecksum, session, PlantVars()),
    };
    const QJsonObject servers{{"bind", "127.0.0.1"}, {"refreshIntervalMs", 200}};
    testenv::WriteFile(plantFile,
                       QJsonDocument(QJsonObject{{"servers", servers}, {"devices", devices}}).toJson());
    // The simulator must be running before the projects below can take its login port.
    ASSERT_TRUE(sim->Start(plantFile));

    TOpcPlainCfgFile cfg;
    const TOpcCfgVarList vars{TOpcCfgVar{1, "Temp", 3, 0, 8, false}};
    modbustest::AddPlantProject(cfg, kBoilerSerial, sim->LoginPort(), "pw", kChecksum, &vars);
    cfg.Projects.back()->DispName = QStringLiteral("锅炉房");
    // The simulator knows kSecretPassword, but this project is saved with an empty password and
    // NoSavePass set. It cannot log in until a password is entered, which shows as state 2 with
    // error 8.
    modbustest::AddPlantProject(cfg, kSecretSerial, sim->LoginPort(), QString(), kChecksum, &vars);
    cfg.Projects.back()->DispName = QStringLiteral("加压站");
    cfg.Projects.back()->NoSavePass = true;
    ASSERT_TRUE(SaveToFile(cfg, configFile));
}

QString SavedPassword(const QString& serial) {
    // The server side's saved password for a device, named by its serial in the kServerPasswordKey
    // key under the local machine root.
    return platform::RegReadString(platform::RegRoot::LocalMachine, kServerPasswordKey, serial);
}

class VekCfgStatus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A fresh folder per run, so earlier runs leave no configuration or saved state behind.
        const QString root = testenv::FreshDir(QStringLiteral("st"));
        QDir(root).mkpath(QStringLiteral("home"));
        sim_ = std::make_unique<DevSimRunner>();
        WritePlant(root + "/plant.json", root + "/home/VekOpc.Dat", sim_.get());
        env_ = QProcessEnvironment::systemEnvironment();
        // vek-cfg gets this same environment, which is how it finds the configuration and the
        // running server's runtime folder.
        env_.insert("VEKOPC_HOME", root + "/home");
        env_.insert("VEKOPC_RUNTIME_DIR", root + "/run");
        // Lets the server run without a display.
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        output_ = root + "/server-output.txt";
        server_ = std::make_unique<QProcess>();
        server_->setProcessEnvironment(env_);
        server_->setProcessChannelMode(QProcess::MergedChannels);
        // The server's merged output goes to a file, so teardown can search it for the password.
        server_->setStandardOutputFile(output_);
        server_->start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-K")});
        ASSERT_TRUE(server_->waitForStarted(kWaitMs));
    }

    static void TearDownTestSuite() {
        if (server_) {
            // Asks the server to end, and kills it only if it has not finished within kWaitMs.
            server_->terminate();
            if (!server_->waitForFinished(kWaitMs)) {
                server_->kill();
                server_->waitForFinished();
            }
            // Nothing the server wrote names the password.
            for (const QString& file : {output_, env_.value("VEKOPC_HOME") + "/loginfo.txt"}) {
                QFile written(file);
                // A file that cannot be opened passes this check, because nothing was written to
                // it.
                EXPECT_FALSE(written.open(QIODevice::ReadOnly) &&
                             written.readAll().contains(kSecretPassword.toUtf8()))
                    << file.toStdString();
            }
        }
        server_.reset();
        sim_.reset();
    }

    void SetUp() override {
        // If the server died during an earlier test, every later test fails here with a clear
        // reason.
        ASSERT_TRUE(server_ && server_->state() == QProcess::Running) << "the server is not running";
    }

    // The status rows as JSON; empty while the server does not answer yet.
    static QJsonObject TryStatus(const QStringList& extra = {}) {
        const RunResult r = RunCfg(QStringList{"status", "--json"} + extra, env_);
        // A failed run yields an empty object, and so does output that is not JSON, because
        // fromJson then gives a null document.
        return r.exitCode == 0 ? QJsonDocument::fromJson(r.out.toUtf8()).object() : QJsonObject();
    }
    static QJsonObject Status(const QStringList& extra = {}) {
        const QJsonObject status = TryStatus(extra);
        EXPECT_FALSE(status.isEmpty()) << "no status";
        return status;
    }
    static QJsonObject Project(const QJsonObject& status, qsizetype index) {
        const QJsonArray projects = status["projects"].toArray();
        // An index past the end gives an empty object, so ProjectIs just returns false while the
        // list is still short.
        return index < projects.size() ? projects[index].toObject() : QJsonObject();
    }
    static bool ProjectIs(qsizetype index, int state, int error) {
        const QJsonObject prj = Project(TryStatus(), index);
        return !prj.isEmpty() && prj["state"].toInt() == state && prj["error"].toInt() == error;
    }

    static inline QProcessEnvironment env_;
    static inline QString output_;
    static inline std::unique_ptr<DevSimRunner> sim_;
    static inline std::unique_ptr<QProcess> server_;
};

TEST_F(VekCfgStatus, StatusAsJsonTextAndWithDiagnosticPairs) {
    // Project 0 must reach state 9 with no error, and project 1 state 2 with error 8, before any
    // field is compared. On timeout, the last status is printed.
    ASSERT_TRUE(WaitFor([] { return ProjectIs(0, 9, 0) && ProjectIs(1, 2, 8); }))
        << QJsonDocument(TryStatus()).toJson().toStdString();
    const QJsonObject status = Status();
    // The server reports the resolved path, so the expected path is canonicalised too, in case the
    // test folder sits behind a symlink.
    EXPECT_EQ(status["configFile"].toString(),
              QDir(env_.value("VEKOPC_HOME")).canonicalPath() + "/VekOpc.Dat");
    EXPECT_FALSE(status["diagnostic"].toBool());
    const QString login = "127.0.0.1";
    const int port = sim_->LoginPort();
    const QJsonObject boiler = Project(status, 0);
    const QJsonObject expectedBoiler{
        {"id", 1},
        {"key", "锅炉房"},
        {"dispName", "锅炉房"},
        {"name", kBoilerSerial},
        {"kind", "net"},
        {"state", 9},
        {"stateText", "正常运行"},
        {"error", 0},
        {"errorText", "(无)"},
        {"passwordOutsideConfig", false},
        {"login", QJsonObject{{"address", login}, {"port", port}}},
        {"dataServer", QJsonValue::Null},
        {"ioServer", QJsonObject{{"name", "Unit"}, {"state", 5}, {"error", 0}, {"errorText", "(无)"}}},
        {"summary",
         QJsonObject{{"stateText", "正常运行"}, {"error", 0}, {"errorText", "(无)"}, {"good", true}}},
    };
    // The whole object is compared, so any field added, removed or changed fails here.
    EXPECT_EQ(boiler, expectedBoiler) << QJsonDocument(boiler).toJson().toStdString();
    const QJsonObject secret = Project(status, 1);
    EXPECT_EQ(secret["dispName"].toString(), "加压站");
    EXPECT_EQ(secret["stateText"].toString(), "错误状态");
    EXPECT_EQ(secret["errorText"].toString(), "未输入密码");
    EXPECT_TRUE(secret["passwordOutsideConfig"].toBool());
    const QString loginLine = QStringLiteral("登录服务器地址=[%1] 端口=[UDP:%2]").arg(login).arg(port);
    EXPECT_EQ(status["network"].toArray(),
              (QJsonArray{"网络连接信息:", "[锅炉房]" + loginLine, "[加压站]" + loginLine}));

    const RunResult text = RunCfg({"status"}, env_);
    EXPECT_EQ(text.exitCode, 0);
    const QStringList lines = text.out.split('\n');
    ASSERT_GE(lines.size(), 9) << text.out.toStdString();
    EXPECT_EQ(lines[1], "ID  服务器连接  连接状态  故障        设备连接  设备故障");
    EXPECT_EQ(lines[2], "1   锅炉房      正常运行  (无)        Unit      (无)");
    EXPECT_EQ(lines[3], "2   加压站      错误状态  未输入密码  Unit      无登录信息");
    EXPECT_EQ(lines.mid(5, 3),
              (QStringList{"网络连接信息:", "[锅炉房]" + loginLine, "[加压站]" + loginLine}));

    const QJsonObject diagnostic = Status({"--diag"});
    EXPECT_TRUE(diagnostic["diagnostic"].toBool());
    const QJsonArray pairs = Project(diagnostic, 0)["diag"].toArray();
    // Only some pairs are checked by value, and pairs[2] only by its prefix, because the network
    // delay varies.
    ASSERT_EQ(pairs.size(), 6);
    EXPECT_EQ(pairs[0].toString(), "ErrCode=(无)");
    EXPECT_EQ(pairs[1].toString(), "State=正常运行");
    EXPECT_TRUE(pairs[2].toString().startsWith("NetDelay="));
    EXPECT_EQ(pairs[4].toString(), "State=通讯");
    // The diag array appears only when --diag is given.
    EXPECT_FALSE(Project(status, 0).contains("diag"));
    const RunResult diagText = RunCfg({"status", "--diag"}, env_);
    EXPECT_TRUE(diagText.out.contains("ErrCode=(无),State=正常运行,NetDelay=")) << diagText.out.toStdString();
}

TEST_F(VekCfgStatus, PasswordIsEnteredAndDeletedLikeThePopupItems) {
    ASSERT_TRUE(WaitFor([] { return ProjectIs(1, 2, 8); }));
    struct Refusal {
        const char* what;
        QStringList args;
        QByteArray input;
        const char* message;
    };
    // Each refusal must exit 1, name its reason on standard error, and leave the saved password
    // untouched.
    const Refusal refusals[] = {
        {"password in the configuration", {"password", "锅炉房"}, "x\n", "stored in the configuration"},
        {"unknown project", {"password", "Nowhere"}, "x\n", "has no project named Nowhere"},
        {"empty input", {"password", "加压站"}, "\n", "no password given"},
        {"no input", {"password", "加压站"}, "", "no password given"},
    };
    for (const Refusal& c : refusals) {
        const RunResult r = RunCfg(c.args, env_, c.input);
        EXPECT_EQ(r.exitCode, 1) << c.what;
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << c.what << ": " << r.err.toStdString();
    }
    EXPECT_TRUE(SavedPassword(kSecretSerial).isEmpty());

    // Entered from standard input: kept scrambled; the project logs in after its back-off.
    const RunResult entered = RunCfg({"password", "加压站"}, env_, kSecretPassword.toUtf8() + "\n");
    EXPECT_EQ(entered.exitCode, 0) << entered.err.toStdString();
    EXPECT_TRUE(entered.out.contains("密码已保存"));
    // The password must not be echoed on either output stream.
    EXPECT_FALSE((entered.out + entered.err).contains(kSecretPassword));
    // The registry holds the scrambled form, never the typed text.
    EXPECT_EQ(SavedPassword(kSecretSerial), ScramblePassword(kSecretPassword));
    // Waited for, because the project logs in again only after its back-off.
    ASSERT_TRUE(WaitFor([] { return ProjectIs(1, 9, 0); }));
    EXPECT_EQ(Project(Status(), 1)["ioServer"].toObject()["state"].toInt(), 5);
    EXPECT_FALSE(RunCfg({"status", "--json", "--diag"}, env_).out.contains(kSecretPassword));

    // Running: no password is asked for.
    const RunResult running = RunCfg({"password", "加压站"}, env_, "other\n");
    EXPECT_EQ(running.exitCode, 1);
    EXPECT_TRUE(running.err.contains("no password is asked for")) << running.err.toStdString();
    EXPECT_EQ(SavedPassword(kSecretSerial), ScramblePassword(kSecretPassword));

    // Deleted: an empty saved value, and the project restarts with error 8.
    const RunResult deleted = RunCfg({"password", "--delete", "加压站"}, env_);
    EXPECT_EQ(deleted.exitCode, 0) << deleted.err.toStdString();
    // Deleting keeps the key and stores an empty value for the serial.
    EXPECT_TRUE(platform::Registry(platform::RegRoot::LocalMachine).OpenKeyReadOnly(kServerPasswordKey));
    EXPECT_EQ(SavedPassword(kSecretSerial), "");
    // Checked at once, without waiting. This also returns project 1 to the state the other test in
    // the suite starts from.
    EXPECT_TRUE(ProjectIs(1, 2, 8));
    const RunResult inConfig = RunCfg({"password", "--delete", "锅炉房"}, env_);
    EXPECT_EQ(inConfig.exitCode, 1);
    // A password kept in the configuration cannot be deleted, and its project keeps running.
    EXPECT_TRUE(ProjectIs(0, 9, 0));
}

TEST(VekCfgServerCommands, MisusedCommandLinesAnswerWithUsage) {
    struct Case {
        QStringList args;
        int exitCode;
        const char* usage;
    };
    const Case cases[] = {
        {{"status", "--help"}, 0, "Usage: vek-cfg status [--json] [--diag]"},
        {{"password", "-h"}, 0, "Usage: vek-cfg password [--delete] DISPNAME"},
        {{"status", "extra"}, 2, "Usage: vek-cfg status"},
        {{"status", "--delete"}, 2, "Usage: vek-cfg status"},
        {{"password"}, 2, "Usage: vek-cfg password"},
        {{"password", "a", "b"}, 2, "Usage: vek-cfg password"},
        {{"password", "--json", "a"}, 2, "Usage: vek-cfg password"},
    };
    for (const Case& c : cases) {
        // These command lines fail or print help before any server is needed, so the plain system
        // environment is enough.
        const RunResult r = RunCfg(c.args, QProcessEnvironment::systemEnvironment());
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(' ').toStdString();
        // Help exits 0 and prints on standard output. Misuse exits 2 and prints on standard error.
        EXPECT_TRUE((c.exitCode == 0 ? r.out : r.err).contains(QLatin1String(c.usage)))
            << c.args.join(' ').toStdString();
    }
}

TEST(VekCfgWithoutServer, SaysSoAndExitsWith3) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An empty, fresh runtime folder, where no server of this user can be found.
    env.insert("VEKOPC_RUNTIME_DIR", testenv::FreshDir(QStringLiteral("none")));
    const QStringList commands[] = {{"status"},
                                    {"status", "--json"},
                                    {"status", "--diag"},
                                    {"password", "加压站"},
                                    {"password", "--delete", "加压站"}};
    for (const QStringList& args : commands) {
        // Every command gets a password on standard input, so missing input cannot be why the
        // password commands fail.
        const RunResult r = RunCfg(args, env, "pw\n");
        EXPECT_EQ(r.exitCode, 3) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains("no VekOpcServer of this user is running")) << r.err.toStdString();
        // Nothing but the error is printed.
        EXPECT_TRUE(r.out.isEmpty());
    }
}

}  // namespace
