/*
 * Implements vek-cfg mqtt show and mqtt set for the stored settings of the server's MQTT
 * publisher. Show turns the settings into a single list of TShownSetting entries, each holding its
 * text line and its JSON value. Both output forms come from that list, and the password appears
 * only as whether one is set. Set reads the stored settings and changes them in a fixed order: the
 * plain values with their range checks, then the CA file, then a typed password, then
 * MqttSettingsProblem over the whole. It writes only when every step succeeds. RunMqttCommand
 * dispatches through RunCommandGroup with the two subcommands.
 */
#include "tools/vek-cfg/MqttCommands.h"

#include "server/mqtt/MqttSettings.h"
#include "tools/vek-cfg/CommandLine.h"
#include "tools/vek-cfg/Output.h"
#include "tools/vek-cfg/PasswordInput.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <optional>
#include <vector>

namespace vekcfg {
namespace {

// --- usage -----------------------------------------------------------------------------------------

const char* const kMqttUsage =
    "Usage: vek-cfg mqtt show [--json]\n"
    "       vek-cfg mqtt set [--enable|--disable] [--host H] [--port P] [--client-id ID] [--user U]\n"
    "                        [--password PW|-] [--ca FILE] [--prefix P] [--qos 0|1] [--retain 0|1]\n"
    "                        [--protocol 5|3.1.1] [--write-max-age SECONDS]\n"
    "\n"
    "Shows or changes the settings of the server's MQTT publisher. Run 'vek-cfg mqtt show --help' or\n"
    "'vek-cfg mqtt set --help' for details.\n";

const char* const kShowUsage =
    "Usage: vek-cfg mqtt show [--json]\n"
    "\n"
    "Prints the settings of the server's MQTT publisher, one Name=value line each: Enabled (0/1),\n"
    "Host, Port, ClientId, Username, Password, CaFile, TopicPrefix, Qos, Retain (0/1), Protocol (5 or\n"
    "3.1.1), WriteMaxAge (seconds). ClientId and TopicPrefix are the ones in effect (the defaults\n"
    "filled in from the host name); the password shows only as (set) or (none). --json prints the\n"
    "same as one JSON object (keys enabled, host, port, clientId, username, passwordSet, caFile,\n"
    "topicPrefix, qos, retain, protocol, writeMaxAge).\n";

const char* const kSetUsage =
    "Usage: vek-cfg mqtt set [--enable|--disable] [--host H] [--port P] [--client-id ID] [--user U]\n"
    "                        [--password PW|-] [--ca FILE] [--prefix P] [--qos 0|1] [--retain 0|1]\n"
    "                        [--protocol 5|3.1.1] [--write-max-age SECONDS]\n"
    "\n"
    "Changes the given settings of the server's MQTT publisher; the others stay.\n"
    "  --enable, --disable  publish to the broker, or not\n"
    "  --host H             the broker's host name or address (default 127.0.0.1)\n"
    "  --port P             the broker's port, 1 to 65535 (default 1883)\n"
    "  --client-id ID       the MQTT client id; \"\" for VekOpcServer-<host name>\n"
    "  --user U             the user name; \"\" for none\n"
    "  --password PW|-      the user's password, kept scrambled; \"-\" reads it without echo from the\n"
    "                       terminal (or the first line of standard input), \"\" clears it\n"
    "  --ca FILE            a CA certificate (PEM), kept as an absolute path: TLS, the broker's\n"
    "                       certificate checked against it; \"\" for plain TCP\n"
    "  --prefix P           the topic prefix; \"\" for vek/<host name>; no + or #, no / at either end\n"
    "  --qos 0|1            the QoS of the messages (default 1)\n"
    "  --retain 0|1         whether the broker keeps each topic's last message (default 1)\n"
    "  --protocol 5|3.1.1   MQTT 5, falling back to 3.1.1 with a broker that refuses 5 (default);\n"
    "                       or 3.1.1 only\n"
    "  --write-max-age S    refuse a write whose \"ts\" is more than S seconds old or ahead of the\n"
    "                       server's clock, 0 to 86400; 0: any age (default 60)\n"
    "A value out of its range exits with 2. Settings that do not fit together (a password without a\n"
    "user name, a bad topic prefix) or an unreadable CA file exit with 1. Nothing is saved then.\n";

const char* const kCommonUsage =
    "\n"
    "The settings are the local machine's key Software\\VEKOPC\\Mqtt in the settings store, readable\n"
    "by its owner only; the running VekOpcServer takes them at its next start.\n";

// --- show ------------------------------------------------------------------------------------------

// One setting as the text and the JSON output show it.
struct TShownSetting {
    // Label of the text line, such as Port.
    const char* name;
    // The value printed after the = sign.
    QString text;
    // The key and value in the JSON object may differ from the text form: Enabled is 1 in the text
    // but true in the JSON, and Password shows (set) in the text but passwordSet true in the JSON.
    const char* jsonKey;
    QJsonValue json;
};

QString Bit(bool on) {
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

// The settings in the order they are shown; the password only as whether there is one.
std::vector<TShownSetting> ShownSettings(const TMqttSettings& s) {
    // Effective values rather than the stored ones, so show prints the client id and prefix a
    // server would use.
    const QString clientId = EffectiveClientId(s);
    const QString prefix = EffectiveTopicPrefix(s);
    // Only whether the password is empty is used; its text never reaches either output.
    const bool passwordSet = !s.Password.isEmpty();
    return {
        {"Enabled", Bit(s.Enabled), "enabled", s.Enabled},
        {"Host", s.Host, "host", s.Host},
        {"Port", QString::number(s.Port), "port", s.Port},
        {"ClientId", clientId, "clientId", clientId},
        {"Username", s.Username, "username", s.Username},
        {"Password", passwordSet ? QStringLiteral("(set)") : QStringLiteral("(none)"), "passwordSet",
         passwordSet},
        {"CaFile", s.CaFile, "caFile", s.CaFile},
        {"TopicPrefix", prefix, "topicPrefix", prefix},
        {"Qos", QString::number(s.Qos), "qos", s.Qos},
        {"Retain", Bit(s.Retain), "retain", s.Retain},
        {"Protocol", MqttProtocolText(s.Protocol), "protocol", MqttProtocolText(s.Protocol)},
        {"WriteMaxAge", QString::number(s.WriteMaxAge), "writeMaxAge", s.WriteMaxAge},
    };
}

int Show(const TArgs& args) {
    const std::vector<TShownSetting> shown = ShownSettings(ReadMqttSettings());
    if (args.Has("--json")) {
        // QJsonObject orders its keys by name, so the JSON order differs from the order of the
        // text lines.
        QJsonObject object;
        for (const TShownSetting& setting : shown) {
            object.insert(QLatin1String(setting.jsonKey), setting.json);
        }
        Out(QJsonDocument(object).toJson(QJsonDocument::Indented));
        return 0;
    }
    QString text;
    for (const TShownSetting& setting : shown) {
        text += QLatin1String(setting.name) + QLatin1Char('=') + setting.text + QLatin1Char('\n');
    }
    Out(text);
    return 0;
}

// --- set -------------------------------------------------------------------------------------------

const QStringList kSetValues = {"--host",   "--port", "--client-id", "--user",     "--password",     "--ca",
                                "--prefix", "--qos",  "--retain",    "--protocol", "--write-max-age"};

// A number written in decimal digits only, from low to high; nothing otherwise.
std::optional<int> DecimalIn(const QString& text, int low, int high) {
    // Allowing at most five digits keeps toInt within int and rejects long inputs. Empty text, a
    // sign or a space fails. For example, "00080" gives 80, while "065535" is refused.
    const bool digitsOnly =
        !text.isEmpty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
    // -1 marks text that is not a number, and it lies below every low bound used here (0 and 1).
    const int value = digitsOnly ? text.toInt() : -1;
    return value >= low && value <= high ? std::optional<int>(value) : std::nullopt;
}

// "0" or "1"; nothing otherwise.
std::optional<int> ZeroOrOne(const QString& text) {
    // Exactly one character, so "00" and "01" are refused even though DecimalIn would accept them.
    return text.size() == 1 ? DecimalIn(text, 0, 1) : std::nullopt;
}

// --password "-": the password is typed rather than given.
bool PasswordTyped(const TArgs& args) {
    // Compares the optional with "-". An absent option never compares equal, so it counts as not
    // typed.
    return args.Value("--password") == QStringLiteral("-");
}

// Takes the options that are plain values into s; the problem (a usage error) when one of them is
// out of its range. --password "-" and --ca are left to their own steps.
std::optional<QString> TakeValues(const TArgs& args, TMqttSettings& s) {
    // The ranged options are checked before the text options are copied. On an error, s may be
    // partly changed, but Set then saves nothing.
    if (args.Has("--enable") && args.Has("--disable")) {
        return QStringLiteral("--enable and --disable exclude each other");
    }
    if (args.Has("--enable") || args.Has("--disable")) {
        // Only one of the two flags can reach this point, so Enabled follows whichever one was
        // given.
        s.Enabled = args.Has("--enable");
    }
    if (const std::optional<QString> port = args.Value("--port")) {
        const std::optional<int> number = DecimalIn(*port, 1, 65535);
        if (!number) {
            return QStringLiteral("--port: \"%1\" is not a port from 1 to 65535").arg(*port);
        }
        s.Port = *number;
    }
    if (const std::optional<QString> qos = args.Value("--qos")) {
        const std::optional<int> number = ZeroOrOne(*qos);
        if (!number) {
            return QStringLiteral("--qos: \"%1\" is neither 0 nor 1").arg(*qos);
        }
        s.Qos = *number;
    }
    if (const std::optional<QString> retain = args.Value("--retain")) {
        const std::optional<int> number = ZeroOrOne(*retain);
        if (!number) {
            return QStringLiteral("--retain: \"%1\" is neither 0 nor 1").arg(*retain);
        }
        s.Retain = *number != 0;
    }
    if (const std::optional<QString> protocol = args.Value("--protocol")) {
        // Only the exact texts from MqttProtocolText match; anything else is a usage error.
        if (*protocol != MqttProtocolText(kMqttProtocol5) &&
            *protocol != MqttProtocolText(kMqttProtocol311)) {
            return QStringLiteral("--protocol: \"%1\" is neither 5 nor 3.1.1").arg(*protocol);
        }
        s.Protocol = *protocol == MqttProtocolText(kMqttProtocol5) ? kMqttProtocol5 : kMqttProtocol311;
    }
    if (const std::optional<QString> age = args.Value("--write-max-age")) {
        const std::optional<int> number = DecimalIn(*age, 0, kMaxWriteMaxAge);
        if (!number) {
            return QStringLiteral("--write-max-age: \"%1\" is not a number of seconds from 0 to %2")
                .arg(*age)
                .arg(kMaxWriteMaxAge);
        }
        s.WriteMaxAge = *number;
    }
    // A given empty text replaces the stored one, so --user "" leaves no user name; an absent
    // option keeps the stored value.
    s.Host = args.Value("--host").value_or(s.Host);
    s.ClientId = args.Value("--client-id").value_or(s.ClientId);
    s.Username = args.Value("--user").value_or(s.Username);
    s.TopicPrefix = args.Value("--prefix").value_or(s.TopicPrefix);
    // Skipped for "-" so the marker itself is never stored; TakeTypedPassword reads the real
    // password later.
    if (!PasswordTyped(args)) {
        s.Password = args.Value("--password").value_or(s.Password);
    }
    return std::nullopt;
}

// Takes a CA file that can be read, as an absolute path, into s ("" clears it); false after naming
// why it cannot be used.
bool TakeCaFile(const QString& file, TMqttSettings& s) {
    // An empty name switches back to plain TCP without touching the disk.
    if (file.isEmpty()) {
        s.CaFile.clear();
        return true;
    }
    const QFileInfo info(file);
    QFile readable(file);
    // The path must name a regular file that opens for reading; the QFile closes when it goes out
    // of scope.
    if (!info.isFile() || !readable.open(QIODevice::ReadOnly)) {
        Err(QStringLiteral("vek-cfg: the CA file %1 cannot be read\n").arg(file));
        return false;
    }
    // Stored as an absolute path resolved against the current folder.
    s.CaFile = info.absoluteFilePath();
    return true;
}

// Reads the password typed for --password "-" into s; false after saying that none was typed.
bool TakeTypedPassword(TMqttSettings& s) {
    const std::optional<QString> typed = ReadSecret(QStringLiteral("MQTT password: "));
    // An empty typed line counts as no password, so typing cannot clear it; --password "" does
    // that instead.
    if (!typed || typed->isEmpty()) {
        Err(QStringLiteral("vek-cfg: no password given (--password \"\" clears it)\n"));
        return false;
    }
    s.Password = *typed;
    return true;
}

int Set(const TArgs& args) {
    // No value option and no flag was given, so there is nothing to change.
    if (args.values.empty() && args.flags.isEmpty()) {
        return UsageError(QStringLiteral("mqtt set needs a setting to change"), kSetUsage);
    }
    TMqttSettings settings = ReadMqttSettings();
    // Range errors come first and exit with the usage text, before the CA file is opened or the
    // password prompt appears.
    if (const std::optional<QString> problem = TakeValues(args, settings)) {
        return UsageError(*problem, kSetUsage);
    }
    // The CA file is taken before the prompt, so an unreadable file fails without asking for a
    // password.
    if (const std::optional<QString> ca = args.Value("--ca"); ca && !TakeCaFile(*ca, settings)) {
        return kExitFailure;
    }
    if (PasswordTyped(args) && !TakeTypedPassword(settings)) {
        return kExitFailure;
    }
    // The whole set is checked last, for example a password without a user name, so nothing is
    // written when the options do not fit together.
    if (const QString problem = MqttSettingsProblem(settings); !problem.isEmpty()) {
        Err(QStringLiteral("vek-cfg: the MQTT settings are not saved: %1\n").arg(problem));
        return kExitFailure;
    }
    QString why;
    if (!WriteMqttSettings(settings, &why)) {
        Err(QStringLiteral("vek-cfg: %1\n").arg(why));
        return kExitFailure;
    }
    Out(QStringLiteral("Saved the MQTT settings; the running VekOpcServer takes them at its next start.\n"));
    return 0;
}

const std::vector<TCommand>& Commands() {
    static const std::vector<TCommand> commands = {
        {"mqtt show", kShowUsage, {}, {"--json"}, 0, {}, Show},
        {"mqtt set", kSetUsage, kSetValues, {"--enable", "--disable"}, 0, {}, Set},
    };
    return commands;
}

}  // namespace

bool IsMqttCommand(const QString& command) {
    return command == QLatin1String("mqtt");
}

int RunMqttCommand(const QStringList& args) {
    return RunCommandGroup(QStringLiteral("mqtt"), Commands(), args, kMqttUsage, kCommonUsage);
}

}  // namespace vekcfg
