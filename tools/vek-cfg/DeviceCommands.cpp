/*
 * Implements vek-cfg's device commands on top of TConfigSession: each handler first turns its
 * options into a TDeviceInput, refusing with exit 2 before any lock is taken, then opens the
 * session, finds the project, runs one manager operation and ends through Finish when the file may
 * have changed. The editors read the prepared TDeviceInput through the session's view, so fields
 * not given keep the device's stored values. RefreshAll waits in a polling event loop for the
 * manager's asynchronous refresh. The Commands table binds each name to its usage, accepted
 * options, positional count, required options and handler, and the two exported functions look
 * names up in it.
 */
#include "tools/vek-cfg/DeviceCommands.h"

#include "tools/vek-cfg/ConfigSession.h"
#include "tools/vek-cfg/StatusTable.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace vekcfg {
namespace {

// The limits of the editors' fields.
constexpr qsizetype kMaxDispName = 15;
// Counts the whole HOST:PORT text, not just the host.
constexpr qsizetype kMaxLanAddress = 32;
// How often RefreshAll checks whether the manager's refresh of every project has finished.
constexpr int kRefreshPollMs = 300;

// --- usage -----------------------------------------------------------------------------------------

const char* const kAddNetUsage =
    "Usage: vek-cfg add-net --serial SERIAL --password PW|- --name DISPNAME [--server HOST[:PORT]]\n"
    "                       [--no-save-password] [--no-refresh]\n"
    "\n"
    "Adds a Net device (reached through a login server) to the VekOpc.Dat of the program folder, as\n"
    "the manager's \"添加VEK网络设备\" does, and refreshes it at once to learn its IO server and\n"
    "variables (--no-refresh: not). SERIAL has 11 digits, the last a check digit; PW has at most 15\n"
    "characters, \"-\" reads it without echo from the terminal (or the first line of standard input)\n"
    "and keeps it out of the process list and the shell's history.\n"
    "DISPNAME (at most 15 characters) is also the device's OPC branch and must be unique. Without\n"
    "--server the built-in login server is used (\"使用系统内置的登录服务器\"); PORT defaults to 7250.\n"
    "--no-save-password keeps the password out of the file (the server then asks for it: see\n"
    "'vek-cfg password'). The editor's checks apply in its order with its messages; a refused value\n"
    "exits with 2 and saves nothing. Exits with 1 when the device was added but its refresh failed.\n";

const char* const kAddComUsage =
    "Usage: vek-cfg add-com --port N [--baud B] [--slave N] --name DISPNAME [--opt-level N]\n"
    "\n"
    "Adds a serial device on port COMN (1-255) to the VekOpc.Dat of the program folder, as the\n"
    "manager's \"添加VEK串口设备\" does. B is one of 9600, 19200 (default), 38400, 57600, 115200; the\n"
    "slave address is 1-255 (default 1); the optimisation level 0, 1 (default) or 2. No other\n"
    "device may use the port or the display name. A refused value exits with 2 and saves nothing.\n";

const char* const kAddLanUsage =
    "Usage: vek-cfg add-lan --address HOST[:PORT] --name DISPNAME [--opt-level N]\n"
    "\n"
    "Adds a LAN device reached by UDP at HOST (an IP address or host name, at most 32 characters\n"
    "with the port; PORT defaults to 7250) to the VekOpc.Dat of the program folder, as the manager's\n"
    "\"添加VEK局域网设备\" does. A refused value exits with 2 and saves nothing.\n";

const char* const kEditUsage =
    "Usage: vek-cfg edit DISPNAME [OPTIONS]\n"
    "\n"
    "Changes the device DISPNAME as its editor does; what is not given stays.\n"
    "  Net devices:     --serial SERIAL, --password PW|-, --name NEWNAME, --server HOST[:PORT],\n"
    "                   --builtin-server, --save-password, --no-save-password\n"
    "  serial devices:  --port N, --baud B, --slave N, --name NEWNAME, --opt-level N\n"
    "  LAN devices:     --address HOST[:PORT], --name NEWNAME, --opt-level N\n"
    "The editor's checks apply in its order with its messages; a refused value exits with 2 and saves\n"
    "nothing.\n";

const char* const kDeleteUsage =
    "Usage: vek-cfg delete DISPNAME\n"
    "\n"
    "Deletes the device DISPNAME from the VekOpc.Dat of the program folder.\n";

const char* const kListUsage =
    "Usage: vek-cfg list\n"
    "\n"
    "Prints the devices of the VekOpc.Dat of the program folder, one line each: kind, display name,\n"
    "device (serial number, serial port or address), connection, IO servers and variables.\n";

const char* const kRefreshUsage =
    "Usage: vek-cfg refresh DISPNAME|--all [--force]\n"
    "\n"
    "Refreshes the Net device DISPNAME, or every device, as the manager's \"刷新VEK设备\" and\n"
    "\"刷新全部VEK设备\" do: logs in, takes the device's IO server and fetches its variables when\n"
    "their checksum changed (--force: always, \"强制刷新全部VEK设备\"), then saves what the refresh\n"
    "left. Prints a line as each refresh starts and ends, then each device as the manager's tree\n"
    "shows it with its state. Exits with 1 when a device ended with an error.\n";

const char* const kImportUsage =
    "Usage: vek-cfg import FILE\n"
    "\n"
    "Replaces the configuration by the exported configuration FILE (\"导入工程配置文件\", a .opccfg\n"
    "file, XML or binary) and saves it as the VekOpc.Dat of the program folder. An unreadable FILE\n"
    "exits with 1 and changes nothing; an unreadable VekOpc.Dat is kept as VekOpc.Dat.bad.\n";

const char* const kExportUsage =
    "Usage: vek-cfg export FILE\n"
    "\n"
    "Writes the configuration of the program folder's VekOpc.Dat to FILE (\"导出工程配置文件\", XML);\n"
    "a FILE without an extension gets \".opccfg\".\n";

// Passed to RunCommand for every command in the table.
const char* const kCommonUsage =
    "\n"
    "Every change saves the file and stops the running VekOpcServer (it reads the new file when\n"
    "started again). The program folder is $VEKOPC_HOME, else the folder of vek-cfg. While the\n"
    "configuration manager or another vek-cfg changes the configuration, changes exit with 1.\n";

// --- command line ----------------------------------------------------------------------------------

const QStringList kNetValues = {"--serial", "--password", "--name", "--server"};
// With kNetValues, these are the options that take a value for add-net, add-com and add-lan; edit
// accepts all of them together plus --address.
const QStringList kComValues = {"--port", "--baud", "--slave", "--name", "--opt-level"};
const QStringList kLanValues = {"--address", "--name", "--opt-level"};
const QStringList kEditFlags = {"--builtin-server", "--save-password", "--no-save-password"};

// A host name or address with an optional port: "HOST" or "HOST:PORT" (1 to 65535, digits only);
// port 0 for none. The problem when the text does not fit.
std::optional<QString> ParseHostPort(const QString& text, QString& host, int& port) {
    // Splitting on ':' refuses any text with two or more colons, such as an IPv6 address or
    // "a:1:2".
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() > 2 || parts[0].isEmpty() || parts[0].contains(QLatin1Char(' '))) {
        return QStringLiteral("\"%1\" is not HOST or HOST:PORT").arg(text);
    }
    // host is written before the port is checked, so it is set even when a problem is returned.
    host = parts[0];
    port = 0;
    if (parts.size() == 2) {
        const QString& digits = parts[1];
        // At most five digits keeps toInt within int; e.g. "srv:7250" gives port 7250, while
        // "srv:", "srv:72x" and "srv:123456" all fail the range check.
        const bool allDigits =
            !digits.isEmpty() && digits.size() <= 5 && std::all_of(digits.begin(), digits.end(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            });
        // Anything that is not plain digits becomes 0, so the single range check below refuses it.
        port = allDigits ? digits.toInt() : 0;
        if (port < 1 || port > kMaxServerPort) {
            return QStringLiteral("the port of \"%1\" is not a number from 1 to %2")
                .arg(text)
                .arg(kMaxServerPort);
        }
    }
    return std::nullopt;
}

