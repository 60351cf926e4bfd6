// Real VekOpcServer processes: the command line, one instance at a time and the stop message.

#include "platform/Registry.h"
#include "platform/WindowChannel.h"
#include "support/TestEnv.h"
#include "unit/platform/ScopedEnv.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <functional>
#include <memory>

namespace {

constexpr int kDeadlineMs = 30000;
const QString kClass = QStringLiteral("TfrmOpcServerMain");
const QString kCaption = QStringLiteral("$VEK_OPC_SERVER$");
constexpr int kStopMessage = 1034;

// Polls pred until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& pred) {
    const QDeadlineTimer deadline(kDeadlineMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

class ServerProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short folder names: the window sockets live below them.
        static int count = 0;
        const QString root = testenv::FreshDir(QString::number(++count));
        home_ = root + "/home";
        runtime_ = root + "/run";
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("VEKOPC_HOME", home_);
        env_.insert("VEKOPC_REGISTRY_DIR", root + "/registry");
        env_.insert("VEKOPC_RUNTIME_DIR", runtime_);
        env_.insert("QT_QPA_PLATFORM", "offscreen");
        // This process finds the servers' windows in their runtime folder.
        runtimeEnv_ = std::make_unique<ScopedEnv>("VEKOPC_RUNTIME_DIR", QFile::encodeName(runtime_));
    }

    void TearDown() override { runtimeEnv_.reset(); }

    std::unique_ptr<QProcess> Start(const QStringList& args, const QProcessEnvironment& env) const {
        auto proc = std::make_unique<QProcess>();
        proc->setProcessEnvironment(env);
        proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc->start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), args);
        EXPECT_TRUE(proc->waitForStarted(kDeadlineMs)) << args.join(' ').toStdString();
        return proc;
    }
    std::unique_ptr<QProcess> Start(const QStringList& args) const { return Start(args, env_); }

    // Exit code of a process that ends by itself before the deadline; -1 otherwise.
    static int EndsWith(QProcess& proc) {
        if (!proc.waitForFinished(kDeadlineMs)) {
            proc.kill();
            proc.waitForFinished();
            return -1;
        }
        return proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    }

    static bool WindowAnswers() { return platform::WindowExists(kClass, kCaption); }

    QString home_;
    QString runtime_;
    QProcessEnvironment env_;
    std::unique_ptr<ScopedEnv> runtimeEnv_;
};

TEST_F(ServerProcess, CommandLinesWithNothingToServeEndWithExitCode0) {
    const QStringList cases[] = {
        {}, {"/regserver"}, {"-REGSERVER"}, {"-M", "0"}, {"-m", "word"}, {"-Kx"}, {"K"}, {"-unknown"},
    };
    for (const QStringList& args : cases) {
        auto proc = Start(args);
        EXPECT_EQ(EndsWith(*proc), 0) << args.join(' ').toStdString();
    }
    EXPECT_FALSE(WindowAnswers());
}

TEST_F(ServerProcess, EmbeddingWithoutClientsEndsAtTheFirstBaseTimerFiring) {
    for (const QString& sw : {QStringLiteral("-EMBEDDING"), QStringLiteral("/embedding")}) {
        auto proc = Start({sw});
        EXPECT_EQ(EndsWith(*proc), 0) << sw.toStdString();
    }
}

// Every start registers the server's classes, also one that only registers; one that cannot write
// the classes root goes on as if it had.
TEST_F(ServerProcess, EveryStartRegistersAndAStoreThatCannotBeWrittenStopsNothing) {
    auto proc = Start({});
    ASSERT_EQ(EndsWith(*proc), 0);
    const ScopedEnv registry("VEKOPC_REGISTRY_DIR", QFile::encodeName(env_.value("VEKOPC_REGISTRY_DIR")));
    const auto read = [](const QString& key, const QString& name = QString()) -> QString {
        platform::Registry reg(platform::RegRoot::ClassesRoot);
        return reg.OpenKeyReadOnly(key) ? reg.ReadString(name).value_or("<no value>") : "<no key>";
    };
    const QString clsid = read("VEKOPC\\CLSID");
    EXPECT_TRUE(clsid.startsWith('{')) << clsid.toStdString();
    const QString classKey = "CLSID\\" + clsid;
    EXPECT_EQ(read("VEKOPC\\OPC", "Vendor"), "VEKOPC");
    EXPECT_EQ(read(classKey + "\\ProgID"), "VekOpcServer.VEKOPC");
    EXPECT_EQ(read(classKey + "\\LocalServer32"), VEK_BIN_DIR "/VekOpcServer");
    EXPECT_EQ(read("VekOpcServer.VEKOPC\\Clsid"), clsid);
    EXPECT_TRUE(
        platform::Registry(platform::RegRoot::ClassesRoot)
            .KeyExists(classKey + "\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"));

    // The registry folder would lie below a plain file: nothing can be written.
    QProcessEnvironment blocked = env_;
    ASSERT_TRUE(QDir().mkpath(home_));
    const QString plain = home_ + "/plain-file";
    testenv::WriteFile(plain, "not a folder");
    blocked.insert("VEKOPC_REGISTRY_DIR", plain + "/registry");
    for (const QStringList& args : {QStringList{}, QStringList{"-EMBEDDING"}}) {
        auto started = Start(args, blocked);
        EXPECT_EQ(EndsWith(*started), 0) << args.join(' ').toStdString();
    }
}

TEST_F(ServerProcess, DisplayThatDoesNotAnswerRunsHeadless) {
    QProcessEnvironment env = env_;
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    env.insert("DISPLAY", ":65000");
    auto proc = Start({"-EMBEDDING"}, env);
    EXPECT_EQ(EndsWith(*proc), 0);
}

TEST_F(ServerProcess, KeepRunningServerIsSingleAndEndsOnTheStopMessage) {
    auto first = Start({"-K"});
    ASSERT_TRUE(WaitFor(WindowAnswers));
    EXPECT_EQ(first->state(), QProcess::Running);

    // A second start meets the running instance and ends at once.
    auto second = Start({"/k"});
    EXPECT_EQ(EndsWith(*second), 0);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_TRUE(WindowAnswers());

    ASSERT_TRUE(platform::PostWindowMessage(kClass, kCaption, kStopMessage));
    EXPECT_EQ(EndsWith(*first), 0);
    EXPECT_FALSE(WindowAnswers());

    // The name is free again: a new server starts and is stopped the same way.
    auto third = Start({"-K"});
    ASSERT_TRUE(WaitFor(WindowAnswers));
    ASSERT_TRUE(platform::PostWindowMessage(kClass, kCaption, kStopMessage));
    EXPECT_EQ(EndsWith(*third), 0);
}

}  // namespace
