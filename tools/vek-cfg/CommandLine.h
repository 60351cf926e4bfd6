#pragma once

// The command line of vek-cfg's configuration commands: options, usage errors and exit statuses.

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace vekcfg {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitRefused = 2;

struct TArgs {
    std::map<QString, QString> values;
    QStringList flags;
    QStringList positional;
    bool help = false;

    bool Has(const char* option) const {
        const QString key = QLatin1String(option);
        return values.count(key) != 0 || flags.contains(key);
    }
    std::optional<QString> Value(const char* option) const {
        const auto it = values.find(QLatin1String(option));
        return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
    }
};

struct TCommand {
    const char* name;
    const char* usage;
    QStringList valueOptions;
    QStringList flagOptions;
    int positional;  // arguments besides the options; -1: the command checks them
    QStringList required;
    std::function<int(const TArgs&)> run;
};

// Prints the problem and the usage on standard error; the exit status of a usage error.
int UsageError(const QString& problem, const char* usage);
// Prints a refused value's message on standard error; the exit status of a refused value.
int Refused(const QString& text);
// Splits the arguments: "--option VALUE" and "--option=VALUE" (the value taken as it is, also
// when it starts with "-"), flags, positional arguments, --help/-h. The problem when they do not fit.
std::optional<QString> SplitArgs(const QStringList& args, const TCommand& command, TArgs& out);

// The command of that name in the table, or null.
const TCommand* FindCommand(const std::vector<TCommand>& commands, const QString& name);
// Splits the arguments and runs the command, or prints its usage (with commonUsage appended).
int RunCommand(const TCommand& command, const QStringList& args, const char* commonUsage);
// "GROUP SUBCOMMAND ARGS...": the group's usage for --help, a usage error for a missing or unknown
// subcommand, else the command "GROUP SUBCOMMAND" of the table run with the rest.
int RunCommandGroup(const QString& group, const std::vector<TCommand>& commands, const QStringList& args,
                    const char* groupUsage, const char* commonUsage);

}  // namespace vekcfg
