/*
 * Parses arguments for a command table: RunCommandGroup picks the "GROUP SUBCOMMAND" entry,
 * RunCommand splits its arguments with SplitArgs, and a parse problem becomes a usage error on
 * standard error with exit status kExitRefused. --help prints the usage on standard output with
 * status 0; otherwise the command's run function gets the split arguments and returns the exit
 * status.
 */
#include "tools/vek-cfg/CommandLine.h"

#include "tools/vek-cfg/Output.h"

namespace vekcfg {

int UsageError(const QString& problem, const char* usage) {
    Err(QStringLiteral("vek-cfg: %1\n\n").arg(problem) + QString::fromUtf8(usage));
    return kExitRefused;
}

int Refused(const QString& text) {
    Err(QStringLiteral("vek-cfg: ") + text + QLatin1Char('\n'));
    return kExitRefused;
}

// Option names are kept with their leading "--": "--port 80 file" gives values["--port"] = "80"
// and positional ["file"]; anything not starting with "--", such as "-x", is positional.
std::optional<QString> SplitArgs(const QStringList& args, const TCommand& command, TArgs& out) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // --help or -h anywhere only sets a mark; the rest is still split, so an unknown option
        // still fails, but the count and required checks are skipped.
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            out.help = true;
            continue;
        }
        if (!arg.startsWith(QLatin1String("--"))) {
            out.positional.append(arg);
            continue;
        }
        // "--name=" yields an empty value; a flag written with "=" is refused.
        const qsizetype equals = arg.indexOf(QLatin1Char('='));
        const QString option = equals < 0 ? arg : arg.left(equals);
        if (command.flagOptions.contains(option)) {
            if (equals >= 0) {
                return QStringLiteral("option %1 takes no value").arg(option);
            }
            if (out.flags.contains(option)) {
                return QStringLiteral("option %1 is given twice").arg(option);
            }
            out.flags.append(option);
            continue;
        }
        if (!command.valueOptions.contains(option)) {
            return QStringLiteral("unknown option %1").arg(option);
        }
        if (out.values.count(option) != 0) {
            return QStringLiteral("option %1 is given twice").arg(option);
        }
        if (equals >= 0) {
            out.values[option] = arg.mid(equals + 1);
        } else if (i + 1 < args.size()) {
            // Without "=", the next argument is the value even when it looks like an option.
            out.values[option] = args[++i];
        } else {
            return QStringLiteral("option %1 needs a value").arg(option);
        }
    }
    if (out.help) {
        return std::nullopt;
    }
    // A positional count of -1 skips this check.
    if (command.positional >= 0 && out.positional.size() != command.positional) {
        return QStringLiteral("%1 expects %2 argument(s) besides its options")
            .arg(QLatin1String(command.name))
            .arg(command.positional);
    }
    for (const QString& option : command.required) {
        if (out.values.count(option) == 0) {
            return QStringLiteral("%1 needs %2").arg(QLatin1String(command.name), option);
        }
    }
    return std::nullopt;
}

const TCommand* FindCommand(const std::vector<TCommand>& commands, const QString& name) {
    for (const TCommand& command : commands) {
        if (name == QLatin1String(command.name)) {
            return &command;
        }
    }
    return nullptr;
}

int RunCommand(const TCommand& command, const QStringList& args, const char* commonUsage) {
    const QByteArray usage = QByteArray(command.usage) + commonUsage;
    TArgs parsed;
    if (const std::optional<QString> problem = SplitArgs(args, command, parsed)) {
        return UsageError(*problem, usage.constData());
    }
    if (parsed.help) {
        Out(usage);
        return 0;
    }
    return command.run(parsed);
}

int RunCommandGroup(const QString& group, const std::vector<TCommand>& commands, const QStringList& args,
                    const char* groupUsage, const char* commonUsage) {
    if (args.isEmpty()) {
        return UsageError(QStringLiteral("%1 needs show or set").arg(group), groupUsage);
    }
    // Help is recognised here only in the subcommand position; given after the subcommand it
    // reaches RunCommand and prints that command's usage.
    if (args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        Out(QByteArray(groupUsage));
        return 0;
    }
    // The table is searched by the joined name, so group "device" with argument "show" looks up
    // "device show".
    const TCommand* command = FindCommand(commands, group + QLatin1Char(' ') + args.first());
    if (command == nullptr) {
        return UsageError(QStringLiteral("unknown %1 command %2").arg(group, args.first()), groupUsage);
    }
    return RunCommand(*command, args.mid(1), commonUsage);
}

}  // namespace vekcfg
