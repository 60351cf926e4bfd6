// The manager's start-up steps: the command line, the silent import's file, the administrator check,
// the check that this manager belongs to the registered server, the export folder and the
// application's title.

#include "ManagerGuiSupport.h"
#include "common/QmCommonFun.h"
#include "manager/ui/UnitVidEviMain.h"
#include "manager/ui/UnitVidEviStartup.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTest>

#include <sys/stat.h>

using mgrgui::Recorders;

namespace {

// Each case pairs an argument list with the expected silent flag, silent file and local-devices
// flag. The cases show that the switch may start with '-' or '/' in either letter case, and that
// the argument after the silent switch becomes the file while any later ones are dropped. A
// combined "-SL" sets neither flag, and a letter with no prefix is not a switch.
TEST(ManagerStartup, CommandLine) {
    const struct {
        QStringList args;
        bool silent;
        QString file;
        bool local;
    } cases[] = {
        {{}, false, "", false},
        {{"-S"}, true, "", false},
        {{"/s", "plant"}, true, "plant", false},
        {{"-s", "plant", "more"}, true, "plant", false},
        {{"-L"}, false, "", true},
        {{"/l"}, false, "", true},
        {{"plant", "-S"}, false, "", false},  // only the first argument is a switch
        {{"-SL"}, false, "", false},
        {{"S"}, false, "", false},
    };
    // The joined argument list is streamed into every expectation, so a failure names the case
    // that broke and not just the field.
    for (const auto& c : cases) {
        const TMgrCommandLine line = ParseMgrCommandLine(c.args);
        EXPECT_EQ(line.SilentImport, c.silent) << c.args.join(' ').toStdString();
        EXPECT_EQ(line.SilentFile, c.file) << c.args.join(' ').toStdString();
        EXPECT_EQ(line.ShowLocalDevices, c.local) << c.args.join(' ').toStdString();
    }
}

// A bare name, a name with another suffix and an absolute path with another suffix all resolve to
// the one .opccfg file in the folder, and a relative subfolder path keeps its folder. An unknown
// name, an empty name, and "sub.d" (which exists only as a folder) all yield an empty string.
TEST(ManagerStartup, SilentImportFileTakesTheConfigurationExtensionInTheExportFolder) {
    const QString dir = mgrgui::FreshDir("silent");
    // The folder's name contains a dot, so the cases also cover a directory whose name looks like
    // a file suffix.
    QDir(dir).mkpath("sub.d");
    mgrgui::WriteFile(dir + "/plant.opccfg", "x");
    mgrgui::WriteFile(dir + "/sub.d/unit.opccfg", "x");
    const struct {
        QString name;
        QString file;
    } cases[] = {
        {"plant", dir + "/plant.opccfg"},
        {"plant.txt", dir + "/plant.opccfg"},
        {"plant.opccfg", dir + "/plant.opccfg"},
        {"sub.d/unit", dir + "/sub.d/unit.opccfg"},
        {dir + "/plant.dat", dir + "/plant.opccfg"},
        {"other", ""},
        {"sub.d", ""},
        {"", ""},
    };
    // The name under test is streamed into the failure message, because several names resolve to
    // the same file.
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveSilentFile(dir, c.name), c.file) << c.name.toStdString();
    }
}

// Recorders captures message boxes instead of showing them. With rights, the check passes and
// shows nothing; without them, it fails and shows exactly one error box, captioned with the title
// it was given.
TEST(ManagerStartup, AdministratorsOnly) {
    Recorders rec;
    EXPECT_TRUE(CheckAdministrator(true, "VEK OPC 管理器", nullptr));
    EXPECT_TRUE(rec.boxes.boxes.empty());
    EXPECT_FALSE(CheckAdministrator(false, "VEK OPC 管理器", nullptr));
    ASSERT_EQ(rec.boxes.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes.boxes[0].Caption, "VEK OPC 管理器");
    EXPECT_EQ(rec.boxes.boxes[0].Text, "本程序需要管理员权限才能运行!");
    EXPECT_EQ(rec.boxes.boxes[0].Icon, platform::MsgIcon::Error);
}

// TearDown removes whatever registration a test made, so no test sees a server registered by an
// earlier one.
class RegisteredServer : public ::testing::Test {
  protected:
    void TearDown() override { mgrgui::UnregisterServer(); }
    Recorders rec_;
};

TEST_F(RegisteredServer, TheRegisteredServersFolderGoesOnWithoutABox) {
    const QString exeDir = ManagerExeDir();
    ASSERT_FALSE(exeDir.isEmpty());
    // The manager's own folder is registered once as written and once upper-cased. Both must pass,
    // so the comparison of the registered folder with the manager's folder ignores letter case.
    for (const QString& server : {exeDir + "/VekOpcServer", exeDir.toUpper() + "/VekOpcServer"}) {
        mgrgui::RegisterServer(server);
        bool released = false;
        // The callback is run only when the user agrees to open the registered manager, so a
        // passing check must leave it unused.
        EXPECT_TRUE(CheckRegisteredServer(exeDir, [&] { released = true; })) << server.toStdString();
        EXPECT_FALSE(released);
    }
    EXPECT_TRUE(rec_.boxes.boxes.empty());
    // The upper-cased registration is the last one made, and it is read back unchanged rather than
    // turned into the folder's real spelling.
    EXPECT_EQ(RegisteredServerDir(), exeDir.toUpper());  // a folder that does not exist stays as written
}

