/*
 * Works out where the program keeps its files, stores and runtime locks, taking an environment
 * override first and a default second. It also writes folders and files that only the owner can
 * use. RuntimeDir() and the registry create their folders through MakePrivatePath(), and
 * SavePrivateFile() replaces a stored file in one atomic step.
 */
#include "platform/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

namespace platform {
namespace {

QString EnvPath(const char* name) {
    return qEnvironmentVariable(name);
}

constexpr QFileDevice::Permissions kOwnerFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOwnerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

}  // namespace

QString ProgramDir() {
    const QString home = EnvPath("VEKOPC_HOME");
    if (!home.isEmpty()) {
        return QDir::cleanPath(home);
    }
    if (QCoreApplication::instance() != nullptr) {
        return QDir::cleanPath(QCoreApplication::applicationDirPath());
    }
    // Before a QCoreApplication exists, the folder of the executable that the link resolves to is
    // used.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

QString RegistryDir() {
    const QString dir = EnvPath("VEKOPC_REGISTRY_DIR");
    if (!dir.isEmpty()) {
        return QDir::cleanPath(dir);
    }
    QString config = EnvPath("XDG_CONFIG_HOME");
    if (config.isEmpty()) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return QDir::cleanPath(config + QStringLiteral("/vekopc/registry"));
}

QString RuntimeDir() {
    QString dir = EnvPath("VEKOPC_RUNTIME_DIR");
    if (dir.isEmpty()) {
        const QString xdg = EnvPath("XDG_RUNTIME_DIR");
        // When no per-user runtime folder is given, the user id in the /tmp name keeps users
        // apart.
        dir = xdg.isEmpty() ? QStringLiteral("/tmp/vekopc-%1").arg(::getuid())
                            : xdg + QStringLiteral("/vekopc");
    }
    dir = QDir::cleanPath(dir);
    // The folder is created on every call, so one removed in the meantime comes back.
    MakePrivatePath(dir);
    return dir;
}

int LogPort() {
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("VEKOPC_LOG_PORT", &ok);
    // A missing, non-numeric or out-of-range value, such as 70000, gives 910.
    return ok && port > 0 && port <= 65535 ? port : 910;
}

QString ProgramFile(const QString& fileName) {
    QString name = fileName;
    // For example, "Data\x.dat" becomes "<ProgramDir>/Data/x.dat"; cleanPath also resolves "." and
    // "..".
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(ProgramDir() + QLatin1Char('/') + name);
}

bool MakePrivatePath(const QString& dir) {
    // A relative dir resolves against the current folder. Parents are created first, recursing up
    // to an existing folder or to the root, whose parent is itself and ends the recursion.
    const QFileInfo info(QDir::cleanPath(QDir(dir).absolutePath()));
    if (info.isDir()) {
        return true;
    }
    const QString parent = info.absolutePath();
    if (parent == info.absoluteFilePath() || !MakePrivatePath(parent)) {
        return false;
    }
    // Another process may create it in between.
    return QDir().mkdir(info.absoluteFilePath(), kOwnerFolder) || QFileInfo(info.absoluteFilePath()).isDir();
}

bool SavePrivateFile(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile file(path);
    // The temporary file takes the permissions of a file it replaces: narrowed before the rename.
    const bool ok = file.open(QIODevice::WriteOnly) && file.setPermissions(kOwnerFile) &&
                    file.write(bytes) == bytes.size() && file.commit();
    // error receives the save file's error text from the step that stopped the chain.
    if (!ok && error != nullptr) {
        *error = file.errorString();
    }
    return ok;
}

}  // namespace platform
