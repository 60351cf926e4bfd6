// Real VekVidEvi processes under the offscreen platform: the information switches, the refusal of
// an unregistered manager, one instance at a time and the silent import.

#include "ManagerGuiSupport.h"
#include "common/OpcCfgPlain.h"
#include "platform/WindowChannel.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <memory>

namespace {

constexpr int kDeadlineMs = 30000;
const QString kManager = QStringLiteral(VEK_BIN_DIR "/VekVidEvi");

// Each test gets a fresh home folder passed through VEKOPC_HOME, runs under the offscreen platform
// and has the server registered from the build folder; TearDown kills any process still running
// and unregisters the server.
class ManagerProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // The static counter gives each test its own folder name within a run (p1, p2, and so on),
        // so no test sees another's files.
        static int count = 0;
        const QString root = mgrgui::FreshDir("p" + QString::number(++count));
        home_ = root + "/home";
        QDir().mkpath(home_);
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("VEKOPC_HOME", home_);
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        // The registry and runtime folders are this process's: it registers the server and finds
        // the manager's window there.
        mgrgui::RegisterServer(VEK_BIN_DIR "/VekOpcServer");
    }
    void TearDown() override {
        for (auto& proc : running_) {
            if (proc->state() != QProcess::NotRunning) {
                proc->kill();
                proc->waitForFinished();
            }
        }
        mgrgui::UnregisterServer();
    }

    // The fixture owns each process through a unique_ptr, so the returned reference stays valid as
    // running_ grows and TearDown can stop leftovers.
    QProcess& Start(const QStringList& args) {
        auto proc = std::make_unique<QProcess>();
        proc->setProcessEnvironment(env_);
        proc->start(kManager, args);
        EXPECT_TRUE(proc->waitForStarted(kDeadlineMs)) << args.join(' ').toStdString();
        running_.push_back(std::move(proc));
        return *running_.back();
    }

    // Exit code of a process that ends by itself before the deadline; -1 otherwise.
    static int EndsWith(QProcess& proc) {
        // On timeout the process is killed and reaped so it cannot outlive the test, and -1
        // reports the failure.
        if (!proc.waitForFinished(kDeadlineMs)) {
            proc.kill();
            proc.waitForFinished();
            return -1;
        }
        // A crash also yields -1, so it can never pass as exit code 0.
        return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }

    // The check is true while a window of the main form's class exists with any title; the tests
    // use it to tell whether a manager instance is up.
    static bool ManagerWindowAnswers() { return platform::WindowExists("TfrmVekVidEviMain", QString()); }

    QString ConfigFile() const { return home_ + "/VekOpc.Dat"; }
    QString ExportDir() const { return home_ + "/工程配置"; }

    QString home_;
    QProcessEnvironment env_;
    std::vector<std::unique_ptr<QProcess>> running_;
};

TEST_F(ManagerProcess, InformationSwitchesAnswerFirst) {
    QProcess& version = Start({"--version"});
    ASSERT_EQ(EndsWith(version), 0);
    EXPECT_EQ(version.readAllStandardOutput(), "VekVidEvi " VEK_VERSION "\n");
    QProcess& help = Start({"--help"});
    ASSERT_EQ(EndsWith(help), 0);
    EXPECT_TRUE(help.readAllStandardOutput().startsWith("Usage: VekVidEvi"));
    EXPECT_FALSE(QFileInfo(ExportDir()).exists());  // nothing else ran
}

TEST_F(ManagerProcess, AnUnregisteredManagerIsRefusedAndEnds) {
    // Re-registering the server at a path inside the home folder makes the registration no longer
    // match this manager, which must then complain on stderr and still exit 0.
    mgrgui::RegisterServer(home_ + "/VekOpcServer");
    QProcess& proc = Start({});
    ASSERT_EQ(EndsWith(proc), 0);
    const QString err = QString::fromUtf8(proc.readAllStandardError());
    EXPECT_TRUE(err.contains("这个Opc管理器不是已注册的OPC管理器！")) << err.toStdString();
    EXPECT_TRUE(err.contains("是否需要打开已注册的OPC管理器?")) << err.toStdString();
}

