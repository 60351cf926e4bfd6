/*
 * Implements vek-cfg http show and http set on the stored settings of the server's HTTP status
 * listener. Show reads the stored values and lets the listen environment variable replace the
 * stored Listen. It then runs CheckHttpSettings on the result to report whether the listener would
 * be enabled and why not, as text lines or as JSON. Set starts from the stored values and applies
 * --listen, --off and --token-file. It checks the token file and then the whole combination, and
 * writes only when every check passes. RunHttpCommand passes the arguments after http to
 * RunCommandGroup along with the table of both subcommands.
 */
#include "tools/vek-cfg/HttpCommands.h"

#include "server/http/HttpSettings.h"
#include "tools/vek-cfg/CommandLine.h"
#include "tools/vek-cfg/Output.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

namespace vekcfg {
namespace {

// --- usage -----------------------------------------------------------------------------------------

const char* const kHttpUsage =
    "Usage: vek-cfg http show [--json]\n"
    "       vek-cfg http set [--listen ADDR:PORT | --off] [--token-file FILE]\n"
    "\n"
    "Shows or changes where the server's HTTP status listener listens and its token file. Run\n"
    "'vek-cfg http show --help' or 'vek-cfg http set --help' for details.\n";

const char* const kShowUsage =
    "Usage: vek-cfg http show [--json]\n"
    "\n"
    "Prints the settings of the server's HTTP status listener as a server started in this environment\n"
    "takes them, one Name=value line each: Listen (ADDR:PORT, or (off)), TokenFile (or (none)) and\n"
    "Problem (why the listener would not start, or (none)); the token itself is never shown. When the\n"
    "environment variable VEKOPC_HTTP is set it overrides the stored Listen, which a last line notes.\n"
    "--json prints the same as one JSON object (keys enabled, listen, storedListen,\n"
    "listenFromEnvironment, tokenFile, problem).\n";

const char* const kSetUsage =
    "Usage: vek-cfg http set [--listen ADDR:PORT | --off] [--token-file FILE]\n"
    "\n"
    "Changes the given settings of the server's HTTP status listener; the others stay.\n"
    "  --listen ADDR:PORT   listen there: 127.0.0.1:8502, [::1]:8502, 0.0.0.0:8502\n"
    "  --off                do not listen\n"
    "  --token-file FILE    requests must carry \"Authorization: Bearer TOKEN\", TOKEN being the first\n"
    "                       line of FILE, a regular file only its owner may read or write; kept as an\n"
    "                       absolute path; \"\" for none\n"
    "An address other than loopback needs a token file. A listen address that is not ADDR:PORT exits\n"
    "with 2; a token file that cannot be used, or an address other than loopback without one, exits\n"
    "with 1. Nothing is saved then.\n";

const char* const kCommonUsage =
    "\n"
    "The settings are the values Listen and TokenFile of the local machine's key\n"
    "Software\\VEKOPC\\Http in the settings store; the environment variable VEKOPC_HTTP overrides\n"
    "Listen. The running VekOpcServer takes them at its next start.\n";

// Shown in the text output for a listener the check leaves disabled; kNone stands in for an empty
// token file or an empty problem.
const QString kOff = QStringLiteral("(off)");
const QString kNone = QStringLiteral("(none)");

// --- show ------------------------------------------------------------------------------------------

int Show(const TArgs& args) {
    const THttpStoredSettings stored = ReadStoredHttpSettings();
    const bool fromEnvironment = qEnvironmentVariableIsSet(kHttpListenEnv);
    // Whenever the variable is set, its value replaces the stored Listen, and either value is
    // trimmed before use.
    const QString listen = (fromEnvironment ? qEnvironmentVariable(kHttpListenEnv) : stored.Listen).trimmed();
    // Checked with the Listen in effect, so enabled and problem describe what a server started in
    // this environment would do, not just the stored value.
    const THttpSettingsResult effective = CheckHttpSettings(listen, stored.TokenFile);
    const QString tokenFile = stored.TokenFile.trimmed();
    if (args.Has("--json")) {
        // The JSON keeps listen even when the listener is not enabled, and it gives the stored
        // Listen separately.
        const QJsonObject object{{"enabled", effective.Enabled},
                                 {"listen", listen},
                                 {"storedListen", stored.Listen.trimmed()},
                                 {"listenFromEnvironment", fromEnvironment},
                                 {"tokenFile", tokenFile},
                                 {"problem", effective.Error}};
        Out(QJsonDocument(object).toJson(QJsonDocument::Indented));
        return 0;
    }
    // Listen shows (off) whenever the check leaves the listener disabled, even for a non-empty
    // address, and Problem then says why.
    QString text = QStringLiteral("Listen=%1\nTokenFile=%2\nProblem=%3\n")
                       .arg(effective.Enabled ? listen : kOff, tokenFile.isEmpty() ? kNone : tokenFile,
                            effective.Error.isEmpty() ? kNone : effective.Error);
    if (fromEnvironment) {
        text += QStringLiteral("Note: the environment variable %1 overrides the stored Listen (%2)\n")
                    .arg(QLatin1String(kHttpListenEnv),
                         stored.Listen.trimmed().isEmpty() ? kOff : stored.Listen.trimmed());
    }
    Out(text);
    return 0;
}

// --- set -------------------------------------------------------------------------------------------

int Set(const TArgs& args) {
    // Neither a value option nor --off was given, so there is nothing to change.
    if (args.values.empty() && args.flags.isEmpty()) {
        return UsageError(QStringLiteral("http set needs a setting to change"), kSetUsage);
    }
    if (args.Has("--listen") && args.Has("--off")) {
        return UsageError(QStringLiteral("--listen and --off exclude each other"), kSetUsage);
    }
    // Starting from the stored values keeps every setting that is not named on the command line.
    THttpStoredSettings settings = ReadStoredHttpSettings();
    if (const std::optional<QString> listen = args.Value("--listen")) {
        // Rejected text is a usage error before any setting changes, and the trimmed text is what
        // gets stored.
        if (!ParseListenText(*listen)) {
            return UsageError(QStringLiteral("--listen: \"%1\" is not ADDR:PORT").arg(*listen), kSetUsage);
        }
        settings.Listen = listen->trimmed();
    }
    if (args.Has("--off")) {
        settings.Listen.clear();
    }
    if (const std::optional<QString> file = args.Value("--token-file")) {
        // Cleared first, so --token-file "" leaves no token file. A named file must pass
        // ReadTokenFile, and it is stored as an absolute path resolved against the current folder.
        settings.TokenFile.clear();
        if (!file->isEmpty()) {
            QString why;
            if (!ReadTokenFile(*file, &why)) {
                Err(QStringLiteral("vek-cfg: %1\n").arg(why));
                return kExitFailure;
            }
            settings.TokenFile = QFileInfo(*file).absoluteFilePath();
        }
    }
    // The combination is checked before writing, for example a non-loopback address without a
    // token file, so a rejected change saves nothing.
    if (const THttpSettingsResult checked = CheckHttpSettings(settings.Listen, settings.TokenFile);
        !checked.Error.isEmpty()) {
        Err(QStringLiteral("vek-cfg: the HTTP settings are not saved: %1\n").arg(checked.Error));
        return kExitFailure;
    }
    QString why;
    // why is filled by the failed write and printed as the reason.
    if (!WriteStoredHttpSettings(settings, &why)) {
        Err(QStringLiteral("vek-cfg: %1\n").arg(why));
        return kExitFailure;
    }
    Out(QStringLiteral("Saved the HTTP settings; the running VekOpcServer takes them at its next start.\n"));
    return 0;
}

const std::vector<TCommand>& Commands() {
    // http set takes --listen and --token-file as values and --off as a flag; neither subcommand
    // takes positional arguments.
    static const std::vector<TCommand> commands = {
        {"http show", kShowUsage, {}, {"--json"}, 0, {}, Show},
        {"http set", kSetUsage, {"--listen", "--token-file"}, {"--off"}, 0, {}, Set},
    };
    return commands;
}

}  // namespace

bool IsHttpCommand(const QString& command) {
    return command == QLatin1String("http");
}

int RunHttpCommand(const QStringList& args) {
    return RunCommandGroup(QStringLiteral("http"), Commands(), args, kHttpUsage, kCommonUsage);
}

}  // namespace vekcfg
