// The manager's start-up steps: the command line, the silent import's file, the administrator check
// and the check that this manager belongs to the registered server.

#include "ManagerGuiSupport.h"
#include "manager/ui/UnitVidEviStartup.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using mgrgui::Recorders;

namespace {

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
    for (const auto& c : cases) {
        const TMgrCommandLine line = ParseMgrCommandLine(c.args);
        EXPECT_EQ(line.SilentImport, c.silent) << c.args.join(' ').toStdString();
        EXPECT_EQ(line.SilentFile, c.file) << c.args.join(' ').toStdString();
        EXPECT_EQ(line.ShowLocalDevices, c.local) << c.args.join(' ').toStdString();
    }
}

TEST(ManagerStartup, SilentImportFileTakesTheConfigurationExtensionInTheExportFolder) {
    const QString dir = mgrgui::FreshDir("silent");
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
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveSilentFile(dir, c.name), c.file) << c.name.toStdString();
    }
}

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

class RegisteredServer : public ::testing::Test {
  protected:
    void TearDown() override { mgrgui::UnregisterServer(); }
    Recorders rec_;
};

TEST_F(RegisteredServer, TheRegisteredServersFolderGoesOnWithoutABox) {
    const QString exeDir = ManagerExeDir();
    ASSERT_FALSE(exeDir.isEmpty());
    for (const QString& server : {exeDir + "/VekOpcServer", exeDir.toUpper() + "/VekOpcServer"}) {
        mgrgui::RegisterServer(server);
        bool released = false;
        EXPECT_TRUE(CheckRegisteredServer(exeDir, [&] { released = true; })) << server.toStdString();
        EXPECT_FALSE(released);
    }
    EXPECT_TRUE(rec_.boxes.boxes.empty());
    EXPECT_EQ(RegisteredServerDir(), exeDir.toUpper());  // a folder that does not exist stays as written
}

TEST_F(RegisteredServer, AnotherFolderOrNoneIsRefusedAndTheUserMayOpenTheRegisteredManager) {
    const QString other = mgrgui::FreshDir("registered");
    const QString marker = other + "/started";
    // The registered folder holds only the old program name: that one is started.
    mgrgui::WriteFile(other + "/VidEvi", "#!/bin/sh\necho \"$PWD\" > started\n");
    QFile::setPermissions(other + "/VidEvi",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const struct {
        QString registered;  // the server file; empty: nothing registered
        platform::MsgResult answer;
        bool starts;
    } cases[] = {
        {"", platform::MsgResult::Yes, false},
        {other + "/VekOpcServer", platform::MsgResult::No, false},
        {other + "/VekOpcServer", platform::MsgResult::Yes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registered.toStdString());
        mgrgui::UnregisterServer();
        if (!c.registered.isEmpty()) {
            mgrgui::RegisterServer(c.registered);
        }
        rec_.boxes.boxes.clear();
        rec_.boxes.answers = {platform::MsgResult::Ok, c.answer};
        bool released = false;
        EXPECT_FALSE(CheckRegisteredServer(ManagerExeDir(), [&] { released = true; }));
        const QString folder = c.registered.isEmpty() ? QString() : other;
        EXPECT_EQ(rec_.boxes.Texts(),
                  QStringList({"这个Opc管理器不是已注册的OPC管理器！\n已注册的OPC管理器目录是:" + folder,
                               "是否需要打开已注册的OPC管理器?"}));
        ASSERT_EQ(rec_.boxes.boxes.size(), 2u);
        EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Error);
        EXPECT_EQ(rec_.boxes.boxes[1].Buttons, platform::MsgButtons::YesNo);
        EXPECT_EQ(released, c.starts);
        if (c.starts) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(marker).size() > 0; }, 10000));
            EXPECT_EQ(QString::fromUtf8(mgrgui::ReadFile(marker)).trimmed(), other);
        } else {
            EXPECT_FALSE(QFile::exists(marker));
        }
    }
}

}  // namespace