TEST_F(ManagerProcess, ASecondStartBringsTheFirstForwardAndEnds) {
    QProcess& first = Start({});
    // The second start only finds the first once its window exists, so the test waits for that
    // before starting it.
    ASSERT_TRUE(QTest::qWaitFor([] { return ManagerWindowAnswers(); }, kDeadlineMs));
    QProcess& second = Start({"-L"});
    EXPECT_EQ(EndsWith(second), 0);
    // peek leaves the stderr data unread, so each poll searches all output so far, up to 64 KiB.
    first.setReadChannel(QProcess::StandardError);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Waiting briefly lets new stderr output arrive between polls.
            first.waitForReadyRead(10);
            return first.peek(1 << 16).contains("another start of the manager was ended");
        },
        kDeadlineMs));
    EXPECT_EQ(first.state(), QProcess::Running);

    // terminate asks for an orderly end, and the expected exit code 0 requires the manager to shut
    // down normally.
    first.terminate();
    EXPECT_EQ(EndsWith(first), 0);
    EXPECT_FALSE(ManagerWindowAnswers());
    // The lock went with the first: a new start runs.
    QProcess& third = Start({});
    EXPECT_TRUE(QTest::qWaitFor([] { return ManagerWindowAnswers(); }, kDeadlineMs));
    third.terminate();
    EXPECT_EQ(EndsWith(third), 0);
}

TEST_F(ManagerProcess, SilentImportOfAMissingFileOpensTheImportDialog) {
    // No file named missing exists in the export folder, so the manager opens the import dialog,
    // reports its caption, filter and folder on stderr, and ends without a choice.
    QProcess& proc = Start({"-S", "missing"});
    ASSERT_EQ(EndsWith(proc), 0);
    const QString err = QString::fromUtf8(proc.readAllStandardError());
    EXPECT_TRUE(err.contains("导入工程配置文件: OPC配置文件(*.opccfg) in " + ExportDir()))
        << err.toStdString();
    EXPECT_FALSE(QFile::exists(ConfigFile()));  // cancelled: nothing changed
}

TEST_F(ManagerProcess, SilentImportOfAFileReplacesTheConfiguration) {
    QDir().mkpath(ExportDir());
    TOpcPlainCfgFile cfg;
    cfg.Projects.push_back(cfg.NewLanPrj());
    cfg.Projects.back()->DispName = "车间";
    cfg.Projects.back()->IpName = "10.1.2.3";
    ASSERT_TRUE(SaveToFile(cfg, ExportDir() + "/plant.opccfg"));

    // The switch, the extension and the case differ from the saved file, yet the saved
    // configuration must contain the plant project, so the import finds plant.opccfg.
    QProcess& proc = Start({"/s", "plant.txt"});
    ASSERT_EQ(EndsWith(proc), 0);
    TOpcPlainCfgFile saved;
    ASSERT_TRUE(LoadFromFile(saved, ConfigFile()));
    ASSERT_EQ(saved.Projects.size(), 1u);
    EXPECT_EQ(saved.Projects[0]->DispName, "车间");
    EXPECT_EQ(saved.Projects[0]->IpName, "10.1.2.3");

    // A file that cannot be parsed still gives exit code 0; the error names its full path after
    // 文件错误:.
    mgrgui::WriteFile(ExportDir() + "/broken.opccfg", "garbage");
    QProcess& broken = Start({"-S", "broken"});
    ASSERT_EQ(EndsWith(broken), 0);
    const QString err = QString::fromUtf8(broken.readAllStandardError());
    EXPECT_TRUE(err.contains("文件错误:" + ExportDir() + "/broken.opccfg")) << err.toStdString();
}

}  // namespace
