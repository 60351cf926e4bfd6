// vek-cfg: prints, converts and checks configuration archives on machines without a display, keeps
// the devices of the program folder's configuration as the configuration manager does, asks the
// running server for its status and keeps the settings of its MQTT publisher, HTTP status listener
// and Modbus TCP gateway.

#include "common/OpcCfgPlain.h"
#include "manager/model/UnitOpcCfgMgr_Texts.h"
#include "server/modbus/ModbusAddressTable.h"
#include "tools/vek-cfg/ArchiveTree.h"
#include "tools/vek-cfg/DeviceCommands.h"
#include "tools/vek-cfg/DeviceToolCommands.h"
#include "tools/vek-cfg/HttpCommands.h"
#include "tools/vek-cfg/ModbusCommands.h"
#include "tools/vek-cfg/MqttCommands.h"
#include "tools/vek-cfg/Output.h"
#include "tools/vek-cfg/ServerCommands.h"
#include "tools/vek-cfg/TreeJson.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

// Exit codes of this file's commands: 1 when a file cannot be read, written or loaded, and 2 for a
// malformed command line.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Printed in full for --help and after a usage error that names no single command.
const char* const kToolUsage =
    "Usage: vek-cfg <command> [arguments]\n"
    "\n"
    "Inspects, converts and checks configuration archives (binary or XML); adds, edits, deletes and\n"
    "refreshes the devices of the program folder's VekOpc.Dat as the configuration manager does;\n"
    "shows the status of the running server and keeps the settings of its MQTT publisher, HTTP status\n"
    "listener and Modbus TCP gateway.\n"
    "\n"
    "Commands:\n"
    "  dump FILE                        print the archive's node tree as JSON\n"
    "  convert IN OUT --format xml|bin  rewrite an archive in the given format\n"
    "  check FILE                       load FILE as a project configuration and summarise it\n"
    "  modbus-map CONFIG OUT.htm        write the Modbus TCP register table of a configuration\n"
    "  status [--json] [--diag]         print the status of the running server's projects\n"
    "  password [--delete] DISPNAME     enter or delete a device's saved password in the running server\n"
    "\n"
    "Devices of VekOpc.Dat in the program folder ($VEKOPC_HOME, else the folder of vek-cfg):\n"
    "  add-net --serial SERIAL --password PW|- --name DISPNAME [--server HOST[:PORT]]\n"
    "          [--no-save-password] [--no-refresh]\n"
    "                                   add a Net device and refresh it\n"
    "  add-com --port N [--baud B] [--slave N] --name DISPNAME [--opt-level N]\n"
    "                                   add a serial device\n"
    "  add-lan --address HOST[:PORT] --name DISPNAME [--opt-level N]\n"
    "                                   add a LAN device\n"
    "  edit DISPNAME [OPTIONS]          change a device (the options of its kind)\n"
    "  delete DISPNAME                  delete a device\n"
    "  list                             list the devices\n"
    "  refresh DISPNAME|--all [--force] fetch IO servers and variables from the devices\n"
    "  import FILE                      replace the configuration by an exported one (.opccfg)\n"
    "  export FILE                      export the configuration (.opccfg)\n"
    "  import-developer DISPNAME FILE.VEKPRJ\n"
    "                                   take a device's variables from a VEK Developer project\n"
    "  manage DISPNAME [--high PW|-] [--mid PW|-] [--low PW|-] [--mode G|3|W|U] [--refresh TENTHS]\n"
    "                                   change a Net device's passwords and settings remotely\n"
    "  estimate DISPNAME [--hours H] [--days D] [--refresh TENTHS]\n"
    "  estimate --quick COUNT --refresh TENTHS\n"
    "                                   estimate a Net device's monthly mobile data\n"
    "Each change is saved and stops the running server; a refused value exits with 2.\n"
    "\n"
    "MQTT publisher of the server (Software\\VEKOPC\\Mqtt):\n"
    "  mqtt show [--json]               print the settings (the password only as set or not)\n"
    "  mqtt set [--enable|--disable] [--host H] [--port P] [--client-id ID] [--user U]\n"
    "           [--password PW|-] [--ca FILE] [--prefix P] [--qos 0|1] [--retain 0|1]\n"
    "                                   change the settings; the server takes them at its next start\n"
    "\n"
    "HTTP status listener of the server (Software\\VEKOPC\\Http):\n"
    "  http show [--json]               print where it listens and its token file (never the token)\n"
    "  http set [--listen ADDR:PORT | --off] [--token-file FILE]\n"
    "                                   change them; the server takes them at its next start\n"
    "\n"
    "Modbus TCP gateway of the server (Software\\VEKOPC\\Modbus):\n"
    "  modbus show [--json]             print the settings\n"
    "  modbus set --invalid-value nan|last|exception\n"
    "                                   what a read of a variable its device reports invalid answers;\n"
    "                                   the server takes it at its next start\n"
    "\n"
    "Run 'vek-cfg <command> --help' for a command's details; 'vek-cfg --version' shows the version.\n";

