/*
 * Implements vek-cfg modbus show and modbus set for the Modbus TCP gateway's stored choice of what
 * a read answers for an invalid variable. Show prints the value ReadModbusSettings reports, with
 * its problem text, either as lines or as JSON. Set parses --invalid-value, puts it into the
 * current settings and writes them back. RunModbusCommand sends the arguments after modbus through
 * RunCommandGroup.
 */
#include "tools/vek-cfg/ModbusCommands.h"

#include "server/modbus/ModbusSettings.h"
#include "tools/vek-cfg/CommandLine.h"
#include "tools/vek-cfg/Output.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <optional>
#include <vector>

namespace vekcfg {
namespace {

// --- usage -----------------------------------------------------------------------------------------

const char* const kModbusUsage =
    "Usage: vek-cfg modbus show [--json]\n"
    "       vek-cfg modbus set --invalid-value nan|last|exception\n"
    "\n"
    "Shows or changes the settings of the server's Modbus TCP gateway. Run 'vek-cfg modbus show\n"
    "--help' or 'vek-cfg modbus set --help' for details.\n";

const char* const kShowUsage =
    "Usage: vek-cfg modbus show [--json]\n"
    "\n"
    "Prints the settings of the server's Modbus TCP gateway as a server started now takes them, one\n"
    "Name=value line each: InvalidValue (nan, last or exception) and Problem (why a stored value is\n"
    "not used, or (none)). --json prints the same as one JSON object (keys invalidValue, problem).\n";

const char* const kSetUsage =
    "Usage: vek-cfg modbus set --invalid-value nan|last|exception\n"
    "\n"
    "Changes the settings of the server's Modbus TCP gateway.\n"
    "  --invalid-value V    what a read answers for a variable that its device delivered and now\n"
    "                       reports invalid: nan, a float variable reads as a quiet NaN and an\n"
    "                       integer or a switch as its last value (default); last, the last value;\n"
    "                       exception, exception 6 for a request that touches one\n"
    "A variable the device has not delivered since the server's start, or of a device that does not\n"
    "communicate, is answered with exception 6 whatever the setting. A value that is none of these\n"
    "exits with 2 and nothing is saved.\n";

const char* const kCommonUsage =
    "\n"
    "The settings are the value InvalidValue of the local machine's key Software\\VEKOPC\\Modbus in\n"
    "the settings store; the running VekOpcServer takes them at its next start.\n";

// Printed when the problem text is empty.
const QString kNone = QStringLiteral("(none)");

// --- show ------------------------------------------------------------------------------------------

int Show(const TArgs& args) {
    // ReadModbusSettings returns the settings in use together with a problem text, which is
    // non-empty when a stored value was not used.
    const TModbusSettingsResult stored = ReadModbusSettings();
    const QString invalidValue = ModbusInvalidValueText(stored.Settings.InvalidValue);
    if (args.Has("--json")) {
        const QJsonObject object{{"invalidValue", invalidValue}, {"problem", stored.Problem}};
        Out(QJsonDocument(object).toJson(QJsonDocument::Indented));
        return 0;
    }
    Out(QStringLiteral("InvalidValue=%1\nProblem=%2\n")
            .arg(invalidValue, stored.Problem.isEmpty() ? kNone : stored.Problem));
    return 0;
}

// --- set -------------------------------------------------------------------------------------------

int Set(const TArgs& args) {
    // Starting from the settings in use keeps every other field of TModbusSettings as it was.
    TModbusSettings settings = ReadModbusSettings().Settings;
    // A missing option gives an empty text, which goes to the parser like any other value.
    const QString text = args.Value("--invalid-value").value_or(QString());
    const std::optional<TModbusInvalidValue> invalidValue = ParseModbusInvalidValue(text);
    // Any text the parser rejects is a usage error, and nothing is written.
    if (!invalidValue) {
        return UsageError(QStringLiteral("--invalid-value: \"%1\" is not nan, last or exception").arg(text),
                          kSetUsage);
    }
    settings.InvalidValue = *invalidValue;
    QString why;
    // why is filled by the failed write and printed as the reason.
    if (!WriteModbusSettings(settings, &why)) {
        Err(QStringLiteral("vek-cfg: %1\n").arg(why));
        return kExitFailure;
    }
    Out(QStringLiteral(
        "Saved the Modbus settings; the running VekOpcServer takes them at its next start.\n"));
    return 0;
}

const std::vector<TCommand>& Commands() {
    static const std::vector<TCommand> commands = {
        {"modbus show", kShowUsage, {}, {"--json"}, 0, {}, Show},
        {"modbus set", kSetUsage, {"--invalid-value"}, {}, 0, {"--invalid-value"}, Set},
    };
    return commands;
}

}  // namespace

bool IsModbusCommand(const QString& command) {
    return command == QLatin1String("modbus");
}

int RunModbusCommand(const QStringList& args) {
    return RunCommandGroup(QStringLiteral("modbus"), Commands(), args, kModbusUsage, kCommonUsage);
}

}  // namespace vekcfg
