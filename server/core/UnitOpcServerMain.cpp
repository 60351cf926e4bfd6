/*
 * Holds the single server object that the rest of the program reaches through gp_Main, from its
 * command line to its stop. The constructor reads the command line and installs the namespace
 * builder only when the server is to run. Prepare then loads the configuration and option files
 * and fixes per-device limits from the project count. The main loop calls StepProjects and
 * QuietUntilMs under coreLock_. A stop goes BeginStop, then StopMayFinish until it holds, then
 * ReportUnsentWrites; the destructor asks threaded workers to stop before the projects are
 * destroyed.
 */
#include "server/core/UnitOpcServerMain.h"

#include "common/ProtocolSettings.h"
#include "link/ServerLog.h"
#include "platform/Assert.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/ProgramStart.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "server/core/FaceKeys.h"
#include "server/core/MyServer.h"
#include "server/core/UnitComPrjGroup.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/opc/opc_utils.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <algorithm>
#include <limits>

// Set by the constructor, which fails the check if another instance exists, and cleared by the
// destructor.
TVekMain* gp_Main = nullptr;
// MayEndOnItsOwn lets a gateway end only once this reaches 1800.
std::atomic<int> ModbusIdleSeconds{0};

namespace {

// The value of the leading decimal digits of text (with an optional sign); 0 when there are none.
long long LeadingInteger(const QString& text) {
    const QString trimmed = text.trimmed();
    qsizetype end = 0;
    if (end < trimmed.size() && (trimmed[end] == QLatin1Char('-') || trimmed[end] == QLatin1Char('+'))) {
        ++end;
    }
    const qsizetype digitsStart = end;
    // At most 18 digits are taken, so toLongLong cannot overflow. " 8080x" gives 8080, "-5" gives
    // -5, and "abc" gives 0.
    while (end < trimmed.size() && trimmed[end].isDigit() && end - digitsStart < 18) {
        ++end;
    }
    return end > digitsStart ? trimmed.left(end).toLongLong() : 0;
}

bool IsModbusSwitch(const QString& argument) {
    // "-m", "/M" and " -M " all match.
    const QString text = argument.toUpper().trimmed();
    return text == QLatin1String("-M") || text == QLatin1String("/M");
}

// The gateway's port from the arguments after its switch: 502 when none is given or it is out of
// range, 0 (off) for 0 or a word without leading digits.
int ModbusPortOf(const QStringList& rest) {
    if (rest.isEmpty()) {
        return 502;
    }
    // Only the first word after the switch is read: "5020abc" gives 5020, "99999" gives 502, and
    // "0" gives 0.
    const long long port = LeadingInteger(rest.front());
    return (port < 0 || port > 65535) ? 502 : static_cast<int>(port);
}

}  // namespace

TServerCommandLine ParseServerCommandLine(const QStringList& arguments) {
    TServerCommandLine line;
    if (arguments.isEmpty()) {
        return line;
    }
    // Only the first argument picks the mode; later arguments matter only after -K or -M.
    const QString first = arguments.front().toUpper().trimmed();
    if (!first.startsWith(QLatin1Char('-')) && !first.startsWith(QLatin1Char('/'))) {
        return line;
    }
    // The switch name is upper-cased, so "/RegServer" equals "-REGSERVER". An unknown switch
    // leaves every default.
    const QString name = first.mid(1);
    if (name == QLatin1String("REGSERVER")) {
        line.RegisterOnly = true;
    } else if (name == QLatin1String("EMBEDDING")) {
        line.Embedding = true;
    } else if (name == QLatin1String("K")) {
        line.Embedding = true;
        line.KeepRunning = true;
        // "-K -M [PORT]": a gateway that never ends on its own (the service's command line).
        if (arguments.size() > 1 && IsModbusSwitch(arguments[1])) {
            line.ModbusPort = ModbusPortOf(arguments.mid(2));
        }
    } else if (name == QLatin1String("M")) {
        // "-M 1502" turns on the gateway on 1502 without Embedding; "-M" alone gives 502.
        line.ModbusPort = ModbusPortOf(arguments.mid(1));
    }
    return line;
}

