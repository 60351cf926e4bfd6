/*
 * Loads and stores the MQTT publisher's settings under one key of the local machine's store
 * through platform::Registry. Each value read on its own falls back to its default.
 * MqttSettingsProblem checks a whole settings value before the gateway uses it. The client id and
 * topic prefix get host-name defaults when left empty. The password is stored through the
 * device-password scrambler, one block of up to kBlockChars characters at a time, each block
 * checked on reading as kBlockDigits characters.
 */
#include "server/mqtt/MqttSettings.h"

#include "common/OpcCfgFile.h"
#include "platform/Registry.h"

#include <QHostInfo>

namespace {

constexpr qsizetype kBlockChars = 16;
constexpr qsizetype kBlockDigits = 64;

// An empty host name gives "localhost", so the default client id and prefix never end in nothing.
QString HostName() {
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("localhost") : name;
}

}  // namespace

TMqttSettings ReadMqttSettings() {
    TMqttSettings s;
    platform::Registry reg(platform::RegRoot::LocalMachine);
    // If the key cannot be opened, every field keeps the struct's default, Enabled false included.
    if (!reg.OpenKeyReadOnly(kMqttKey)) {
        return s;
    }
    const auto text = [&reg](const char* name, const QString& fallback) {
        return reg.ReadString(QString::fromLatin1(name)).value_or(fallback);
    };
    const auto number = [&reg](const char* name, int fallback, int low, int high) {
        const int value = reg.ReadInteger(QString::fromLatin1(name)).value_or(fallback);
        // An out-of-range value counts as missing. For example, a stored Port of 70000 gives the
        // default 1883.
        return value < low || value > high ? fallback : value;
    };
    s.Enabled = number("Enabled", 0, 0, 1) != 0;
    s.Host = text("Host", s.Host);
    s.Port = number("Port", s.Port, 1, 65535);
    s.ClientId = text("ClientId", QString());
    s.Username = text("Username", QString());
    // A stored password that does not unscramble, or is not whole blocks, is read as no password.
    s.Password = UnscrambleLongPassword(text("Password", QString())).value_or(QString());
    s.CaFile = text("CaFile", QString());
    s.TopicPrefix = text("TopicPrefix", QString());
    s.Qos = number("Qos", s.Qos, 0, 1);
    s.Retain = number("Retain", 1, 0, 1) != 0;
    s.Protocol = number("Protocol", s.Protocol, kMqttProtocol311, kMqttProtocol5);
    s.WriteMaxAge = number("WriteMaxAge", s.WriteMaxAge, 0, kMaxWriteMaxAge);
    return s;
}

bool WriteMqttSettings(const TMqttSettings& s, QString* why) {
    platform::Registry reg(platform::RegRoot::LocalMachine);
    // Each write runs only if the ones before it succeeded. After a failure, the values already
    // written stay in the store.
    bool ok = reg.OpenKey(kMqttKey, true);
    ok = ok && reg.WriteInteger(QStringLiteral("Enabled"), s.Enabled ? 1 : 0);
    ok = ok && reg.WriteString(QStringLiteral("Host"), s.Host);
    ok = ok && reg.WriteInteger(QStringLiteral("Port"), s.Port);
    ok = ok && reg.WriteString(QStringLiteral("ClientId"), s.ClientId);
    ok = ok && reg.WriteString(QStringLiteral("Username"), s.Username);
    ok = ok && reg.WriteString(QStringLiteral("Password"), ScrambleLongPassword(s.Password));
    ok = ok && reg.WriteString(QStringLiteral("CaFile"), s.CaFile);
    ok = ok && reg.WriteString(QStringLiteral("TopicPrefix"), s.TopicPrefix);
    ok = ok && reg.WriteInteger(QStringLiteral("Qos"), s.Qos);
    ok = ok && reg.WriteInteger(QStringLiteral("Retain"), s.Retain ? 1 : 0);
    ok = ok && reg.WriteInteger(QStringLiteral("Protocol"), s.Protocol);
    ok = ok && reg.WriteInteger(QStringLiteral("WriteMaxAge"), s.WriteMaxAge);
    // why may be null here, unlike in TMqttGateway::Start.
    if (!ok && why != nullptr) {
        *why = QStringLiteral("the settings store %1 cannot be written")
                   .arg(platform::Registry::StorePath(platform::RegRoot::LocalMachine));
    }
    return ok;
}

