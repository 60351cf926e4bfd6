// Entry of the manager's GUI tests: the manager's application object under the offscreen platform,
// with the program, registry and runtime folders in a private temporary folder.

#include "manager/ui/VidEviApplication.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Short: the window sockets live below the runtime folder.
    QTemporaryDir root(QDir::tempPath() + "/vkm-XXXXXX");
    if (!root.isValid()) {
        return 2;
    }
    qputenv("VEKOPC_HOME", QFile::encodeName(root.path() + "/home"));
    qputenv("VEKOPC_REGISTRY_DIR", QFile::encodeName(root.path() + "/registry"));
    qputenv("VEKOPC_RUNTIME_DIR", QFile::encodeName(root.path() + "/run"));
    qputenv("VEKOPC_TEST_ROOT", QFile::encodeName(root.path()));
    QDir(root.path()).mkpath("home");

    TVidEviApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