// Each command's usage text is printed for its own --help and after its own usage errors.
const char* const kDumpUsage =
    "Usage: vek-cfg dump FILE\n"
    "\n"
    "Prints the node tree of a binary or XML archive as JSON, in stored order:\n"
    "{\"name\", \"values\": [{\"key\", \"type\": \"text\"|\"int\"|\"real\", \"value\"}], \"children\": "
    "[...]}.\n"
    "Values of an XML archive are text.\n";

const char* const kConvertUsage =
    "Usage: vek-cfg convert IN OUT --format xml|bin\n"
    "\n"
    "Reads the archive IN (binary or XML) and writes its node tree to OUT in the given format.\n"
    "Integers and reals keep their type in a binary archive and become text in an XML archive.\n";

const char* const kCheckUsage =
    "Usage: vek-cfg check FILE\n"
    "\n"
    "Loads FILE as a project configuration and prints the projects by kind with their IO servers\n"
    "and variables. Exits with 1 and names the fault when the file cannot be loaded.\n";

// The register formula in this text is what the page written by ModbusMap shows. For example,
// variable 3 of project 2 with N = 1000 starts at 2 x (2 x 1000 + 3) + 1 = 4007.
const char* const kModbusMapUsage =
    "Usage: vek-cfg modbus-map CONFIG OUT.htm\n"
    "\n"
    "Loads CONFIG as a project configuration and writes the register table of the server's Modbus\n"
    "TCP gateway (\"VekOpcServer -M\") to OUT.htm as a web page (UTF-8), the page the server's panel\n"
    "exports. Every variable takes two holding registers of unit 1: variable v of project d starts\n"
    "at the 1-based register 2 x (d x N + v) + 1, with N = 1000 slots for each of up to 32\n"
    "projects, or N = 100 for each of up to 320 projects when there are more than 32.\n";

using vekcfg::Err;
using vekcfg::Out;

// Prints the problem, a blank line and the usage text on standard error, and returns kExitUsage.
int UsageError(const QString& problem, const char* usage) {
    Err(QStringLiteral("vek-cfg: %1\n\n").arg(problem) + QString::fromUtf8(usage));
    return kExitUsage;
}

const char* const kStatusUsage =
    "Usage: vek-cfg status [--json] [--diag]\n"
    "\n"
    "Asks the VekOpcServer running for this user (also one without a display) for the status of its\n"
    "projects and prints what its status dialog shows: per project the ID, display name, connection\n"
    "state, fault, first IO server and its fault, then the network lines of the login and data\n"
    "servers. --json prints the same as JSON with stable keys (for monitoring); --diag adds the\n"
    "diagnostic name=value pairs of each project and IO server. Exits with 3 when no server runs.\n";

// The quoted Chinese labels are shown as they stand so the user can match them to the status
// dialog's menu entries.
const char* const kPasswordUsage =
    "Usage: vek-cfg password [--delete] DISPNAME\n"
    "\n"
    "For the project DISPNAME of the VekOpcServer running for this user, whose password is not stored\n"
    "in the configuration: reads the device password without echo from the terminal (or the first\n"
    "line of standard input) and has the server use it and keep it, scrambled, in its saved-password\n"
    "store, as the status dialog's \"输入密码\" does (only for a project with an error that is not\n"
    "running). --delete forgets the saved password instead (\"删除保存的密码\"): the project restarts\n"
    "with error 8. Exits with 3 when no server runs, with 1 when the server refuses.\n";

// positional keeps non-option arguments in order, flags keeps the accepted flags as given (repeats
// included), format holds the last --format value, and help records whether --help or -h appeared.
struct CommandLine {
    QStringList positional;
    QStringList flags;
    std::optional<QString> format;
    bool help = false;
};

// Splits a command's arguments; accepts --help/-h everywhere, the flags in `allowedFlags` and, when
// `takesFormat`, "--format VALUE" or "--format=VALUE". Returns the offending argument on failure.
std::optional<QString> SplitArguments(const QStringList& args, const QStringList& allowedFlags,
                                      bool takesFormat, CommandLine& cmd) {
    // Parsing goes on after --help, so an unknown option is still reported even when help was
    // asked for.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            cmd.help = true;
        } else if (allowedFlags.contains(arg)) {
            cmd.flags.append(arg);
        } else if (takesFormat && arg == QLatin1String("--format")) {
            // "--format" as the last argument has no value to take.
            if (i + 1 >= args.size()) {
                return QStringLiteral("option --format needs a value");
            }
            cmd.format = args[++i];
        } else if (takesFormat && arg.startsWith(QLatin1String("--format="))) {
            // Skips the 9 characters of "--format=", so "--format=xml" gives "xml" and "--format="
            // gives an empty value.
            cmd.format = arg.mid(9);
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            return QStringLiteral("unknown option %1").arg(arg);
        } else {
            cmd.positional.append(arg);
        }
    }
    return std::nullopt;
}

