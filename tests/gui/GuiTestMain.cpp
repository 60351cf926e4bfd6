// Entry of the server GUI tests: the server's own application object under the offscreen platform,
// with the program, registry and runtime folders in a private temporary folder.

#include "server/ui/ServerApplication.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir root(QDir::tempPath() + "/vekopc-gui-XXXXXX");
    if (!root.isValid()) {
        return 2;
    }
    qputenv("VEKOPC_HOME", QFile::encodeName(root.path() + "/home"));
    qputenv("VEKOPC_REGISTRY_DIR", QFile::encodeName(root.path() + "/registry"));
    qputenv("VEKOPC_RUNTIME_DIR", QFile::encodeName(root.path() + "/run"));
    QDir(root.path()).mkpath("home");

    TServerApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