// Lists the accepted rates in kComBaudRates' order for the --baud message.
QString BaudList() {
    QStringList rates;
    for (const std::int32_t rate : kComBaudRates) {
        rates << QString::number(rate);
    }
    return rates.join(QStringLiteral(", "));
}

// The editor fields the options give; the problem (a usage error) when one of them cannot be typed
// into its editor.
std::optional<QString> ReadDeviceInput(const TArgs& args, TDeviceInput& input) {
    // Options not given leave their field empty, which the editors take as keep the current value.
    input.Serial = args.Value("--serial");
    input.DispName = args.Value("--name");
    // Checked here so that an over-long name is refused before the session takes the lock.
    if (input.DispName && input.DispName->size() > kMaxDispName) {
        return QStringLiteral("--name: a display name has at most %1 characters").arg(kMaxDispName);
    }
    input.Password = args.Value("--password");
    // "-" passes this check; the password typed for it is checked again by ReadPasswordIfAsked.
    if (input.Password && input.Password->size() > kMaxPassword) {
        return QStringLiteral("--password: a password has at most %1 characters").arg(kMaxPassword);
    }
    // ParseHostPort writes the port straight into input.ServerPort, 0 when the text has none.
    if (const std::optional<QString> server = args.Value("--server")) {
        if (args.Has("--builtin-server")) {
            return QStringLiteral("--server and --builtin-server exclude each other");
        }
        QString host;
        if (const std::optional<QString> problem = ParseHostPort(*server, host, input.ServerPort)) {
            return QStringLiteral("--server: ") + *problem;
        }
        input.ServerHost = host;
    }
    // Set on every run, false when the flag is absent.
    input.BuiltInServer = args.Has("--builtin-server");
    if (args.Has("--save-password") && args.Has("--no-save-password")) {
        return QStringLiteral("--save-password and --no-save-password exclude each other");
    }
    // NoSavePass stays unset unless one of the two flags is given, so an edit without them keeps
    // the device's stored choice.
    if (args.Has("--save-password") || args.Has("--no-save-password")) {
        input.NoSavePass = args.Has("--no-save-password");
    }
    // Only add-net lists --no-refresh, so for other commands this is always true.
    input.RefreshAfterAdd = !args.Has("--no-refresh");
    // Port and slave stay text; their ranges are left to the editors' checks.
    input.ComNumber = args.Value("--port");
    input.SlaveID = args.Value("--slave");
    // Compared as text with each listed rate: "19200" matches, "019200" does not.
    if (const std::optional<QString> baud = args.Value("--baud")) {
        const auto rate = std::find_if(kComBaudRates.begin(), kComBaudRates.end(),
                                       [&](std::int32_t listed) { return QString::number(listed) == *baud; });
        if (rate == kComBaudRates.end()) {
            return QStringLiteral("--baud: %1 is not one of the baud rates %2").arg(*baud, BaudList());
        }
        input.Baud = *rate;
    }
    if (const std::optional<QString> level = args.Value("--opt-level")) {
        // Empty text becomes -1 so that it fails the same range check as "3" or "-1".
        const int value = level->isEmpty() ? -1 : DigitsFieldValue(*level);
        if (value < 0 || value > kMaxOptLevel) {
            return QStringLiteral("--opt-level: the optimisation level is 0, 1 or 2");
        }
        input.OptLevel = value;
    }
    if (const std::optional<QString> address = args.Value("--address")) {
        // The length limit applies to the text as given, port included.
        if (address->size() > kMaxLanAddress) {
            return QStringLiteral("--address: a device address has at most %1 characters")
                .arg(kMaxLanAddress);
        }
        QString host;
        int port = 0;
        // An empty address skips the HOST:PORT check and goes to the editor; only the original
        // text is stored, the parsed host and port are dropped.
        if (const std::optional<QString> problem = ParseHostPort(*address, host, port);
            problem && !address->isEmpty()) {
            return QStringLiteral("--address: ") + *problem;
        }
        input.Address = address;
    }
    return std::nullopt;
}

