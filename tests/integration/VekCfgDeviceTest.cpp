// vek-cfg's device commands as real processes on the shared file of a program folder, against the
// simulated plant over loopback: adding with and without a refresh, refreshing all, deleting, the
// editors' refusals, export and import, the stop message to a running server, the editing lock
// shared with the configuration manager, and the device tools (developer import, estimates, remote
// management).

#include "DevSimRunner.h"
#include "common/OpcCfgPlain.h"
#include "link/QmMultiHostDef.h"
#include "manager/model/OpcServerControl.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/WindowChannel.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUdpSocket>

#include <csignal>

#include <vector>

namespace {

const QString kPlant = QStringLiteral(VEK_FIXTURES_DIR "/plant-test.json");
constexpr int kWaitMs = 60000;

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// A node of `vek-cfg dump`: its values by key and its children by name.
QString ValueOf(const QJsonObject& node, const QString& key) {
    for (const QJsonValue& v : node["values"].toArray()) {
        if (v.toObject()["key"].toString() == key) {
            return v.toObject()["value"].toString();
        }
    }
    return QStringLiteral("<none>");
}

QJsonObject ChildOf(const QJsonObject& node, const QString& name) {
    for (const QJsonValue& c : node["children"].toArray()) {
        if (c.toObject()["name"].toString() == name) {
            return c.toObject();
        }
    }
    return {};
}

// The projects of a configuration file as text, for comparing two files.
QString Describe(const QString& path) {
    TOpcPlainCfgFile cfg;
    QString why;
    EXPECT_TRUE(LoadFromFile(cfg, path, &why)) << path.toStdString() << ": " << why.toStdString();
    QString text;
    for (const auto& p : cfg.Projects) {
        text += QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9\n")
                    .arg(p->ComType)
                    .arg(p->Name, p->DispName, p->Password, p->Address)
                    .arg(p->Port)
                    .arg(p->IpName)
                    .arg(p->ComNumber)
                    .arg(p->ComBaud);
        for (const auto& io : p->IOServers) {
            text += QStringLiteral("  %1|%2|%3\n").arg(io->Name, io->StrMD5).arg(io->Vars.size());
        }
    }
    return text;
}

class VekCfgDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = testenv::FreshDir(QStringLiteral("devices"));
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("VEKOPC_HOME"), home_);
        // The running server's main window: it receives the stop message of every save.
        server_.OnMessage = [this](int message) { stops_.push_back(message); };
        ASSERT_TRUE(server_.Listen());
    }

    // Runs vek-cfg with input on standard input, serving the event loop meanwhile.
    RunResult Run(const QStringList& args, const QByteArray& input = QByteArray()) {
        QProcess proc;
        proc.setProcessEnvironment(env_);
        proc.start(QStringLiteral(VEK_BIN_DIR "/vek-cfg"), args);
        RunResult r;
        if (!proc.waitForStarted(kWaitMs)) {
            ADD_FAILURE() << "vek-cfg did not start";
            return r;
        }
        proc.write(input);
        proc.closeWriteChannel();
        const QDeadlineTimer deadline(kWaitMs);
        while (proc.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            proc.waitForFinished(10);
        }
        if (proc.state() != QProcess::NotRunning || proc.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "vek-cfg did not finish: " << args.join(' ').toStdString();
            proc.kill();
            proc.waitForFinished();
            return r;
        }
        // Messages the child posted just before it ended.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        r.exitCode = proc.exitCode();
        r.out = QString::fromUtf8(proc.readAllStandardOutput());
        r.err = QString::fromUtf8(proc.readAllStandardError());
        return r;
    }

    // Runs a command that must succeed.
    RunResult Ok(const QStringList& args, const QByteArray& input = QByteArray()) {
        RunResult r = Run(args, input);
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString() << "\n"
                                 << r.out.toStdString() << r.err.toStdString();
        return r;
    }

    // The shared file as `vek-cfg dump` prints it.
    QJsonObject Dump() {
        const RunResult r = Ok({QStringLiteral("dump"), ConfigFile()});
        return QJsonDocument::fromJson(r.out.toUtf8()).object();
    }

    QString ConfigFile() const { return home_ + QStringLiteral("/VekOpc.Dat"); }

    // Waits for the stop messages of the saves so far.
    bool StopsReach(std::size_t count) {
        const QDeadlineTimer deadline(5000);
        while (stops_.size() < count && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return stops_.size() == count;
    }

    QString home_;
    QProcessEnvironment env_;
    platform::TWindowChannel server_{kOpcServerWindowClass, kOpcServerWindowCaption};
    std::vector<int> stops_;
};