// The checks run in this order and only the first problem is returned.
QString MqttSettingsProblem(const TMqttSettings& s) {
    if (s.Host.trimmed().isEmpty()) {
        return QStringLiteral("the broker's host is empty");
    }
    if (s.Port < 1 || s.Port > 65535) {
        return QStringLiteral("the broker's port %1 is outside 1..65535").arg(s.Port);
    }
    if (s.Qos != 0 && s.Qos != 1) {
        return QStringLiteral("QoS %1 is neither 0 nor 1").arg(s.Qos);
    }
    if (s.Protocol != kMqttProtocol5 && s.Protocol != kMqttProtocol311) {
        return QStringLiteral("the protocol level %1 is neither 5 (MQTT 5) nor 4 (MQTT 3.1.1)")
            .arg(s.Protocol);
    }
    if (s.WriteMaxAge < 0 || s.WriteMaxAge > kMaxWriteMaxAge) {
        return QStringLiteral("the longest age of a write, %1 s, is outside 0..%2 s")
            .arg(s.WriteMaxAge)
            .arg(kMaxWriteMaxAge);
    }
    // The prefix in effect is checked, so an empty TopicPrefix is tested as its host-name default.
    const QString prefix = EffectiveTopicPrefix(s);
    // A wildcard or NUL in the prefix would make an invalid topic name. A leading or trailing '/'
    // would add an empty topic level.
    if (prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#')) || prefix.contains(QChar(0)) ||
        prefix.startsWith(QLatin1Char('/')) || prefix.endsWith(QLatin1Char('/'))) {
        return QStringLiteral("the topic prefix \"%1\" holds + or #, or starts or ends with /").arg(prefix);
    }
    if (!s.Password.isEmpty() && s.Username.isEmpty()) {
        return QStringLiteral("a password needs a user name");
    }
    return QString();
}

QString MqttProtocolText(int protocol) {
    // 4 gives "3.1.1" and any other level its number, so 5 gives "5".
    return protocol == kMqttProtocol311 ? QStringLiteral("3.1.1") : QString::number(protocol);
}

QString EffectiveClientId(const TMqttSettings& s) {
    return s.ClientId.isEmpty() ? QStringLiteral("VekOpcServer-") + HostName() : s.ClientId;
}

QString EffectiveTopicPrefix(const TMqttSettings& s) {
    return s.TopicPrefix.isEmpty() ? QStringLiteral("vek/") + HostName() : s.TopicPrefix;
}

// A 20-character password becomes two blocks, 16 characters and 4, scrambled one after the other.
// An empty password gives empty text.
QString ScrambleLongPassword(const QString& password) {
    QString scrambled;
    for (qsizetype at = 0; at < password.size(); at += kBlockChars) {
        scrambled += ScramblePassword(password.mid(at, kBlockChars));
    }
    return scrambled;
}

std::optional<QString> UnscrambleLongPassword(const QString& scrambled) {
    // The length must be a whole number of blocks: 128 characters pass, 100 do not.
    if (scrambled.size() % kBlockDigits != 0) {
        return std::nullopt;
    }
    QString password;
    for (qsizetype at = 0; at < scrambled.size(); at += kBlockDigits) {
        const QString block = UnscramblePassword(scrambled.mid(at, kBlockDigits));
        if (block.isEmpty()) {
            return std::nullopt;  // not hexadecimal, or a block of nothing
        }
        password += block;
    }
    return password;
}