// Every kind other than pkNet and pkCom is described as a LAN device.
QString KindWords(std::int32_t kind) {
    switch (kind) {
        case pkNet:
            return QStringLiteral("Net device");
        case pkCom:
            return QStringLiteral("serial device");
        default:
            return QStringLiteral("LAN device");
    }
}

// --- the commands ---------------------------------------------------------------------------------

int Add(std::int32_t kind, const TArgs& args) {
    // The order is options, then session with lock and load, then the typed password, so a locked
    // or unreadable configuration fails before the user is asked for a password.
    TDeviceInput input;
    if (const std::optional<QString> problem = ReadDeviceInput(args, input)) {
        return Refused(*problem);
    }
    TConfigSession session(std::move(input));
    if (!session.Open(true)) {
        return kExitFailure;
    }
    TDeviceInput& fields = session.View().Input();
    // The display name is only used to label the prompt; it is empty when --name was not given.
    if (!session.ReadPasswordIfAsked(fields, fields.DispName.value_or(QString()))) {
        return kExitRefused;
    }
    TOpcCfgMgr& mgr = session.Mgr();
    // A null result means the editor refused a value or the operation did not run; NotDone tells
    // which.
    TOpcCfgPrj* added = kind == pkNet   ? mgr.AddNetProject()
                        : kind == pkCom ? mgr.AddComProject()
                                        : mgr.AddLanProject();
    if (added == nullptr) {
        return session.NotDone();
    }
    int status = 0;
    // State is printed only when the manager refreshed the new Net device; a refresh error still
    // leaves the device added and saved, but the status becomes 1.
    if (kind == pkNet && mgr.AutoRefreshAfterAdd) {
        PrintProjectState(*added);
        if (added->HasError()) {
            Err(QStringLiteral("vek-cfg: %1 was added, but its refresh failed\n").arg(added->DispName));
            status = kExitFailure;
        }
    }
    Out(QStringLiteral("Added the %1 %2.\n").arg(KindWords(kind), added->DispName));
    // Finish replaces status with 128 + signal after a stop signal, or 1 after a failed save.
    return session.Finish(status);
}