TEST_F(RegisteredServer, AnotherFolderIsRefusedAndTheUserMayOpenTheRegisteredManager) {
    const QString other = mgrgui::FreshDir("registered");
    const QString marker = other + "/started";
    // The registered folder holds only the old program name: that one is started.
    mgrgui::WriteFile(other + "/VidEvi", "#!/bin/sh\necho \"$PWD\" > started\n");
    // The script is executable by its owner only. When run, it writes its working directory into
    // "started", which shows both that it ran and that it ran inside the registered folder.
    QFile::setPermissions(other + "/VidEvi",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The No answer runs first, so the check that no marker exists cannot be spoiled by the script
    // that the Yes answer starts.
    for (const platform::MsgResult answer : {platform::MsgResult::No, platform::MsgResult::Yes}) {
        const bool starts = answer == platform::MsgResult::Yes;
        SCOPED_TRACE(starts ? "yes" : "no");
        mgrgui::RegisterServer(other + "/VekOpcServer");
        rec_.boxes.boxes.clear();
        // Answers are consumed in order: Ok for the error box, then the answer under test for the
        // yes/no question.
        rec_.boxes.answers = {platform::MsgResult::Ok, answer};
        bool released = false;
        // The check refuses whatever the answer, so this manager does not go on in either case.
        EXPECT_FALSE(CheckRegisteredServer(ManagerExeDir(), [&] { released = true; }));
        EXPECT_EQ(rec_.boxes.Texts(),
                  QStringList({"这个Opc管理器不是已注册的OPC管理器！\n已注册的OPC管理器目录是:" + other,
                               "是否需要打开已注册的OPC管理器?"}));
        ASSERT_EQ(rec_.boxes.boxes.size(), 2u);
        EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Error);
        EXPECT_EQ(rec_.boxes.boxes[1].Buttons, platform::MsgButtons::YesNo);
        EXPECT_EQ(released, starts);
        if (starts) {
            // The script runs as a separate process, so the test waits up to 10 s for the marker
            // to have content before comparing the recorded directory with the registered folder.
            ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(marker).size() > 0; }, 10000));
            EXPECT_EQ(QString::fromUtf8(mgrgui::ReadFile(marker)).trimmed(), other);
        } else {
            EXPECT_FALSE(QFile::exists(marker));
        }
    }
}

// The registration is removed again at the start, so the check runs with certainly none present.
TEST_F(RegisteredServer, WithNoneRegisteredTheUserIsToldWhichServerToStartOnce) {
    mgrgui::UnregisterServer();
    const QString exeDir = ManagerExeDir();
    bool released = false;
    EXPECT_FALSE(CheckRegisteredServer(exeDir, [&] { released = true; }));
    const QString server = exeDir + "/VekOpcServer";
    EXPECT_EQ(rec_.boxes.Texts(),
              QStringList{"OPC服务器尚未注册！\n请先运行一次OPC服务器完成注册:\n" + server});
    ASSERT_EQ(rec_.boxes.boxes.size(), 1u);  // no question whose answer could do nothing
    EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Error);
    EXPECT_FALSE(released);
    // The path shown in the box must be an existing executable, so the user is pointed at a
    // program they can actually run.
    EXPECT_TRUE(QFileInfo(server).isExecutable()) << "the server named is the one beside the manager";
}

TEST(ManagerStartup, TheExportFolderIsTheOwnersAlone) {
    const QString exportDir = platform::ProgramDir() + QStringLiteral("/工程配置");
    // The folder is removed first, so building the window has to create it anew.
    QDir(exportDir).removeRecursively();
    // Under the usual mask a new folder would be open to everyone.
    const mode_t mask = ::umask(022);
    { const TfrmVekVidEviMain window{TMgrCommandLine{}}; }
    ::umask(mask);
    // The window was built under umask 022, which would leave a new folder at 0755. The permission
    // bits reading exactly 0700 therefore show the window sets the mode itself instead of leaving
    // it to the mask.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(exportDir).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(0700));
}

// The probe shows that no display name is set: the display name follows a temporary application
// name. The original name is restored before the expectation, so a failure leaves no changed
// global state behind.
TEST(ManagerStartup, TheApplicationTitleIsNotAppendedToEveryCaption) {
    EXPECT_EQ(ApplicationTitle(), TfrmVekVidEviMain::kTitle);
    // Qt appends a display name, once one is set, to every window caption ("VEK OPC 管理器 (...) —
    // VEK OPC 管理器"); unset, it follows the application name.
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("probe"));
    const QString displayName = QGuiApplication::applicationDisplayName();
    QCoreApplication::setApplicationName(name);
    EXPECT_EQ(displayName, "probe");
}

}  // namespace
