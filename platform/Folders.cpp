#include "platform/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

QString EnvPath(const char* name) {
    return qEnvironmentVariable(name);
}

// Creates a folder with owner-only permissions when it is missing (parents as usual).
void EnsurePrivateDir(const QString& path) {
    if (QFileInfo(path).isDir()) {
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    ::mkdir(QFile::encodeName(path).constData(), S_IRWXU);
}

}  // namespace

QString ProgramDir() {
    const QString home = EnvPath("VEKOPC_HOME");
    if (!home.isEmpty()) {
        return QDir::cleanPath(home);
    }
    if (QCoreApplication::instance() != nullptr) {
        return QDir::cleanPath(QCoreApplication::applicationDirPath());
    }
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
        dir = xdg.isEmpty() ? QStringLiteral("/tmp/vekopc-%1").arg(::getuid())
                            : xdg + QStringLiteral("/vekopc");
    }
    dir = QDir::cleanPath(dir);
    EnsurePrivateDir(dir);
    return dir;
}

int LogPort() {
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("VEKOPC_LOG_PORT", &ok);
    return ok && port > 0 && port <= 65535 ? port : 910;
}

QString ProgramFile(const QString& fileName) {
    QString name = fileName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(ProgramDir() + QLatin1Char('/') + name);
}

}  // namespace platform