// Reads the whole tree first, so nothing is printed for an unreadable file.
int Dump(const QString& fileName) {
    vekcfg::ArchiveNode root;
    QString why;
    if (!vekcfg::ReadArchiveTree(fileName, root, &why)) {
        Err(QStringLiteral("vek-cfg: cannot read %1: %2\n").arg(fileName, why));
        return kExitFailure;
    }
    Out(vekcfg::TreeToJson(root));
    return 0;
}

// Reads IN completely before opening OUT. An unreadable input or a tree the target format cannot
// hold is reported before OUT is touched.
int Convert(const QString& in, const QString& out, bool toXml) {
    vekcfg::ArchiveNode root;
    QString why;
    if (!vekcfg::ReadArchiveTree(in, root, &why)) {
        Err(QStringLiteral("vek-cfg: cannot read %1: %2\n").arg(in, why));
        return kExitFailure;
    }
    // An empty text means the tree fits the target format; otherwise the text names what does not
    // fit.
    const QString obstacle = toXml ? vekcfg::XmlObstacle(root) : vekcfg::BinaryObstacle(root);
    if (!obstacle.isEmpty()) {
        Err(QStringLiteral("vek-cfg: %1 cannot be written as %2: %3\n")
                .arg(in, toXml ? QStringLiteral("XML") : QStringLiteral("binary"), obstacle));
        return kExitFailure;
    }
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(out, toXml ? afXml : afBinary);
    vekcfg::WriteTree(*ar, root);
    // Write failures are reported only when the archive is closed, using the archive's own fault
    // text.
    if (!ar->Close()) {
        Err(QStringLiteral("vek-cfg: cannot write %1: %2\n").arg(out, ar->Fault()));
        return kExitFailure;
    }
    return 0;
}

// Loads a project configuration; false after naming the fault.
bool LoadConfig(const QString& fileName, TOpcPlainCfgFile& cfg) {
    QString why;
    if (!LoadFromFile(cfg, fileName, &why)) {
        if (why.isEmpty()) {
            why = QStringLiteral("not a configuration archive");
        }
        Err(QStringLiteral("vek-cfg: cannot load %1: %2\n").arg(fileName, why));
        return false;
    }
    return true;
}

int Check(const QString& fileName) {
    TOpcPlainCfgFile cfg;
    if (!LoadConfig(fileName, cfg)) {
        return kExitFailure;
    }
    // One counter per project kind, indexed by the kind value itself.
    int counts[3] = {0, 0, 0};
    qsizetype ioServers = 0;
    qsizetype variables = 0;
    QString lines;
    for (const auto& prj : cfg.Projects) {
        // Any kind other than Net or Com is counted and named as Lan.
        const std::int32_t kind = prj->ComType == pkNet || prj->ComType == pkCom ? prj->ComType : pkLan;
        ++counts[kind];
        qsizetype prjVars = 0;
        for (const auto& io : prj->IOServers) {
            // A project's variable count is the sum over its IO servers.
            prjVars += static_cast<qsizetype>(io->Vars.size());
        }
        ioServers += static_cast<qsizetype>(prj->IOServers.size());
        variables += prjVars;
        // The two-step arg calls keep the numbers from being read as placeholders inside the names
        // already filled in.
        lines += QStringLiteral("  %1  Name=%2  DispName=%3  IO servers: %4  variables: %5\n")
                     .arg(ProjectKindName(kind), prj->Name, prj->DispName)
                     .arg(prj->IOServers.size())
                     .arg(prjVars);
    }
    QString text = QStringLiteral("Configuration %1\n").arg(fileName);
    text += QStringLiteral("Projects: %1 (Net %2, Com %3, Lan %4)\n")
                .arg(cfg.Projects.size())
                .arg(counts[pkNet])
                .arg(counts[pkCom])
                .arg(counts[pkLan]);
    text += lines;
    text += QStringLiteral("Total: %1 IO servers, %2 variables\n").arg(ioServers).arg(variables);
    Out(text);
    return 0;
}

int ModbusMap(const QString& config, const QString& out) {
    TOpcPlainCfgFile cfg;
    if (!LoadConfig(config, cfg)) {
        return kExitFailure;
    }
    QString why;
    // The address geometry depends on the project count; the usage text gives N = 100 per project
    // when there are more than 32 projects.
    if (!SaveModbusAddressTable(ModbusAddressTable(cfg, ModbusGeometryFor(cfg.Projects.size())), out, &why)) {
        Err(QStringLiteral("vek-cfg: cannot write %1: %2\n").arg(out, why));
        return kExitFailure;
    }
    return 0;
}

}  // namespace

