/*
 * Runs the device tools of vek-cfg: importing a developer project's variables into a device,
 * changing a Net device's settings through its login server, and estimating a Net device's monthly
 * traffic. Apart from the --quick estimate, each handler takes parsed TArgs, opens a
 * TConfigSession, finds the device by display name and returns an exit status. import-developer
 * and manage end through session.Finish. Manage checks its options before opening anything. It
 * then logs in, pumps the event loop until the TDevManageSession is at rest, checks the login's
 * rights, sends the choice and waits again. The Commands table ties each name to its usage,
 * options and handler, and both exported functions look commands up in it.
 */
#include "tools/vek-cfg/DeviceToolCommands.h"

#include "manager/model/DevManageSession.h"
#include "manager/model/FlowEstimate.h"
#include "tools/vek-cfg/ConfigSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <algorithm>

namespace vekcfg {
namespace {

// The longest wait, in milliseconds, for the management session to come to rest. Manage uses it
// for both of its waits: the one for the login and the one for the answer to the sent command.
constexpr int kLoginWaitMs = 60000;

const char* const kImportDeveloperUsage =
    "Usage: vek-cfg import-developer DISPNAME FILE.VEKPRJ\n"
    "\n"
    "Replaces the IO servers of the device DISPNAME by one IO server holding the variables of the\n"
    "VEK Developer project FILE, as the manager's \"从VEK Developer导入变量\" does: its variables by\n"
    "index, writable when network clients may write them, hidden unless they may read or write\n"
    "them (a serial device shows them all). A later refresh fetches the device's dictionary again.\n"
    "A damaged FILE exits with 1 and changes nothing.\n";

const char* const kManageUsage =
    "Usage: vek-cfg manage DISPNAME [--high PW|-] [--mid PW|-] [--low PW|-] [--mode G|3|W|U]\n"
    "                      [--refresh TENTHS]\n"
    "\n"
    "Changes settings of the Net device DISPNAME through its login server, as the manager's\n"
    "\"VEK设备远程管理\" does: logs in with the stored password to learn what it may change, then\n"
    "sends the changes. --high, --mid, --low: the device's high, middle and low priority passwords\n"
    "(6-16 characters, not all the same; \"\" empties another level's password; \"-\" reads it\n"
    "without echo); --mode: the network configuration mode (G low-speed/GPRS, 3 3G, W wired\n"
    "broadband, U unlimited); --refresh: the minimum variable refresh interval in 0.1 s (0-60000,\n"
    "0 counts as 10). A change the login's priority does not allow, or a refused value, exits with 2\n"
    "and sends nothing. A changed own password and the refresh interval are saved.\n";

const char* const kEstimateUsage =
    "Usage: vek-cfg estimate DISPNAME [--hours H] [--days D] [--refresh TENTHS]\n"
    "       vek-cfg estimate --quick COUNT --refresh TENTHS\n"
    "\n"
    "Estimates the monthly mobile data that polling a Net device costs (\"流量估算\"): from the\n"
    "device's variable list, grouped into read requests as the protocol groups them, for H working\n"
    "hours a day (1-24, default 8), D working days a month (1-31, default 30) and a refresh interval\n"
    "in 0.1 s (1-60000, default the device's); prints the byte count and the manager's text. With\n"
    "--quick, the refresh frame's estimate for COUNT variables (the 3 system variables included).\n"
    "Changes nothing.\n";

// Passed to RunCommand for every command of this file, next to the command's own usage text.
const char* const kCommonUsage =
    "\n"
    "The program folder is $VEKOPC_HOME, else the folder of vek-cfg. Changes save the file and stop\n"
    "the running VekOpcServer (it reads the new file when started again).\n";

// A device of the shared file by display name, for the tools of Net devices.
TOpcCfgPrj* FindNet(TConfigSession& session, const QString& dispName) {
    // Find deals with a name that matches no device. Only a device found with another ComType is
    // refused here, and callers get nullptr in both cases.
    TOpcCfgPrj* prj = session.Find(dispName);
    if (prj != nullptr && prj->ComType != pkNet) {
        Refused(QStringLiteral("%1 is not a Net device").arg(dispName));
        return nullptr;
    }
    return prj;
}

int ImportDeveloper(const TArgs& args) {
    const QString& dispName = args.positional[0];
    const QString& file = args.positional[1];
    TConfigSession session;
    // A session that cannot be opened ends the command with kExitFailure before any device is
    // looked up.
    if (!session.Open(true)) {
        return kExitFailure;
    }
    TOpcCfgPrj* prj = session.Find(dispName);
    // Nothing is printed here for an unknown name; the status is kExitRefused.
    if (prj == nullptr) {
        return kExitRefused;
    }
    QString why;
    // why is filled by the import on failure; when it stays empty, the message names only the
    // file.
    if (!session.Mgr().ImportFromDeveloper(*prj, file, &why)) {
        Err(QStringLiteral("vek-cfg: 导入失败！文件错误:") + file +
            (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')')) + QLatin1Char('\n'));
        return kExitFailure;
    }
    // The count and the name come from the first IO server, the one the import leaves in place of
    // the device's former servers.
    Out(QStringLiteral("导入成功！ %1 now holds %2 variables of %3.\n")
            .arg(prj->DispName)
            .arg(prj->IOServers.front()->Vars.size())
            .arg(prj->IOServers.front()->Name));
    // Finish ends the session, and its return value is the command's exit status.
    return session.Finish(0);
}

// Runs the event loop until the session's login has ended; false when it did not in time.
bool WaitForLogin(const TDevManageSession& manage) {
    // The deadline starts on each call, so each wait of Manage gets its own 60000 ms.
    const QDeadlineTimer deadline(kLoginWaitMs);
    while (!manage.IsAtRest() && !deadline.hasExpired()) {
        // Waits for events up to 100 ms at a time, so the session's queued work runs on this
        // thread between checks of its state and of the deadline.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    // Checked again after the loop, so a session that came to rest just as the deadline passed
    // still counts.
    return manage.IsAtRest();
}

// A password option: the value, or the typed password for "-"; none after saying why.
std::optional<QString> PasswordOption(const TArgs& args, const char* option, const QString& dispName) {
    // Dereferences without a check, because the only caller asks only for an option that args.Has
    // reports.
    QString value = *args.Value(option);
    // For the kPasswordFromInput marker, the password is read with ReadPassword instead of being
    // taken from the command line.
    if (value == kPasswordFromInput) {
        const std::optional<QString> typed = ReadPassword(dispName);
        if (!typed) {
            Refused(QStringLiteral("%1 -: no password on standard input").arg(QLatin1String(option)));
            return std::nullopt;
        }
        value = *typed;
    }
    return value;
}

// The choice the options make; none after saying why.
std::optional<TManageChoice> ReadChoice(const TArgs& args, const QString& dispName) {
    // Fields left untouched stay unchosen, and Any() later tells whether at least one option set
    // something.
    TManageChoice choice;
    // These are references into choice, so the loop writes straight into its High/HighPass,
    // Mid/MidPass and Low/LowPass pairs.
    const struct {
        const char* option;
        bool& ticked;
        QString& password;
    } passwords[] = {{"--high", choice.High, choice.HighPass},
                     {"--mid", choice.Mid, choice.MidPass},
                     {"--low", choice.Low, choice.LowPass}};
    for (const auto& p : passwords) {
        if (!args.Has(p.option)) {
            continue;
        }
        const std::optional<QString> password = PasswordOption(args, p.option, dispName);
        if (!password) {
            return std::nullopt;
        }
        // An empty value still ticks the level, so "" goes on as an emptied password.
        p.ticked = true;
        p.password = *password;
    }
    if (const std::optional<QString> mode = args.Value("--mode")) {
        // A mode's position in this list becomes its TNetCfgMode value: G is 0, 3 is 1, W is 2 and
        // U is 3.
        static const QStringList kModes = {QStringLiteral("G"), QStringLiteral("3"), QStringLiteral("W"),
                                           QStringLiteral("U")};
        // toUpper lets g, w and u match as well; any other text gives -1 and is refused.
        const qsizetype index = kModes.indexOf(mode->toUpper());
        if (index < 0) {
            Refused(QStringLiteral("--mode: the network configuration mode is G, 3, W or U"));
            return std::nullopt;
        }
        choice.Mode = true;
        choice.NetMode = static_cast<TNetCfgMode>(index);
    }
    if (const std::optional<QString> refresh = args.Value("--refresh")) {
        // Only a non-empty run of ASCII digits passes, so "+5", "-1" and "1.5" are refused. The
        // range is not checked here, and the text is kept as given, such as "0050".
        const bool digits = !refresh->isEmpty() && std::all_of(refresh->begin(), refresh->end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
        if (!digits) {
            Refused(QStringLiteral("--refresh: the refresh interval is a number of 0.1 s from 0 to 60000"));
            return std::nullopt;
        }
        choice.Refresh = true;
        choice.RefreshTenths = *refresh;
    }
    // DISPNAME alone would send nothing, so it is refused before any connection is made.
    if (!choice.Any()) {
        Refused(QStringLiteral("manage needs a change: --high, --mid, --low, --mode or --refresh"));
        return std::nullopt;
    }
    return choice;
}

// The first change of the choice that the rights do not allow, as its option.
std::optional<QString> NotAllowed(const TManageChoice& choice, const TManageRights& rights) {
    // The changes are listed in option order, so the first disallowed one is reported: if --mid
    // and --mode are both disallowed, the result is --mid.
    const struct {
        bool chosen;
        bool allowed;
        const char* option;
    } changes[] = {{choice.High, rights.HighPass, "--high"},
                   {choice.Mid, rights.MidPass, "--mid"},
                   {choice.Low, rights.LowPass, "--low"},
                   {choice.Mode, rights.NetCfgMode, "--mode"},
                   {choice.Refresh, rights.RefreshMin, "--refresh"}};
    for (const auto& c : changes) {
        if (c.chosen && !c.allowed) {
            return QString::fromLatin1(c.option);
        }
    }
    return std::nullopt;
}

int Manage(const TArgs& args) {
    const QString& dispName = args.positional[0];
    // Options are read and refused before the session opens, so a bad option never touches the
    // configuration or the network.
    const std::optional<TManageChoice> choice = ReadChoice(args, dispName);
    if (!choice) {
        return kExitRefused;
    }
    TConfigSession session;
    if (!session.Open(true)) {
        return kExitFailure;
    }
    TOpcCfgPrj* prj = FindNet(session, dispName);
    if (prj == nullptr) {
        return kExitRefused;
    }
    TDevManageSession manage(*prj);
    // Every exit after the device is found goes through close, which closes the management session
    // before the configuration session finishes.
    const auto close = [&](int status) {
        manage.Close();
        return session.Finish(status);
    };
    Out(QStringLiteral("正在连接服务器... (%1)\n").arg(prj->Name));
    // Flushed so the connecting line appears before the blocking wait.
    Flush();
    manage.StartLogin();
    const bool loggedIn = WaitForLogin(manage) && !session.Stopped() && manage.LoginSucceeded();
    // Stopped is tested on its own before loggedIn, so a stopped session ends with kExitFailure
    // and without the connection message.
    if (session.Stopped()) {
        return close(kExitFailure);
    }
    if (!loggedIn) {
        Err(QStringLiteral("vek-cfg: 无法连接服务器，不能执行远程管理\n"));
        return close(kExitFailure);
    }
    // The rights come from the login. Checking them before Send means that one forbidden change
    // sends nothing at all, not even the allowed ones.
    if (const std::optional<QString> option = NotAllowed(*choice, manage.Rights())) {
        Refused(QStringLiteral("%1: the password of %2 does not allow this change (priority %3)")
                    .arg(*option, dispName)
                    .arg(prj->ClientPri));
        return close(kExitRefused);
    }
    // Send reports a refused value in Refusal; the command then ends with kExitRefused.
    const TManageCommand command = manage.Send(*choice);
    if (!command.Refusal.isEmpty()) {
        Refused(command.Refusal);
        return close(kExitRefused);
    }
    // The same wait is used for the command's answer, and success now comes from CommandSucceeded
    // rather than from the login.
    const bool managed = WaitForLogin(manage) && !session.Stopped() && manage.CommandSucceeded();
    if (session.Stopped()) {
        return close(kExitFailure);
    }
    if (!managed) {
        Err(QStringLiteral("vek-cfg: 远程管理失败\n"));
        return close(kExitFailure);
    }
    Out(QStringLiteral("远程管理成功!\n"));
    return close(0);
}

// An optional whole-number option; none after saying why.
std::optional<int> NumberOption(const TArgs& args, const char* option, int fallback) {
    // An absent option yields fallback without a message. A present one must convert with toInt,
    // so "-3" passes here and the callers check the sign.
    const std::optional<QString> text = args.Value(option);
    if (!text) {
        return fallback;
    }
    bool ok = false;
    const int value = text->toInt(&ok);
    if (!ok) {
        Refused(QStringLiteral("%1: \"%2\" is not a number").arg(QLatin1String(option), *text));
        return std::nullopt;
    }
    return value;
}

int QuickEstimate(const TArgs& args) {
    // --quick takes no DISPNAME, no --hours and no --days, and it needs --refresh; any other mix
    // is a usage error.
    if (!args.positional.isEmpty() || args.Has("--hours") || args.Has("--days") || !args.Has("--refresh")) {
        return UsageError(QStringLiteral("estimate --quick takes COUNT and --refresh only"), kEstimateUsage);
    }
    const std::optional<int> count = NumberOption(args, "--quick", 0);
    const std::optional<int> refresh = NumberOption(args, "--refresh", 0);
    if (!count || !refresh) {
        return kExitRefused;
    }
    // The refresh is checked before the count, so --quick 0 --refresh 0 reports only the refresh
    // message.
    if (*refresh <= 0) {
        return Refused(QStringLiteral("变量刷新间隔必须是大于0的数字，否则无法计算"));
    }
    if (*count <= 0) {
        return Refused(QStringLiteral("--quick: the number of variables must be above 0"));
    }
    // QuickCycleBytes gives the bytes of one refresh cycle, and QuickEstimateText gives the
    // manager's text for COUNT variables at that interval.
    Out(QStringLiteral("%1 bytes per cycle\n%2\n")
            .arg(QuickCycleBytes(*count))
            .arg(QuickEstimateText(*count, *refresh)));
    return 0;
}

int Estimate(const TArgs& args) {
    // --quick chooses the shortcut before the positional count is checked.
    if (args.Has("--quick")) {
        return QuickEstimate(args);
    }
    if (args.positional.size() != 1) {
        return UsageError(QStringLiteral("estimate expects DISPNAME, or --quick COUNT"), kEstimateUsage);
    }
    const QString& dispName = args.positional[0];
    TConfigSession session;
    // Opened with false, unlike import-developer and manage, and never finished, since the
    // estimate changes nothing.
    if (!session.Open(false)) {
        return kExitFailure;
    }
    TOpcCfgPrj* prj = FindNet(session, dispName);
    if (prj == nullptr) {
        return kExitRefused;
    }
    // A device the detailed estimate cannot be made for is refused with the reason
    // DetailedEstimateRefusal gives.
    if (const QString refusal = DetailedEstimateRefusal(*prj); !refusal.isEmpty()) {
        return Refused(refusal);
    }
    // A stored 0 counts as 10000 ms. The default --refresh is this value in 0.1 s units, using
    // integer division: both 2500 ms and 2550 ms give "25".
    const int deviceRefreshMs = prj->Server_RefreshDelayMS != 0 ? prj->Server_RefreshDelayMS : 10000;
    const std::optional<QString> refresh = args.Value("--refresh");
    // The options go in as text with their defaults of 8 hours and 30 days, and a failed parse is
    // refused with the allowed ranges.
    const std::optional<TEstimateParameters> params =
        ParseEstimateParameters(args.Value("--hours").value_or(QStringLiteral("8")),
                                args.Value("--days").value_or(QStringLiteral("30")),
                                refresh.value_or(QString::number(deviceRefreshMs / 100)));
    if (!params) {
        return Refused(
            QStringLiteral("--hours 1-24, --days 1-31 and --refresh 1-60000 (0.1 s) are whole numbers"));
    }
    QString text;
    // On failure, text holds the refusal instead of the estimate.
    if (!DetailedEstimateText(*prj, *params, text)) {
        return Refused(text);
    }
    // Hours times days is widened to 64 bits before the multiplication, and the byte count is
    // taken over the first IO server only.
    const std::int64_t bytes = EstimateCycleBytes(
        *prj->IOServers.front(), static_cast<std::int64_t>(params->Hours) * params->Days, params->RefreshMs);
    Out(QStringLiteral("%1 bytes\n%2\n").arg(bytes).arg(text));
    return 0;
}

const std::vector<TCommand>& Commands() {
    // Built once, on first use. Each entry gives the name, usage, value options, flag options,
    // positional count, a sixth list (empty here) and the handler. estimate has -1 and checks its
    // positional arguments itself.
    static const std::vector<TCommand> commands = {
        {"import-developer", kImportDeveloperUsage, {}, {}, 2, {}, ImportDeveloper},
        {"manage", kManageUsage, {"--high", "--mid", "--low", "--mode", "--refresh"}, {}, 1, {}, Manage},
        {"estimate", kEstimateUsage, {"--hours", "--days", "--refresh", "--quick"}, {}, -1, {}, Estimate},
    };
    return commands;
}

}  // namespace

bool IsDeviceToolCommand(const QString& command) {
    return FindCommand(Commands(), command) != nullptr;
}

int RunDeviceToolCommand(const QString& name, const QStringList& args) {
    const TCommand* command = FindCommand(Commands(), name);
    // An unknown name returns kExitRefused without printing anything.
    return command != nullptr ? RunCommand(*command, args, kCommonUsage) : kExitRefused;
}

}  // namespace vekcfg