TEST_F(VekCfgDevices, AddRefreshListRefreshAllAndDeleteOnThePlant) {
    DevSimRunner sim;
    ASSERT_TRUE(sim.Start(kPlant));
    const QString server = QStringLiteral("127.0.0.1:%1").arg(sim.LoginPort());

    // Added and refreshed at once: saved when confirmed and after the refresh.
    RunResult r = Ok(
        {"add-net", "--serial", "10000000008", "--password", "high", "--name", "锅炉房", "--server", server});
    EXPECT_TRUE(r.out.contains("Refreshing 锅炉房 (10000000008) ...")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Main(100个变量)")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("asked to stop")) << r.out.toStdString();
    EXPECT_TRUE(StopsReach(2));
    EXPECT_EQ(stops_, (std::vector<int>{kStopServerMessage, kStopServerMessage}));
    QJsonObject prj = ChildOf(Dump(), "PRJ0");
    EXPECT_EQ(ValueOf(prj, "Count"), "1");
    EXPECT_EQ(ValueOf(prj, "Address"), "127.0.0.1");
    EXPECT_EQ(ValueOf(prj, "Port"), QString::number(sim.LoginPort()));
    EXPECT_EQ(ValueOf(ChildOf(prj, "IO0"), "Name"), "Main");
    EXPECT_EQ(ValueOf(ChildOf(prj, "IO0"), "Count"), "100");
    EXPECT_EQ(ValueOf(ChildOf(prj, "IO0"), "StrMD5").size(), 32);

    // Not refreshed; the password read from standard input and kept out of the file.
    r = Ok({"add-net", "--serial", "10000000026", "--password", "-", "--name", "加压站", "--server", server,
            "--no-save-password", "--no-refresh"},
           "redir\n");
    EXPECT_FALSE(r.out.contains("Refreshing")) << r.out.toStdString();
    EXPECT_FALSE((r.out + r.err).contains("redir"));
    EXPECT_TRUE(StopsReach(3));
    const QJsonObject root = Dump();
    prj = ChildOf(root, "PRJ1");
    EXPECT_EQ(ValueOf(prj, "DispName"), "加压站");
    EXPECT_EQ(ValueOf(prj, "Count"), "0");
    EXPECT_EQ(ValueOf(prj, "NoSavePass"), "1");
    EXPECT_EQ(ValueOf(prj, "EPass"), "<none>");
    EXPECT_EQ(platform::RegReadString(platform::RegRoot::LocalMachine, kManagerPasswordKey, "10000000026"),
              ScramblePassword("redir"));
    EXPECT_FALSE(QJsonDocument(root).toJson().contains("high"));

    // One line per device: kind, name, serial, login server, IO servers, variables.
    r = Ok({"list"});
    QStringList rows;
    for (const QString& line : r.out.split('\n')) {
        rows << line.simplified();
    }
    EXPECT_TRUE(rows.contains("Net 锅炉房 10000000008 login server " + server + " 1 100"))
        << r.out.toStdString();
    EXPECT_TRUE(rows.contains("Net 加压站 10000000026 login server " + server + " 0 0"))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("high"));

    // Every device, the second with the password the manager saved outside the file.
    r = Ok({"refresh", "--all"});
    EXPECT_TRUE(r.out.contains("Refreshing 加压站 (10000000026) ...")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Redirected(4个变量)")) << r.out.toStdString();
    EXPECT_TRUE(StopsReach(4));
    prj = ChildOf(Dump(), "PRJ1");
    EXPECT_EQ(ValueOf(ChildOf(prj, "IO0"), "Name"), "Redirected");
    EXPECT_EQ(ValueOf(ChildOf(prj, "IO0"), "Count"), "4");

    // An unchanged dictionary is fetched again only when forced: a name changed in the file stays.
    const QString deviceName = ValueOf(ChildOf(ChildOf(ChildOf(Dump(), "PRJ0"), "IO0"), "V0"), "Name");
    {
        TOpcPlainCfgFile cfg;
        ASSERT_TRUE(LoadFromFile(cfg, ConfigFile()));
        ASSERT_FALSE(cfg.Projects.empty());
        ASSERT_FALSE(cfg.Projects[0]->IOServers.empty());
        ASSERT_FALSE(cfg.Projects[0]->IOServers[0]->Vars.empty());
        cfg.Projects[0]->IOServers[0]->Vars[0].Name = "本地改名";
        ASSERT_TRUE(SaveToFile(cfg, ConfigFile()));
    }
    const auto firstName = [this] {
        return ValueOf(ChildOf(ChildOf(ChildOf(Dump(), "PRJ0"), "IO0"), "V0"), "Name");
    };
    Ok({"refresh", "锅炉房"});
    EXPECT_EQ(firstName(), "本地改名");
    Ok({"refresh", "锅炉房", "--force"});
    EXPECT_EQ(firstName(), deviceName);
    EXPECT_TRUE(StopsReach(6));

    // A refused login is saved too, and reported with the tree's text and exit status 1.
    Ok({"edit", "锅炉房", "--password", "wrong"});
    r = Run({"refresh", "锅炉房"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("锅炉房(" + NetErrorText(nePassword) + ")")) << r.out.toStdString();

    Ok({"delete", "加压站"});
    EXPECT_TRUE(StopsReach(9));
    const QJsonObject after = Dump();
    EXPECT_EQ(ValueOf(after, "Count"), "1");
    EXPECT_EQ(ValueOf(ChildOf(after, "PRJ0"), "DispName"), "锅炉房");
}

struct Refusal {
    const char* label;
    QStringList args;
    const char* message;  // on standard error
};

TEST_F(VekCfgDevices, RefusedValuesExitWith2AndChangeNothing) {
    Ok({"add-net", "--serial", "12345678903", "--password", "pw", "--name", "锅炉房", "--no-refresh"});
    Ok({"add-com", "--port", "3", "--name", "水厂"});
    Ok({"add-com", "--port", "5", "--name", "乙"});
    Ok({"add-lan", "--address", "192.168.1.20", "--name", "罐区"});
    ASSERT_TRUE(StopsReach(4));
    const QByteArray before = testenv::ReadFile(ConfigFile());

    const Refusal cases[] = {
        {"short serial",
         {"add-net", "--serial", "1234567890", "--password", "x", "--name", "新"},
         "设备序号应当是11位！"},
        // The serial number is checked before the name, which would be refused too.
        {"check digit",
         {"add-net", "--serial", "12345678901", "--password", "x", "--name", "a#b"},
         "设备序号非法！"},
        {"taken name",
         {"add-net", "--serial", "00000000009", "--password", "x", "--name", "罐区"},
         "设备显示名已经被使用，不可重名！"},
        {"special character",
         {"add-lan", "--address", "10.0.0.9", "--name", "a#b"},
         "名称不可含有特殊字符\"#\""},
        {"leading digit", {"add-com", "--port", "4", "--name", "1号"}, "名称不可用数字开头！"},
        {"empty name", {"add-lan", "--address", "10.0.0.9", "--name", ""}, "名称不可为空！"},
        {"COM port taken", {"add-com", "--port", "3", "--name", "新"}, "串口3已经被占用！"},
        {"port out of range", {"add-com", "--port", "256", "--name", "新"}, "串口号非法"},
        {"slave address", {"add-com", "--port", "4", "--slave", "0", "--name", "新"}, "从机地址非法"},
        {"baud rate",
         {"add-com", "--port", "4", "--baud", "4800", "--name", "新"},
         "is not one of the baud rates"},
        {"empty LAN address", {"add-lan", "--address", "", "--name", "车间"}, "设备地址不可为空"},
        {"bad LAN port",
         {"add-lan", "--address", "10.0.0.9:70000", "--name", "车间"},
         "is not a number from 1"},
        {"long password",
         {"add-net", "--serial", "00000000009", "--password", "0123456789abcdefg", "--name", "新"},
         "at most 16 characters"},
        {"edit to a taken name", {"edit", "水厂", "--name", "锅炉房"}, "设备显示名已经被使用，不可重名！"},
        {"edit to a taken port", {"edit", "乙", "--port", "3"}, "串口3已经被占用！"},
        {"option of another kind", {"edit", "水厂", "--serial", "12345678903"}, "does not apply to 水厂"},
        {"unknown device", {"edit", "不存在", "--name", "新"}, "no device is named 不存在"},
        {"unknown device to delete", {"delete", "不存在"}, "no device is named 不存在"},
        {"Com device refreshed", {"refresh", "水厂"}, "only Net devices are refreshed"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.message))) << r.err.toStdString();
        EXPECT_EQ(r.err.count("vek-cfg: "), 1) << r.err.toStdString();  // the first refusal only
        EXPECT_EQ(testenv::ReadFile(ConfigFile()), before);
    }
    EXPECT_FALSE(StopsReach(5));  // nothing refused was saved

    // The own port and name pass; the baud rate is one of the list.
    Ok({"edit", "水厂", "--port", "3", "--baud", "115200", "--slave", "7"});
    const QJsonObject com = ChildOf(Dump(), "ComPrj0");
    EXPECT_EQ(ValueOf(com, "ComNumber"), "3");
    EXPECT_EQ(ValueOf(com, "ComBaud"), "115200");
    EXPECT_EQ(ValueOf(com, "ComSlaveID"), "7");
}

