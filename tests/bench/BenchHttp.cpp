// The HTTP status listener:
// 1. rendering /metrics for 320 Net projects of 100 variables (the snapshot under the core lock and
//    the Prometheus text), in this process;
// 2. the CPU a 1 Hz scrape of /metrics costs a real "VekOpcServer -M" process that polls 32
//    simulated devices of 1000 variables through vek-devsim: the server's CPU time over equal
//    windows with and without the scrape, alternating.

#include "BenchDevSim.h"
#include "BenchMedian.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "platform/Folders.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/http/HttpViews.h"
#include "server/http/MetricsView.h"
#include "support/HttpClient.h"
#include "unit/server/ModbusTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 320 projects x 100 variables to render and 32 devices x 1000 variables to poll. Each CPU window
// lasts 15 s, and setup may wait up to 2 minutes.
constexpr int kRenderProjects = 320;
constexpr int kRenderVars = 100;
constexpr int kRenderRuns = 50;
constexpr int kPollDevices = 32;
constexpr int kPollVars = 1000;
constexpr int kWindowS = 15;
constexpr int kWaitMs = 120000;
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

QString Serial(int index) {
    // A "4", then the index padded to nine digits, then a trailing "0", and the result normalized:
    // index 7 starts from 40000000070.
    return NormalizeSerial(QStringLiteral("4%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

// Cycles through 1, 2 and 3 by id: id 1 gives 2, id 2 gives 3, id 3 gives 1.
int VarType(int id) {
    return id % 3 + 1;
}

TOpcCfgVarList Vars(int count) {
    TOpcCfgVarList vars;
    for (int id = 1; id <= count; ++id) {
        vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), VarType(id), 0,
                                  modbustest::NetTypeOf(VarType(id)), false});
    }
    return vars;
}

// Every project gets the same variable list, password and checksum and points at loginPort. The
// file goes to VekOpc.Dat in home, the folder that the environment variables name.
bool WriteConfig(const QString& home, int projects, int vars, int loginPort) {
    const TOpcCfgVarList list = Vars(vars);
    TOpcPlainCfgFile cfg;
    for (int i = 0; i < projects; ++i) {
        modbustest::AddPlantProject(cfg, Serial(i), loginPort, kPassword, kChecksum, &list);
        cfg.Projects.back()->DispName = QStringLiteral("D%1").arg(i);
    }
    return SaveToFile(cfg, home + QStringLiteral("/VekOpc.Dat"));
}

// Milliseconds per snapshot and rendering of the metrics of 320 configured projects.
double RenderMs(const QString& home) {
    if (!WriteConfig(home, kRenderProjects, kRenderVars, 1)) {
        return -1;
    }
    // Runs in this process on the configuration just written, since main set the folder variables
    // before any core object was built.
    TVekMain main(QStringList{QStringLiteral("-K")});
    main.Prepare();
    const std::atomic<bool> stopping{false};
    std::vector<double> runs;
    std::size_t bytes = 0;
    for (int i = 0; i < kRenderRuns; ++i) {
        const auto start = Clock::now();
        const std::optional<TMetricsSnapshot> snapshot = SnapshotMetrics(main, stopping);
        const QByteArray text = RenderMetrics(*snapshot);
        // Each sample covers both the snapshot and the text rendering.
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Only the last run's size is printed.
        bytes = static_cast<std::size_t>(text.size());
    }
    std::printf("http /metrics of %d projects: %zu bytes\n", kRenderProjects, bytes);
    return Median(runs);
}

QByteArray PlantJson() {
    // Session limits given to every simulated device.
    const QJsonObject session{
        {"window", 8}, {"packetSize", 1512}, {"maxReadIds", 200}, {"maxWriteValues", 32}};
    QJsonArray vars;
    for (int id = 1; id <= kPollVars; ++id) {
        vars.append(QJsonObject{
            {"id", id}, {"name", QStringLiteral("V%1").arg(id)}, {"type", VarType(id)}, {"value", id % 2}});
    }
    QJsonArray devices;
    for (int i = 0; i < kPollDevices; ++i) {
        devices.append(modbustest::PlantDevice(Serial(i), kPassword, kChecksum, session, vars));
    }
    // The simulated servers bind to loopback only.
    return QJsonDocument(QJsonObject{{"servers", QJsonObject{{"bind", "127.0.0.1"}}}, {"devices", devices}})
        .toJson(QJsonDocument::Compact);
}