TVekMain::TVekMain(const QStringList& arguments, TServerEnvironment environment)
    : hooks_(std::move(environment.Hooks)),
      random_(static_cast<std::uint32_t>(environment.Link.Clock->NowMs())) {
    context_.Link = std::move(environment.Link);
    context_.CoreLock = &coreLock_;
    context_.Settings = &settings_;
    // random_() % 50 gives 0 to 49, so the jitter is 0 to 490 ms in steps of 10: a draw of 37
    // gives 370. The generator is seeded from the clock at construction.
    context_.RetryJitterMs = [this] { return static_cast<int>(random_() % 50) * 10; };
    QM_CHECK(gp_Main == nullptr, "UnitOpcServerMain", "gp_Main == NULL");
    gp_Main = this;
    if (hooks_.RegisterOpc) {
        hooks_.RegisterOpc(QStringLiteral("VEKOPC"), QStringLiteral("VEKOPC"), Clock());
    }
    const TServerCommandLine line = ParseServerCommandLine(arguments);
    settings_.RegisterOnly = line.RegisterOnly;
    settings_.Embedding = line.Embedding;
    settings_.KeepRunning = line.KeepRunning;
    settings_.ModbusPort = line.ModbusPort;
    // For example, "-M 0" sets neither Embedding nor a port, so g_PInitServer stays unset.
    if (ShouldRun()) {
        g_PInitServer = [this](TQmBaseOPCServer& server) { CreateNameSpace(server); };
    }
}

TVekMain::~TVekMain() {
    // Every serial and LAN worker is asked to stop first, so that their waits end together; each
    // project then joins its worker while it is destroyed.
    for (auto& prj : Projects) {
        // Stops are requested for all workers before any project is destroyed, so the joins in
        // Projects.clear() do not wait for each other in turn.
        if (auto* threaded = dynamic_cast<TVekThreadPrjGroup*>(prj.get())) {
            threaded->RequestWorkerStop();
        }
    }
    Projects.clear();
    // The globals are cleared only when they belong to this instance.
    if (gp_Main == this) {
        gp_Main = nullptr;
        g_PInitServer = nullptr;
    }
    // OpcLogFile is set only when ApplyLogSwitch started the log, so OpcLogDone runs only then.
    if (!settings_.OpcLogFile.isEmpty()) {
        OpcLogDone();
    }
}

bool TVekMain::ShouldRun() const {
    return !settings_.RegisterOnly && (settings_.Embedding || settings_.ModbusPort != 0);
}

// Each factory makes the project class for one kind; all of them share context_ and therefore
// coreLock_ and settings_.
std::unique_ptr<TOpcNetClientCfg> TVekMain::NewNetPrj() {
    return std::make_unique<TVekPrjGroup>(this, context_);
}

std::unique_ptr<TOpcNetClientCfg> TVekMain::NewComPrj() {
    return std::make_unique<TVekComPrjGroup>(this, context_);
}

std::unique_ptr<TOpcNetClientCfg> TVekMain::NewLanPrj() {
    return std::make_unique<TVekLanPrjGroup>(this, context_);
}

void TVekMain::Prepare() {
    settings_.ProgramDir = platform::ProgramDir();
    ApplyLogSwitch();
    const QString config = platform::ProgramFile(QStringLiteral("VekOpc.Dat"));
    // A missing configuration file is no error. A failed load is stored in configError_, logged,
    // and startup continues.
    if (QFileInfo::exists(config)) {
        QString why;
        if (!LoadFromFile(*this, config, &why)) {
            configError_ = QStringLiteral("cannot load %1: %2").arg(config, why);
            platform::ServiceLog(platform::LogPriority::Error,
                                 QStringLiteral("VekOpcServer: ") + configError_);
        }
    }
    ReadOptionFile();
    PrepareProjects();
    // The limits follow the project count: 32 projects give 1000 variables x 32 devices, and 33 or
    // more give 100 x 320.
    if (Projects.size() <= 32) {
        settings_.VarsPerDevice = 1000;
        settings_.MaxDevices = 32;
    } else {
        settings_.VarsPerDevice = 100;
        settings_.MaxDevices = 320;
    }
    platform::ReleaseFreedMemory();  // what reading the configuration took and no longer needs
}