// The options that apply to a device kind only; the first given that does not fit kind.
std::optional<QString> OptionNotFor(std::int32_t kind, const TArgs& args) {
    // --name is absent because it fits every kind; the table's order decides which misfitting
    // option is reported first.
    const struct {
        const char* option;
        bool net, com, lan;
    } options[] = {
        {"--serial", true, false, false},        {"--password", true, false, false},
        {"--server", true, false, false},        {"--builtin-server", true, false, false},
        {"--save-password", true, false, false}, {"--no-save-password", true, false, false},
        {"--port", false, true, false},          {"--baud", false, true, false},
        {"--slave", false, true, false},         {"--opt-level", false, true, true},
        {"--address", false, false, true},
    };
    for (const auto& o : options) {
        // Kinds other than Net and serial use the LAN column, as in KindWords.
        const bool fits = kind == pkNet ? o.net : kind == pkCom ? o.com : o.lan;
        if (!fits && args.Has(o.option)) {
            return QString::fromLatin1(o.option);
        }
    }
    return std::nullopt;
}

int Edit(const TArgs& args) {
    // Only DISPNAME was given, so the editor would have nothing to change.
    if (args.values.empty() && args.flags.isEmpty()) {
        return UsageError(QStringLiteral("edit needs an option to change"), kEditUsage);
    }
    TDeviceInput input;
    if (const std::optional<QString> problem = ReadDeviceInput(args, input)) {
        return Refused(*problem);
    }
    const QString dispName = args.positional[0];
    TConfigSession session(std::move(input));
    if (!session.Open(true)) {
        return kExitFailure;
    }
    // The device's kind is known only once the file is loaded, so options are checked against it
    // after Find: e.g. "edit Pump --baud 9600" on a Net device is refused as "--baud does not
    // apply to Pump, a Net device".
    TOpcCfgPrj* prj = session.Find(dispName);
    if (prj == nullptr) {
        return kExitRefused;
    }
    if (const std::optional<QString> option = OptionNotFor(prj->ComType, args)) {
        return Refused(
            QStringLiteral("%1 does not apply to %2, a %3").arg(*option, dispName, KindWords(prj->ComType)));
    }
    if (!session.ReadPasswordIfAsked(session.View().Input(), dispName)) {
        return kExitRefused;
    }
    if (!session.Mgr().EditProject(*prj)) {
        return session.NotDone();
    }
    // DispName is read after the edit, so a --name change prints the new name.
    Out(QStringLiteral("Changed the %1 %2.\n").arg(KindWords(prj->ComType), prj->DispName));
    return session.Finish(0);
}