TEST_F(VekCfgDevices, ExportThenImportGivesTheSameConfiguration) {
    Ok({"add-net", "--serial", "12345678903", "--password", "pw", "--name", "泵站", "--server",
        "login.example:7000", "--no-refresh"});
    Ok({"add-com", "--port", "2", "--baud", "9600", "--slave", "4", "--name", "水厂"});
    Ok({"add-lan", "--address", "plc-7.local:7300", "--name", "罐区"});
    const QString original = Describe(ConfigFile());
    ASSERT_EQ(original.count('\n'), 3);

    // Without an extension the export gets the manager's.
    const QString exported = home_ + "/plant.opccfg";
    EXPECT_TRUE(Ok({"export", home_ + "/plant"}).out.contains(exported));
    EXPECT_EQ(Describe(exported), original);

    Ok({"delete", "水厂"});
    Ok({"delete", "罐区"});
    ASSERT_NE(Describe(ConfigFile()), original);
    const std::size_t stops = stops_.size();
    Ok({"import", exported});
    EXPECT_TRUE(StopsReach(stops + 1));
    EXPECT_EQ(Describe(ConfigFile()), original);

    const QString broken = home_ + "/broken.opccfg";
    testenv::WriteFile(broken, "not a configuration");
    const QByteArray before = testenv::ReadFile(ConfigFile());
    const RunResult r = Run({"import", broken});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("文件错误:" + broken)) << r.err.toStdString();
    EXPECT_EQ(testenv::ReadFile(ConfigFile()), before);
}

