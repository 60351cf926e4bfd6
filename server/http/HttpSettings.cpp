/*
 * Turns the listen text and token file from the local machine store, or from the environment, into
 * settings the listener can start with. ReadHttpSettings reads the store and lets the environment
 * replace the listen text. It passes both texts to CheckHttpSettings, which parses the address
 * with ParseListenText and loads the token with ReadTokenFile. WriteStoredHttpSettings stores the
 * two texts unchecked.
 */
#include "server/http/HttpSettings.h"

#include "platform/Registry.h"

#include <QFile>

#include <sys/stat.h>

std::optional<std::pair<QHostAddress, std::uint16_t>> ParseListenText(const QString& text) {
    const QString trimmed = text.trimmed();
    // The last colon splits host from port, so "[::1]:8502" gives host "[::1]" and port "8502"; no
    // colon, or an empty host, is refused.
    const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        return std::nullopt;
    }
    QString host = trimmed.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    } else if (host.contains(QLatin1Char(':'))) {
        return std::nullopt;  // an IPv6 address without brackets
    }
    bool ok = false;
    const int port = trimmed.mid(colon + 1).toInt(&ok);
    QHostAddress address;
    // toInt fails on an empty or non-numeric port, and setAddress takes only a literal address,
    // not a host name.
    if (!ok || port < 0 || port > 65535 || !address.setAddress(host)) {
        return std::nullopt;
    }
    return std::make_pair(address, static_cast<std::uint16_t>(port));
}

std::optional<QString> ReadTokenFile(const QString& path, QString* why) {
    const auto fail = [why](const QString& reason) -> std::optional<QString> {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return fail(QStringLiteral("the token file %1 cannot be read").arg(path));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(QStringLiteral("the token file %1 is not a regular file").arg(path));
    }
    // Any group or other permission bit (read, write or execute) refuses the file, even one that
    // cannot expose the token.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fail(QStringLiteral("the token file %1 may be read by others than its owner (chmod 600 it)")
                        .arg(path));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("the token file %1 cannot be read").arg(path));
    }
    // Only the first line counts, read up to 4096 bytes, and trimming removes its line end and
    // surrounding whitespace.
    const QString token = QString::fromUtf8(file.readLine(4096)).trimmed();
    if (token.isEmpty()) {
        return fail(QStringLiteral("the token file %1 holds no token").arg(path));
    }
    return token;
}

THttpStoredSettings ReadStoredHttpSettings() {
    THttpStoredSettings stored;
    platform::Registry reg(platform::RegRoot::LocalMachine);
    // A missing key or value leaves the field empty, which CheckHttpSettings treats as off or as
    // no token file.
    if (reg.OpenKeyReadOnly(kHttpKey)) {
        stored.Listen = reg.ReadString(QStringLiteral("Listen")).value_or(QString());
        stored.TokenFile = reg.ReadString(QStringLiteral("TokenFile")).value_or(QString());
    }
    return stored;
}

bool WriteStoredHttpSettings(const THttpStoredSettings& stored, QString* why) {
    platform::Registry reg(platform::RegRoot::LocalMachine);
    // The && chain stops at the first failing step, so a failure can leave Listen written without
    // TokenFile.
    const bool ok = reg.OpenKey(kHttpKey, true) && reg.WriteString(QStringLiteral("Listen"), stored.Listen) &&
                    reg.WriteString(QStringLiteral("TokenFile"), stored.TokenFile);
    if (!ok && why != nullptr) {
        *why = QStringLiteral("the settings store %1 cannot be written")
                   .arg(platform::Registry::StorePath(platform::RegRoot::LocalMachine));
    }
    return ok;
}

THttpSettingsResult CheckHttpSettings(const QString& listen, const QString& tokenFile) {
    THttpSettingsResult result;
    if (listen.trimmed().isEmpty()) {
        return result;
    }
    // Enabled stays true even when Error is set, so a caller can tell a bad configuration from an
    // absent one.
    result.Enabled = true;
    const auto endpoint = ParseListenText(listen);
    if (!endpoint) {
        result.Error = QStringLiteral("the HTTP listen address \"%1\" is not ADDR:PORT").arg(listen);
        return result;
    }
    THttpSettings settings;
    settings.Address = endpoint->first;
    settings.Port = endpoint->second;
    settings.TokenFile = tokenFile.trimmed();
    if (!settings.TokenFile.isEmpty()) {
        QString why;
        const std::optional<QString> token = ReadTokenFile(settings.TokenFile, &why);
        if (!token) {
            result.Error = why;
            return result;
        }
        settings.Token = *token;
    } else if (!settings.Address.isLoopback()) {
        result.Error = QStringLiteral(
                           "listening for HTTP on %1, which is not loopback, needs a token file (value "
                           "TokenFile of Software\\VEKOPC\\Http)")
                           .arg(settings.Address.toString());
        return result;
    }
    result.Settings = settings;
    return result;
}

THttpSettingsResult ReadHttpSettings() {
    THttpStoredSettings stored = ReadStoredHttpSettings();
    // The environment replaces only the listen text; the token file always comes from the store.
    if (qEnvironmentVariableIsSet(kHttpListenEnv)) {
        stored.Listen = qEnvironmentVariable(kHttpListenEnv);
    }
    return CheckHttpSettings(stored.Listen, stored.TokenFile);
}