int Delete(const TArgs& args) {
    TConfigSession session;
    if (!session.Open(true)) {
        return kExitFailure;
    }
    TOpcCfgPrj* prj = session.Find(args.positional[0]);
    if (prj == nullptr) {
        return kExitRefused;
    }
    // The message is built while prj still names the project that DeleteProject removes.
    const QString done = QStringLiteral("Deleted the %1 %2.\n").arg(KindWords(prj->ComType), prj->DispName);
    if (!session.Mgr().DeleteProject(*prj)) {
        return session.NotDone();
    }
    Out(done);
    return session.Finish(0);
}

// The cells of a project's line in the list.
std::array<QString, 6> ListCells(const TOpcCfgPrj& prj) {
    QString device;
    QString connection;
    // For Net devices Name is the serial number shown as the device; an empty Address means the
    // built-in login server, and port 0 is shown as the client's default port.
    if (prj.ComType == pkNet) {
        device = prj.Name;
        connection = prj.Address.isEmpty()
                         ? QStringLiteral("built-in login server")
                         : QStringLiteral("login server %1:%2")
                               .arg(prj.Address)
                               .arg(prj.Port == 0 ? TOpcBaseNetClient::kDefaultPort : prj.Port);
    } else if (prj.ComType == pkCom) {
        device = QStringLiteral("COM%1").arg(prj.ComNumber);
        connection = QStringLiteral("%1 baud, slave %2").arg(prj.ComBaud).arg(prj.ComSlaveID);
    } else {
        device = prj.IpName;
        connection = QStringLiteral("UDP");
    }
    // The variable count is the sum over all the project's IO servers.
    std::size_t variables = 0;
    for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
        variables += prj.IOServer(i).Vars.size();
    }
    return {
        ProjectKindName(prj.ComType), prj.DispName, device, connection, QString::number(prj.IOServers.size()),
        QString::number(variables)};
}

// Opened without changes: no lock, no stop signals, and no Finish since nothing is saved.
int List(const TArgs&) {
    TConfigSession session;
    if (!session.Open(false)) {
        return kExitFailure;
    }
    const TOpcCfgMgr& mgr = session.Mgr();
    QString text = QStringLiteral("Configuration: ") + mgr.FileName + QLatin1Char('\n');
    if (mgr.ProjectCount() == 0) {
        Out(text + QStringLiteral("No devices.\n"));
        return 0;
    }
    std::vector<std::array<QString, 6>> rows{
        {"Kind", "Display name", "Device", "Connection", "IO servers", "Variables"}};
    for (std::size_t i = 0; i < mgr.ProjectCount(); ++i) {
        rows.push_back(ListCells(mgr.Project(i)));
    }
    // Widths use DisplayWidth rather than character counts so wide characters line up; each cell
    // but the last is padded to its column's widest cell plus two spaces, e.g. a 4-wide cell in a
    // 10-wide column gets 8 spaces.
    std::array<int, 6> widths{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    }
    for (const auto& row : rows) {
        QString line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                line += QString(widths[c] - DisplayWidth(row[c]) + 2, QLatin1Char(' '));
            }
        }
        text += line + QLatin1Char('\n');
    }
    Out(text);
    return 0;
}