TEST_F(VekCfgDevices, ChangesWaitWhileTheManagerEdits) {
    Ok({"add-com", "--port", "2", "--name", "水厂"});
    const QByteArray before = testenv::ReadFile(ConfigFile());
    platform::NamedMutex manager(kManagerMutexName);
    ASSERT_TRUE(manager.TryAcquire());
    const RunResult r = Run({"add-com", "--port", "3", "--name", "乙"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("is changing the configuration")) << r.err.toStdString();
    EXPECT_EQ(testenv::ReadFile(ConfigFile()), before);
    EXPECT_TRUE(Ok({"list"}).out.contains("水厂"));  // reading needs no lock

    manager.Release();
    Ok({"add-com", "--port", "3", "--name", "乙"});
}

// A refresh against a login server that answers nothing, ended by SIGTERM: the refresh is
// cancelled, nothing is saved, the lock is released and the exit says why.
TEST_F(VekCfgDevices, AStopSignalEndsAWaitingRefreshWithoutSaving) {
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    Ok({"add-net", "--serial", "12345678903", "--password", "pw", "--name", "锅炉房", "--server",
        QStringLiteral("127.0.0.1:%1").arg(silent.localPort()), "--no-refresh"});
    const QByteArray before = testenv::ReadFile(ConfigFile());

    for (const int signal : {SIGTERM, SIGINT}) {
        QProcess proc;
        proc.setProcessEnvironment(env_);
        proc.start(QStringLiteral(VEK_BIN_DIR "/vek-cfg"), {"refresh", "锅炉房"});
        ASSERT_TRUE(proc.waitForStarted(kWaitMs));
        // The login request reached the server: the refresh waits for an answer.
        const QDeadlineTimer asked(kWaitMs);
        while (!silent.hasPendingDatagrams() && !asked.hasExpired()) {
            silent.waitForReadyRead(50);
        }
        ASSERT_TRUE(silent.hasPendingDatagrams());
        while (silent.hasPendingDatagrams()) {
            silent.receiveDatagram();
        }
        ::kill(static_cast<pid_t>(proc.processId()), signal);
        ASSERT_TRUE(proc.waitForFinished(kWaitMs));
        EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(proc.exitCode(), 128 + signal);
        EXPECT_TRUE(proc.readAllStandardError().contains("stopped by signal"));
        EXPECT_EQ(testenv::ReadFile(ConfigFile()), before);
        // The client said goodbye to the server.
        ASSERT_TRUE(silent.waitForReadyRead(kWaitMs));
        const QByteArray goodbye = silent.receiveDatagram().data();
        TQmPacket packet;
        ASSERT_GE(goodbye.size(), TQmPacket::kHeaderSize);
        std::copy(goodbye.begin(), goodbye.begin() + TQmPacket::kHeaderSize, packet.Buf.begin());
        EXPECT_EQ(packet.Type(), ptNetNAK);
    }
    // The lock was released: a change goes through.
    Ok({"add-com", "--port", "3", "--name", "乙"});
}

}  // namespace