void TVekMain::ApplyLogSwitch() {
    platform::Registry reg(platform::RegRoot::CurrentUser);
    // Without the key, logging stays off.
    if (!reg.OpenKeyReadOnly(QStringLiteral("Software\\VEKOPC"))) {
        return;
    }
    if (reg.ReadInteger(QStringLiteral("LogOpcFun")).value_or(0) == 1) {
        // The log must not have been started yet, so this runs once per instance.
        QM_CHECK(settings_.OpcLogFile.isEmpty(), "UnitOpcServerMain", "g_OpcLogList == NULL");
        settings_.OpcLogFile = platform::ProgramFile(QStringLiteral("LogOpcFun.txt"));
        OpcLogStart(settings_.OpcLogFile);
    }
}

void TVekMain::ReadOptionFile() {
    // 500 is set first, so a missing file or one without a delay line leaves 500.
    settings_.MinCycleMs = 500;
    QFile file(platform::ProgramFile(QStringLiteral("DbgComDelay.txt")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return;
    }
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The first line whose key is "delay", in any case, decides: "Delay = 200" gives 200 and
        // "delay=abc" gives 500. Later lines are not read.
        if (eq < 0 || line.left(eq).trimmed().compare(QLatin1String("delay"), Qt::CaseInsensitive) != 0) {
            continue;
        }
        bool ok = false;
        const int delay = line.mid(eq + 1).trimmed().toInt(&ok);
        settings_.MinCycleMs = ok ? delay : 500;
        return;
    }
}

void TVekMain::PrepareProjects() {
    const QString defaultHost = ProtocolSettings::LoginServers().DefaultHost();
    for (auto& base : Projects) {
        auto& prj = static_cast<TVekPrjGroup&>(*base);
        prj.Mode = nmServer;
        prj.UseBackup = true;
        // The default server's address and port are replaced before the backup copies are taken,
        // so the backup matches them.
        if (prj.IsDefaultServer()) {
            prj.Address = defaultHost;
            prj.Port = ProtocolSettings::kBuiltInServerPort;
        }
        prj.AddressBak = prj.Address;
        prj.PortBak = prj.Port;
        for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
            prj.IO(i).BuildVarItems();
        }
    }
    // Keys are assigned after BuildVarItems because AssignFaceKeys reads each IO server's
    // VarItems.
    AssignFaceKeys();
}

void TVekMain::AssignFaceKeys() {
    std::vector<QString> names;
    names.reserve(Projects.size());
    for (const auto& prj : Projects) {
        // Names are collected in project order, and keys[p] below is taken as the key of project
        // p.
        names.push_back(prj->DispName.isEmpty() ? prj->Name : prj->DispName);
    }
    const std::vector<QString> keys = DeviceKeys(names);
    for (std::size_t p = 0; p < Projects.size(); ++p) {
        auto& prj = static_cast<TVekPrjGroup&>(*Projects[p]);
        prj.Key = keys[p];
        for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
            TVekVarList& vars = prj.IO(i).VarItems;
            std::vector<QString> varNames;
            varNames.reserve(vars.size());
            for (const auto& var : vars) {
                varNames.push_back(var->Name);
            }
            QStringList duplicated;
            // Duplicate names are collected only for the first IO server; the others pass nullptr
            // and log no warning.
            const std::vector<QString> varKeys = VariableKeys(varNames, i == 0 ? &duplicated : nullptr);
            for (std::size_t v = 0; v < vars.size(); ++v) {
                vars[v]->Key = varKeys[v];
            }
            for (const QString& name : duplicated) {
                LinkLog(
                    QStringLiteral("NetClient:%1:Warning:more than one variable is named %2; the later ones "
                                   "are reached as %2~<position>")
                        .arg(prj.Key, name),
                    platform::LogPriority::Warning);
            }
        }
    }
}

void TVekMain::StepProjects() {
    std::lock_guard lock(coreLock_);
    // The step time is stored for other threads with relaxed order, and the whole tick runs under
    // coreLock_.
    const std::int64_t now = Clock().NowMs();
    lastStepMs_.store(now, std::memory_order_relaxed);
    for (auto& base : Projects) {
        auto& prj = static_cast<TVekPrjGroup&>(*base);
        if (!prj.Hold.IsHeld(now)) {  // its pause after a refusal
            prj.Tick();
        }
    }
}