// Dispatches on the first argument. Help and version come first, then the command groups that
// parse their own arguments. Last come the built-in commands, which share SplitArguments, a fixed
// count of positional arguments and their own usage text.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Drops the program name, so args[0] is the command.
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        return UsageError(QStringLiteral("no command given"), kToolUsage);
    }
    const QString command = args.first();
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        Out(QByteArray(kToolUsage));
        return 0;
    }
    if (command == QLatin1String("--version")) {
        Out(QByteArray("vek-cfg " VEK_VERSION "\n"));
        return 0;
    }

    // These groups are asked before the built-in commands and receive everything after the command
    // word. "modbus" goes to the Modbus group, while "modbus-map" is not matched there and is
    // handled below.
    if (vekcfg::IsDeviceCommand(command)) {
        return vekcfg::RunDeviceCommand(command, args.mid(1));
    }
    if (vekcfg::IsDeviceToolCommand(command)) {
        return vekcfg::RunDeviceToolCommand(command, args.mid(1));
    }
    if (vekcfg::IsMqttCommand(command)) {
        return vekcfg::RunMqttCommand(args.mid(1));
    }
    if (vekcfg::IsHttpCommand(command)) {
        return vekcfg::RunHttpCommand(args.mid(1));
    }
    if (vekcfg::IsModbusCommand(command)) {
        return vekcfg::RunModbusCommand(args.mid(1));
    }

    const bool isConvert = command == QLatin1String("convert");
    const bool isModbusMap = command == QLatin1String("modbus-map");
    const bool isStatus = command == QLatin1String("status");
    const bool isPassword = command == QLatin1String("password");
    const char* usage = nullptr;
    // The default of one positional argument is what dump, check and password take; convert and
    // modbus-map take two and status none.
    qsizetype expected = 1;
    QStringList flags;
    if (command == QLatin1String("dump")) {
        usage = kDumpUsage;
    } else if (command == QLatin1String("check")) {
        usage = kCheckUsage;
    } else if (isConvert) {
        usage = kConvertUsage;
        expected = 2;
    } else if (isModbusMap) {
        usage = kModbusMapUsage;
        expected = 2;
    } else if (isStatus) {
        usage = kStatusUsage;
        expected = 0;
        flags = {QStringLiteral("--json"), QStringLiteral("--diag")};
    } else if (isPassword) {
        usage = kPasswordUsage;
        flags = {QStringLiteral("--delete")};
    } else {
        // An unknown command gets the tool's general usage rather than a command's.
        return UsageError(QStringLiteral("unknown command %1").arg(command), kToolUsage);
    }

    CommandLine cmd;
    // Only convert accepts --format. For any other command, --format counts as an unknown option.
    if (const std::optional<QString> problem = SplitArguments(args.mid(1), flags, isConvert, cmd)) {
        return UsageError(*problem, usage);
    }
    // Help is handled before the argument count is checked, so "vek-cfg dump --help" works without
    // FILE.
    if (cmd.help) {
        Out(QByteArray(usage));
        return 0;
    }
    // Too many arguments are refused just like too few, for example "status extra".
    if (cmd.positional.size() != expected) {
        return UsageError(QStringLiteral("%1 expects %2 argument(s)").arg(command).arg(expected), usage);
    }
    if (isStatus) {
        return vekcfg::ServerStatus(cmd.flags.contains(QLatin1String("--json")) ? vekcfg::TStatusFormat::Json
                                                                                : vekcfg::TStatusFormat::Text,
                                    cmd.flags.contains(QLatin1String("--diag")));
    }
    if (isPassword) {
        return vekcfg::ServerPassword(cmd.positional[0], cmd.flags.contains(QLatin1String("--delete")));
    }
    if (isModbusMap) {
        return ModbusMap(cmd.positional[0], cmd.positional[1]);
    }
    if (!isConvert) {
        // At this point only dump and check remain, and both take one file.
        return command == QLatin1String("dump") ? Dump(cmd.positional[0]) : Check(cmd.positional[0]);
    }
    // The format is checked only after the two file names, so a missing or wrong value gives its
    // own message.
    if (!cmd.format) {
        return UsageError(QStringLiteral("convert needs --format xml|bin"), usage);
    }
    if (*cmd.format != QLatin1String("xml") && *cmd.format != QLatin1String("bin")) {
        return UsageError(QStringLiteral("unknown format %1 (xml or bin)").arg(*cmd.format), usage);
    }
    // "xml" selects XML output; "bin" selects binary.
    return Convert(cmd.positional[0], cmd.positional[1], *cmd.format == QLatin1String("xml"));
}