// Every project refreshed at once; a line as each starts and comes to rest, then each project.
int RefreshAll(TOpcCfgMgr& mgr, bool force) {
    // reported marks projects whose final line is out; non-Net projects are marked at once, so
    // report skips them and netCount counts only Net projects: with two Net devices and one serial
    // device the lines read "done (1 of 2)" and "done (2 of 2)".
    const std::size_t count = mgr.ProjectCount();
    std::vector<bool> reported(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        const TOpcCfgPrj& prj = mgr.Project(i);
        if (prj.ComType == pkNet) {
            Out(RefreshProgressLine(prj) + QLatin1Char('\n'));
        } else {
            Out(QStringLiteral("%1: a %2 has nothing to refresh\n")
                    .arg(prj.DispName, KindWords(prj.ComType)));
            reported[i] = true;
        }
    }
    // Flushed so the start lines appear before the refresh and its waiting begin.
    Flush();
    // Starts the refresh; IsRefreshingAll tells whether it is still running afterwards.
    mgr.RefreshAllProjects(force);
    std::size_t done = 0;
    const std::size_t netCount =
        static_cast<std::size_t>(std::count(reported.begin(), reported.end(), false));
    const auto report = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (!reported[i] && mgr.Project(i).IsAtRest()) {
                reported[i] = true;
                Out(QStringLiteral("%1: done (%2 of %3)\n")
                        .arg(mgr.Project(i).DispName)
                        .arg(++done)
                        .arg(netCount));
            }
        }
        Flush();
    };
    // When the refresh ended inside RefreshAllProjects, no loop is run; otherwise each poll tick
    // reports projects that came to rest and quits once the refresh is over.
    if (mgr.IsRefreshingAll()) {
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(kRefreshPollMs);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!mgr.IsRefreshingAll()) {
                loop.quit();
            }
            // Runs after quit in the same tick, so the last tick still reports.
            report();
        });
        poll.start();
        loop.exec();
    }
    // Catches projects that came to rest after the last tick, or all of them when no loop ran.
    report();
    int status = 0;
    // Every project is printed, non-Net ones included; any project with an error makes the status
    // 1.
    for (std::size_t i = 0; i < count; ++i) {
        PrintProjectState(mgr.Project(i));
        if (mgr.Project(i).HasError()) {
            status = kExitFailure;
        }
    }
    return status;
}

int Refresh(const TArgs& args) {
    const bool all = args.Has("--all");
    // The first test is true when both --all and DISPNAME are given, or neither; more than one
    // DISPNAME is also a usage error.
    if (all == !args.positional.isEmpty() || args.positional.size() > 1) {
        return UsageError(QStringLiteral("refresh takes either DISPNAME or --all"), kRefreshUsage);
    }
    TConfigSession session;
    // Opened as a change because the refresh saves what it left.
    if (!session.Open(true)) {
        return kExitFailure;
    }
    TOpcCfgMgr& mgr = session.Mgr();
    const bool force = args.Has("--force");
    if (all) {
        // With no devices nothing is refreshed or saved, so 0 is returned without Finish.
        if (mgr.ProjectCount() == 0) {
            Out(QStringLiteral("No devices to refresh.\n"));
            return 0;
        }
        return session.Finish(RefreshAll(mgr, force));
    }
    TOpcCfgPrj* prj = session.Find(args.positional[0]);
    if (prj == nullptr) {
        return kExitRefused;
    }
    // Refused after loading, since the kind is read from the file; nothing has changed, so Finish
    // is skipped.
    if (prj->ComType != pkNet) {
        return Refused(QStringLiteral("%1 is a %2: only Net devices are refreshed")
                           .arg(prj->DispName, KindWords(prj->ComType)));
    }
    // The state is printed whether or not the refresh succeeded; a failure gives status 1.
    const bool ok = mgr.RefreshProject(*prj, force);
    PrintProjectState(*prj);
    return session.Finish(ok ? 0 : kExitFailure);
}

