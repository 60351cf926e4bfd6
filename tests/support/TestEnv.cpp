/*
 * Gives each test process one temporary root folder, made on first use and deleted at exit, plus
 * helpers that make fresh folders, read and write files, read permission bits and set the umask
 * for a scope. main points the home, registry and runtime variables below that root before Qt and
 * Google Test start.
 */
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace testenv {
namespace {

// A function-local static, so it is made on the first call and removed when the process ends;
// QTemporaryDir replaces the XXXXXX with a unique suffix.
QTemporaryDir& TempRoot() {
    static QTemporaryDir dir(QDir::tempPath() + "/vekopc-test-XXXXXX");
    return dir;
}

}  // namespace

QString Root() {
    return TempRoot().path();
}

// Removing first drops anything an earlier test left under the same name; mkpath also makes
// missing parents.
QString FreshDir(const QString& name) {
    QDir dir(Root() + "/" + name);
    dir.removeRecursively();
    dir.mkpath(".");
    return dir.path();
}

// An ASSERT in a helper only leaves this function, so the calling test goes on after a failure
// here.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return file.readAll();
}

// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type; a
// failed stat leaves st zeroed, so the result is 0.
mode_t PermissionBits(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

// umask returns the previous mask, which the destructor puts back; the mask is process-wide.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    ::umask(old_);
}

}  // namespace testenv

int main(int argc, char** argv) {
    // Without a display QApplication could not start; offscreen is used unless the caller chose a
    // platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const QString root = testenv::Root();
    qputenv("VEKOPC_HOME", QFile::encodeName(root + "/home"));
    qputenv("VEKOPC_REGISTRY_DIR", QFile::encodeName(root + "/registry"));
    qputenv("VEKOPC_RUNTIME_DIR", QFile::encodeName(root + "/run"));
    // Only home is made here; registry and run are left for the code under test to create.
    QDir(root).mkpath("home");

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