std::int64_t TVekMain::QuietUntilMs() {
    std::lock_guard lock(coreLock_);
    const std::int64_t now = Clock().NowMs();
    if (context_.Stopping) {
        // While stopping, the caller is told to step at once.
        return now;
    }
    std::int64_t until = std::numeric_limits<std::int64_t>::max();
    for (auto& base : Projects) {
        const auto& prj = static_cast<const TVekPrjGroup&>(*base);
        // Takes the earliest time over all projects: a hold ending at now+300 and a project quiet
        // until now+100 give now+100. The loop stops early once something is already due.
        until = std::min(until, prj.Hold.IsHeld(now) ? prj.Hold.Until() : prj.QuietUntilMs(now));
        if (until <= now) {
            break;
        }
    }
    return until;
}

void TVekMain::SetWake(std::function<void()> wake) {
    std::lock_guard lock(coreLock_);
    context_.Wake = std::move(wake);
}

void TVekMain::SetWriteSettled(std::function<void(std::uint64_t ticket, TWriteOutcome outcome)> settled) {
    std::lock_guard lock(coreLock_);
    context_.WriteSettled = std::move(settled);
}

bool TVekMain::CancelQueuedWrite(std::uint64_t ticket) {
    for (const auto& base : Projects) {
        const auto& prj = static_cast<const TVekPrjGroup&>(*base);
        for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
            // The search ends at the first IO server that cancels the ticket.
            if (prj.IO(i).CancelQueuedWrite(ticket)) {
                return true;
            }
        }
    }
    return false;
}

void TVekMain::BeginStop() {
    std::lock_guard lock(coreLock_);
    // A second BeginStop keeps the first deadline.
    if (context_.Stopping) {
        return;
    }
    context_.Stopping = true;
    stopDeadline_ = Clock().NowMs() + kStopWriteWaitMs;
}

bool TVekMain::StopMayFinish() {
    std::lock_guard lock(coreLock_);
    // After kStopWriteWaitMs the stop may finish whatever is pending. Before that, only IO servers
    // that are communicating and have pending writes hold it back.
    if (Clock().NowMs() >= stopDeadline_) {
        return true;
    }
    for (const auto& base : Projects) {
        const auto& prj = static_cast<const TVekPrjGroup&>(*base);
        for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
            const TVekIOServer& io = prj.IO(i);
            if (io.IsCommunicating() && io.PendingWrites() > 0) {
                return false;
            }
        }
    }
    return true;
}

void TVekMain::ReportUnsentWrites() {
    std::lock_guard lock(coreLock_);
    for (const auto& base : Projects) {
        const auto& prj = static_cast<const TVekPrjGroup&>(*base);
        std::size_t unsent = 0;
        for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
            unsent += prj.IO(i).PendingWrites();
        }
        if (unsent == 0) {
            continue;
        }
        // A display name that differs from the name is shown as "Name(DispName)".
        const QString name = prj.DispName.isEmpty() || prj.DispName == prj.Name
                                 ? prj.Name
                                 : prj.Name + QStringLiteral("(") + prj.DispName + QStringLiteral(")");
        const QString line =
            QStringLiteral("NetClient:%1:Error:%2 writes not sent before the stop").arg(name).arg(unsent);
        LinkLog(line, platform::LogPriority::Error);
        // The line goes to the service log as well only when stderr is not the journal.
        if (!platform::StderrIsJournal()) {
            platform::ServiceLog(platform::LogPriority::Error, line);
        }
    }
}

void TVekMain::DisconnectAll() {
    std::lock_guard lock(coreLock_);
    // Serial and LAN projects have no UDP link to leave; their work packet belongs to the worker.
    // They are told apart by their class: the configured kind is only a stored field.
    for (auto& prj : Projects) {
        // A threaded project's work packet belongs to its worker, so only UDP projects are
        // disconnected here.
        if (dynamic_cast<TVekThreadPrjGroup*>(prj.get()) == nullptr) {
            static_cast<TVekPrjGroup&>(*prj).Disconnect();
        }
    }
}

bool TVekMain::MayEndOnItsOwn(int clients) const {
    // A gateway ends only after 1800 idle seconds and no clients; KeepRunning, as set by -K, never
    // ends on its own.
    return !settings_.KeepRunning && clients == 0 &&
           (settings_.ModbusPort == 0 || ModbusIdleSeconds.load() >= 1800);
}
