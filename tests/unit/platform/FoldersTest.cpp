/*
 * Checks how folder and port settings come from environment variables with fallbacks. ProgramDir
 * uses VEKOPC_HOME or the executable's folder. RegistryDir uses an override, then XDG_CONFIG_HOME,
 * then the home config folder. The runtime folder is created owner-only, the log port is validated
 * with a default, and program file names with backslashes become slash paths.
 */
#include "platform/Folders.h"

#include "ScopedEnv.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace {

using Env = std::optional<QByteArray>;

TEST(FoldersTest, ProgramDirFromEnvironmentElseExecutableFolder) {
    {
        ScopedEnv home("VEKOPC_HOME", "/opt/vek/home/");
        // The trailing slash of the variable is dropped.
        EXPECT_EQ(platform::ProgramDir(), "/opt/vek/home");
    }
    ScopedEnv home("VEKOPC_HOME", std::nullopt);
    // When the variable is unset, the result is the folder of the running executable, read through
    // /proc/self/exe with links resolved.
    EXPECT_EQ(platform::ProgramDir(), QFileInfo("/proc/self/exe").canonicalPath());
}

TEST(FoldersTest, RegistryDirOverrides) {
    struct Case {
        Env registry;
        Env xdgConfig;
        QString expected;
    };
    const QString home = QDir::homePath();
    const Case cases[] = {
        {"/srv/reg", "/x/config", "/srv/reg"},
        {std::nullopt, "/x/config", "/x/config/vekopc/registry"},
        {std::nullopt, std::nullopt, home + "/.config/vekopc/registry"},
    };
    for (const Case& c : cases) {
        ScopedEnv registry("VEKOPC_REGISTRY_DIR", c.registry);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdgConfig);
        EXPECT_EQ(platform::RegistryDir(), c.expected);
    }
}

TEST(FoldersTest, RuntimeDirIsCreatedOwnerOnly) {
    // A fresh base ensures that neither the runtime folder nor its parent exists before RuntimeDir
    // is called.
    const QString base = testenv::FreshDir("folders-runtime");
    struct Case {
        Env runtime;
        Env xdgRuntime;
        QString expected;
    };
    const Case cases[] = {
        {QFile::encodeName(base + "/own/run"), QFile::encodeName(base + "/xdg"), base + "/own/run"},
        {std::nullopt, QFile::encodeName(base + "/xdg"), base + "/xdg/vekopc"},
    };
    for (const Case& c : cases) {
        ScopedEnv runtime("VEKOPC_RUNTIME_DIR", c.runtime);
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdgRuntime);
        EXPECT_FALSE(QFileInfo::exists(c.expected));
        EXPECT_EQ(platform::RuntimeDir(), c.expected);
        EXPECT_TRUE(QFileInfo(c.expected).isDir());
        // The folder above is missing too: both are made owner-only.
        for (const QString& dir : {c.expected, QFileInfo(c.expected).path()}) {
            EXPECT_EQ(testenv::PermissionBits(dir), static_cast<mode_t>(0700)) << dir.toStdString();
        }
    }
}

TEST(FoldersTest, LogPortFromEnvironment) {
    struct Case {
        Env value;
        int expected;
    };
    const Case cases[] = {
        {std::nullopt, 910}, {"9100", 9100}, {"abc", 910}, {"70000", 910}, {"0", 910},
    };
    for (const Case& c : cases) {
        ScopedEnv port("VEKOPC_LOG_PORT", c.value);
        EXPECT_EQ(platform::LogPort(), c.expected) << (c.value ? c.value->constData() : "(unset)");
    }
}

TEST(FoldersTest, ProgramFileJoinsWithSlashes) {
    ScopedEnv home("VEKOPC_HOME", "/opt/vek");
    struct Case {
        QString name;
        QString expected;
    };
    const Case cases[] = {
        {"VekOpc.Dat", "/opt/vek/VekOpc.Dat"},
        {"export\\plant.opccfg", "/opt/vek/export/plant.opccfg"},
        {"\\loginfo.txt", "/opt/vek/loginfo.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ProgramFile(c.name), c.expected);
    }
}

}  // namespace