int Import(const TArgs& args) {
    const QString file = args.positional[0];
    TConfigSession session;
    // replaces is true, so an unreadable VekOpc.Dat does not stop the import.
    if (!session.Open(true, true)) {
        return kExitFailure;
    }
    QString why;
    // A failed import returns 1 without Finish.
    if (!session.Mgr().ImportConfig(file, &why)) {
        Err(QStringLiteral("vek-cfg: 文件错误:") + file +
            (why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')')) + QLatin1Char('\n'));
        return kExitFailure;
    }
    // The count is taken after the import, so it is the number of devices in FILE.
    Out(QStringLiteral("Imported %1 device(s) from %2 into %3.\n")
            .arg(session.Mgr().ProjectCount())
            .arg(file, session.Mgr().FileName));
    return session.Finish(0);
}

int Export(const TArgs& args) {
    QString file = args.positional[0];
    // Only a missing suffix is added: "backup" becomes "backup.opccfg", while "backup.xml" is
    // kept.
    if (QFileInfo(file).suffix().isEmpty()) {
        file += QLatin1Char('.') + kConfigExportSuffix;
    }
    TConfigSession session;
    // Opened without changes; the program folder's file is only read, so 0 is returned without
    // Finish.
    if (!session.Open(false)) {
        return kExitFailure;
    }
    QString why;
    if (!session.Mgr().ExportConfig(file, &why)) {
        Err(QStringLiteral("vek-cfg: cannot write %1: %2\n").arg(file, why));
        return kExitFailure;
    }
    Out(QStringLiteral("Exported %1 device(s) to %2.\n").arg(session.Mgr().ProjectCount()).arg(file));
    return 0;
}

const std::vector<TCommand>& Commands() {
    // Each entry's positional count matches what its handler reads: 1 for the commands that read
    // positional[0], and refresh's -1 leaves the check to Refresh itself; the required lists are
    // the usage's unbracketed options.
    static const std::vector<TCommand> commands = {
        {"add-net",
         kAddNetUsage,
         kNetValues,
         {"--no-save-password", "--no-refresh"},
         0,
         {"--serial", "--password", "--name"},
         [](const TArgs& a) { return Add(pkNet, a); }},
        {"add-com",
         kAddComUsage,
         kComValues,
         {},
         0,
         {"--port", "--name"},
         [](const TArgs& a) { return Add(pkCom, a); }},
        {"add-lan",
         kAddLanUsage,
         kLanValues,
         {},
         0,
         {"--address", "--name"},
         [](const TArgs& a) { return Add(pkLan, a); }},
        {"edit", kEditUsage, kNetValues + kComValues + QStringList{"--address"}, kEditFlags, 1, {}, Edit},
        {"delete", kDeleteUsage, {}, {}, 1, {}, Delete},
        {"list", kListUsage, {}, {}, 0, {}, List},
        {"refresh", kRefreshUsage, {}, {"--all", "--force"}, -1, {}, Refresh},
        {"import", kImportUsage, {}, {}, 1, {}, Import},
        {"export", kExportUsage, {}, {}, 1, {}, Export},
    };
    // Built once on first use and shared by both lookups below.
    return commands;
}

}  // namespace

// A name is a device command exactly when it is in the table.
bool IsDeviceCommand(const QString& command) {
    return FindCommand(Commands(), command) != nullptr;
}

int RunDeviceCommand(const QString& name, const QStringList& args) {
    const TCommand* command = FindCommand(Commands(), name);
    // An unknown name gives kExitRefused, the usage-error status.
    return command != nullptr ? RunCommand(*command, args, kCommonUsage) : kExitRefused;
}

}  // namespace vekcfg
