// vek-cfg: prints, converts and checks configuration archives on machines without a display.

#include "common/OpcCfgPlain.h"
#include "server/ui/ModbusAddressTable.h"
#include "tools/vek-cfg/ArchiveTree.h"
#include "tools/vek-cfg/TreeJson.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kToolUsage =
    "Usage: vek-cfg <command> [arguments]\n"
    "\n"
    "Inspects, converts and checks configuration archives (binary or XML).\n"
    "\n"
    "Commands:\n"
    "  dump FILE                        print the archive's node tree as JSON\n"
    "  convert IN OUT --format xml|bin  rewrite an archive in the given format\n"
    "  check FILE                       load FILE as a project configuration and summarise it\n"
    "  modbus-map CONFIG OUT.htm        write the Modbus TCP register table of a configuration\n"
    "\n"
    "Run 'vek-cfg <command> --help' for a command's details.\n";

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

const char* const kModbusMapUsage =
    "Usage: vek-cfg modbus-map CONFIG OUT.htm\n"
    "\n"
    "Loads CONFIG as a project configuration and writes the register table of the server's Modbus\n"
    "TCP gateway (\"VekOpcServer -M\") to OUT.htm as a web page (UTF-8), the page the server's panel\n"
    "exports. Every variable takes two holding registers of unit 1: variable v of project d starts\n"
    "at the 1-based register 2 x (d x N + v) + 1, with N = 1000 slots for each of up to 32\n"
    "projects, or N = 100 for each of up to 320 projects when there are more than 32.\n";

void Out(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

void Out(const QString& text) {
    Out(text.toUtf8());
}

void Err(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

int UsageError(const QString& problem, const char* usage) {
    Err(QStringLiteral("vek-cfg: %1\n\n").arg(problem) + QString::fromUtf8(usage));
    return kExitUsage;
}

struct CommandLine {
    QStringList positional;
    std::optional<QString> format;
    bool help = false;
};

// Splits a command's arguments; accepts --help/-h everywhere and, when `takesFormat`,
// "--format VALUE" or "--format=VALUE". Returns the offending argument on failure.
std::optional<QString> SplitArguments(const QStringList& args, bool takesFormat, CommandLine& cmd) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            cmd.help = true;
        } else if (takesFormat && arg == QLatin1String("--format")) {
            if (i + 1 >= args.size()) {
                return QStringLiteral("option --format needs a value");
            }
            cmd.format = args[++i];
        } else if (takesFormat && arg.startsWith(QLatin1String("--format="))) {
            cmd.format = arg.mid(9);
        } else if (arg.startsWith(QLatin1Char('-')) && arg.size() > 1) {
            return QStringLiteral("unknown option %1").arg(arg);
        } else {
            cmd.positional.append(arg);
        }
    }
    return std::nullopt;
}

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

int Convert(const QString& in, const QString& out, bool toXml) {
    vekcfg::ArchiveNode root;
    QString why;
    if (!vekcfg::ReadArchiveTree(in, root, &why)) {
        Err(QStringLiteral("vek-cfg: cannot read %1: %2\n").arg(in, why));
        return kExitFailure;
    }
    const QString obstacle = toXml ? vekcfg::XmlObstacle(root) : vekcfg::BinaryObstacle(root);
    if (!obstacle.isEmpty()) {
        Err(QStringLiteral("vek-cfg: %1 cannot be written as %2: %3\n")
                .arg(in, toXml ? QStringLiteral("XML") : QStringLiteral("binary"), obstacle));
        return kExitFailure;
    }
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(out, toXml ? afXml : afBinary);
    vekcfg::WriteTree(*ar, root);
    if (!ar->Close()) {
        Err(QStringLiteral("vek-cfg: cannot write %1: %2\n").arg(out, ar->Fault()));
        return kExitFailure;
    }
    return 0;
}

QString KindName(std::int32_t kind) {
    switch (kind) {
        case pkNet:
            return QStringLiteral("Net");
        case pkCom:
            return QStringLiteral("Com");
        default:
            return QStringLiteral("Lan");
    }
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
    int counts[3] = {0, 0, 0};
    qsizetype ioServers = 0;
    qsizetype variables = 0;
    QString lines;
    for (const auto& prj : cfg.Projects) {
        const std::int32_t kind = prj->ComType == pkNet || prj->ComType == pkCom ? prj->ComType : pkLan;
        ++counts[kind];
        qsizetype prjVars = 0;
        for (const auto& io : prj->IOServers) {
            prjVars += static_cast<qsizetype>(io->Vars.size());
        }
        ioServers += static_cast<qsizetype>(prj->IOServers.size());
        variables += prjVars;
        lines += QStringLiteral("  %1  Name=%2  DispName=%3  IO servers: %4  variables: %5\n")
                     .arg(KindName(kind), prj->Name, prj->DispName)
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
    if (!SaveModbusAddressTable(ModbusAddressTable(cfg, ModbusGeometryFor(cfg.Projects.size())), out, &why)) {
        Err(QStringLiteral("vek-cfg: cannot write %1: %2\n").arg(out, why));
        return kExitFailure;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        return UsageError(QStringLiteral("no command given"), kToolUsage);
    }
    const QString command = args.first();
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        Out(QByteArray(kToolUsage));
        return 0;
    }

    const bool isConvert = command == QLatin1String("convert");
    const bool isModbusMap = command == QLatin1String("modbus-map");
    const char* usage = nullptr;
    qsizetype expected = 1;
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
    } else {
        return UsageError(QStringLiteral("unknown command %1").arg(command), kToolUsage);
    }

    CommandLine cmd;
    if (const std::optional<QString> problem = SplitArguments(args.mid(1), isConvert, cmd)) {
        return UsageError(*problem, usage);
    }
    if (cmd.help) {
        Out(QByteArray(usage));
        return 0;
    }
    if (cmd.positional.size() != expected) {
        return UsageError(QStringLiteral("%1 expects %2 file argument(s)").arg(command).arg(expected), usage);
    }
    if (isModbusMap) {
        return ModbusMap(cmd.positional[0], cmd.positional[1]);
    }
    if (!isConvert) {
        return command == QLatin1String("dump") ? Dump(cmd.positional[0]) : Check(cmd.positional[0]);
    }
    if (!cmd.format) {
        return UsageError(QStringLiteral("convert needs --format xml|bin"), usage);
    }
    if (*cmd.format != QLatin1String("xml") && *cmd.format != QLatin1String("bin")) {
        return UsageError(QStringLiteral("unknown format %1 (xml or bin)").arg(*cmd.format), usage);
    }
    return Convert(cmd.positional[0], cmd.positional[1], *cmd.format == QLatin1String("xml"));
}