// The device tools: variables from a developer project, the estimates and the remote management
// of a device on the plant, as real processes.
TEST_F(VekCfgDevices, ImportDeveloperEstimateAndManage) {
    DevSimRunner sim;
    ASSERT_TRUE(sim.Start(kPlant));
    const QString server = QStringLiteral("127.0.0.1:%1").arg(sim.LoginPort());
    Ok({"add-net", "--serial", "10000000008", "--password", "high", "--name", "锅炉房", "--server", server,
        "--no-refresh"});

    // Ten 16-bit variables that clients read: 140 MB a month at 8 h x 30 d and 1 s.
    QString doc = QStringLiteral(
        "<?xml version='1.0' encoding='UTF-8'?>\n<XML_OBJ_STORE>\n"
        "<BasicOpt PrjName=\"Boiler\" DictCheckSum=\"0123456789ABCDEF0123456789ABCDEF\"/>\n"
        "<DictMgr VCount=\"10\">\n");
    for (int i = 0; i < 10; ++i) {
        doc += QStringLiteral(
                   "<Var%1 Name=\"T%1\" Type=\"2\" NetDataType=\"3\" NetW=\"0\" NetR=\"1\" Pri=\"0\"/>\n")
                   .arg(i);
    }
    doc += QStringLiteral("</DictMgr>\n</XML_OBJ_STORE>\n");
    const QString project = home_ + QStringLiteral("/boiler.VEKPRJ");
    testenv::WriteFile(project, doc.toUtf8());
    RunResult r = Ok({"import-developer", "锅炉房", project});
    EXPECT_TRUE(r.out.contains("导入成功！")) << r.out.toStdString();
    QJsonObject io = ChildOf(ChildOf(Dump(), "PRJ0"), "IO0");
    EXPECT_EQ(ValueOf(io, "Name"), "Boiler");
    EXPECT_EQ(ValueOf(io, "Count"), "10");
    EXPECT_EQ(ValueOf(io, "StrMD5"), "");

    r = Ok({"estimate", "锅炉房", "--refresh", "10"});
    EXPECT_TRUE(r.out.startsWith("105097728 bytes\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(
        "平均每月30天X8小时，IO变量共有10个，刷新周期1秒\n每月30天需要流量140MB(含30%的重发余量)"))
        << r.out.toStdString();
    r = Ok({"estimate", "--quick", "10", "--refresh", "10"});
    EXPECT_TRUE(r.out.contains("一个月的流量估算值为556MB")) << r.out.toStdString();
    EXPECT_EQ(Run({"estimate", "锅炉房", "--hours", "25"}).exitCode, 2);

    // A damaged project changes nothing.
    testenv::WriteFile(project, "<XML_OBJ_STORE><BasicOpt/></XML_OBJ_STORE>");
    r = Run({"import-developer", "锅炉房", project});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("导入失败！文件错误:" + project)) << r.err.toStdString();
    EXPECT_EQ(ValueOf(ChildOf(ChildOf(Dump(), "PRJ0"), "IO0"), "Name"), "Boiler");

    // Management: refused values send nothing; a high-priority change reaches the login server
    // and the new own password is saved.
    const QString weak = QStringLiteral(
        "密码长度可以是6-16位，包括字母和数字。\n长度小于6位，或者由多个相同字符组成的密码(例如6个1)"
        "不可使用！");
    r = Run({"manage", "锅炉房", "--mid", "111111"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(weak)) << r.err.toStdString();
    r = Run({"manage", "锅炉房", "--high", ""});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("不可把自身的密码改为空，否则将无法登陆！")) << r.err.toStdString();
    EXPECT_TRUE(sim.Control(R"({"cmd":"manage"})")["commands"].toArray().isEmpty());

    r = Ok({"manage", "锅炉房", "--high", "-", "--mid", "", "--mode", "3", "--refresh", "25"}, "newhigh1\n");
    EXPECT_TRUE(r.out.contains("远程管理成功!")) << r.out.toStdString();
    EXPECT_FALSE((r.out + r.err).contains("newhigh1"));
    const QJsonArray sent = sim.Control(R"({"cmd":"manage"})")["commands"].toArray();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].toObject()["text"].toString(), "HP=newhigh1\r\nMP=\r\nNC=3\r\nRD=25");
    TOpcPlainCfgFile cfg;
    ASSERT_TRUE(LoadFromFile(cfg, ConfigFile()));
    EXPECT_EQ(cfg.Projects[0]->Password, "newhigh1");
    EXPECT_EQ(cfg.Projects[0]->Server_RefreshDelayMS, 2500);

    // The low-priority password may change its own level only; a wrong one cannot log in.
    Ok({"edit", "锅炉房", "--password", "low"});
    r = Run({"manage", "锅炉房", "--refresh", "30"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("--refresh: the password of 锅炉房 does not allow")) << r.err.toStdString();
    Ok({"edit", "锅炉房", "--password", "nothing"});
    r = Run({"manage", "锅炉房", "--low", "newlow12"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("无法连接服务器，不能执行远程管理")) << r.err.toStdString();
    EXPECT_TRUE(sim.Control(R"({"cmd":"manage"})")["commands"].toArray().isEmpty());
}