// User and system CPU seconds of a process.
double ProcessCpuSeconds(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray stat = file.readAll();
    // Fields are taken after the last ')', since the command name in parentheses may itself hold
    // spaces. Index 0 is then the state field, so 11 and 12 are utime and stime in clock ticks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // A file too short for both fields gives -1, the same as a missing process.
    if (fields.size() < 13) {
        return -1;
    }
    return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool AllConnected(int httpPort) {
    const QByteArray metrics = httptest::Get(httpPort, "/metrics").Body;
    int connected = 0;
    for (const QByteArray& line : metrics.split('\n')) {
        // Counts lines such as vek_project_connected{...} 1; the check passes only when all 32
        // devices report 1.
        connected += line.startsWith("vek_project_connected{") && line.endsWith(" 1") ? 1 : 0;
    }
    return connected == kPollDevices;
}

// The server's CPU in percent of a core while it polls, without and with a 1 Hz scrape (medians of
// alternating windows).
std::pair<double, double> ScrapeCpu(const QString& home) {
    TBenchDevSim sim(home + QStringLiteral("/plant.json"), PlantJson());
    // A login port of 0 means vek-devsim did not start.
    if (sim.LoginPort() == 0 || !WriteConfig(home, kPollDevices, kPollVars, sim.LoginPort())) {
        return {-1, -1};
    }
    const int httpPort = modbustest::FreePort();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child reads the same home as the configuration written above.
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        env.insert(QString::fromLatin1(name), home);
    }
    // Lets the GUI server run without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VEKOPC_HTTP"), QStringLiteral("127.0.0.1:%1").arg(httpPort));
    QProcess server;
    server.setProcessEnvironment(env);
    server.setStandardErrorFile(QProcess::nullDevice());
    // A second free port for the Modbus server that -M starts; it is not used afterwards.
    server.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"),
                 {QStringLiteral("-M"), QString::number(modbustest::FreePort())});
    const QDeadlineTimer deadline(kWaitMs);
    bool ready = server.waitForStarted(kWaitMs);
    // Polls every 200 ms until all devices are connected. On timeout, ready turns false and no
    // window is measured.
    while (ready && !AllConnected(httpPort)) {
        ready = !deadline.hasExpired();
        QThread::msleep(200);
    }
    std::vector<double> quiet;
    std::vector<double> scraped;
    // Two rounds, each a quiet window followed by a scraped window: four windows of 15 s in all.
    for (int round = 0; ready && round < 2; ++round) {
        for (const bool scrape : {false, true}) {
            const double before = ProcessCpuSeconds(server.processId());
            for (int s = 0; s < kWindowS; ++s) {
                // A failed scrape marks the run invalid, but the window still runs to its end.
                if (scrape && httptest::Get(httpPort, "/metrics").Status != 200) {
                    ready = false;
                }
                QThread::msleep(1000);
            }
            // CPU seconds over the window, as a percent of one core: 0.3 s over 15 s gives 2 %.
            const double share = (ProcessCpuSeconds(server.processId()) - before) / kWindowS * 100;
            (scrape ? scraped : quiet).push_back(share);
        }
    }
    server.terminate();
    server.waitForFinished(10000);
    if (!ready) {
        return {-1, -1};
    }
    return {Median(quiet), Median(scraped)};
}

}  // namespace

int main(int argc, char** argv) {
    // The folder variables are set before QCoreApplication and before any core object is built.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-http-XXXXXX"));
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        qputenv(name, home.path().toLocal8Bit());
    }
    QCoreApplication app(argc, argv);
    const double renderMs = RenderMs(home.path());
    std::printf("http /metrics render, %d projects x %d variables: %.2f ms (goal <= 5 ms)\n", kRenderProjects,
                kRenderVars, renderMs);
    const auto [quiet, scraped] = ScrapeCpu(home.path());
    std::printf(
        "http 1 Hz scrape while polling %d x %d: server %.2f %% of a core without, %.2f %% with, scrape %.2f "
        "%% "
        "(goal <= 1 %%)\n",
        kPollDevices, kPollVars, quiet, scraped, scraped - quiet);
    // Fails when the render or the CPU measurement could not be made; the printed goals are not
    // checked.
    return renderMs >= 0 && quiet >= 0 ? 0 : 1;
}
