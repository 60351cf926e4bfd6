// Modbus clients of a real "VekOpcServer -M" process talk to healthy devices while other projects
// are refused at login again and again (their login server is vek-devsim's data server, which
// refuses every login request; each refused project pauses 500 ms and retries after about 5 s).
// The control of each row is the same client against a server with the healthy devices alone.
// Printed, as the median of alternating runs:
// - one client polling one healthy device every 20 ms while 4 projects are refused: the worst and
//   the 99th percentile answer time;
// - one client writing to two healthy devices in turn while 30 projects are refused: the time from
//   the write until a read gives the written value back (the device has acknowledged it), its 90th
//   percentile and worst.

#include "BenchDevSim.h"
#include "BenchMedian.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "unit/server/ModbusTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using modbustest::TClient;

constexpr int kVars = 100;
constexpr int kWaitMs = 60000;
constexpr int kRepetitions = 3;  // alternating, the median of each figure is printed
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

// Reads: one healthy device polled while a few projects are refused.
constexpr int kPollRefused = 4;
constexpr int kPollMs = 20;
constexpr int kPollSeconds = 16;  // three rounds of refusals at least

// Writes: two healthy devices written in turn while many projects are refused.
constexpr int kWriteHealthy = 2;
constexpr int kWriteRefused = 30;
constexpr int kWriteEveryMs = 250;
constexpr int kWriteSeconds = 20;
constexpr int kWriteGiveUpMs = 10000;

QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("5%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

QByteArray PlantJson(int devices) {
    const QJsonObject session{
        {"window", 8}, {"packetSize", 1512}, {"maxReadIds", 200}, {"maxWriteValues", 32}};
    QJsonArray vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.append(
            QJsonObject{{"id", id}, {"name", QStringLiteral("V%1").arg(id)}, {"type", 2}, {"value", id}});
    }
    QJsonArray list;
    for (int i = 0; i < devices; ++i) {
        list.append(modbustest::PlantDevice(Serial(i), kPassword, kChecksum, session, vars));
    }
    return QJsonDocument(QJsonObject{{"servers", QJsonObject{{"bind", "127.0.0.1"}}}, {"devices", list}})
        .toJson(QJsonDocument::Compact);
}

// The healthy devices' projects first; the refused ones log in at the data server.
bool WriteConfig(const QString& home, const TBenchDevSim& sim, int healthy, int refused) {
    TOpcCfgVarList vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), 2, 0, modbustest::NetTypeOf(2), false});
    }
    TOpcPlainCfgFile cfg;
    for (int i = 0; i < healthy + refused; ++i) {
        const int port = i < healthy ? sim.LoginPort() : sim.DataPort();
        modbustest::AddPlantProject(cfg, Serial(i), port, kPassword, kChecksum, &vars);
    }
    return SaveToFile(cfg, home + QStringLiteral("/VekOpc.Dat"));
}

// The first of the two holding registers (0-based) of variable v of project d.
int Register(int projects, int d, int v) {
    const int perProject = projects > 32 ? 100 : 1000;
    return 2 * (d * perProject + v);
}

// Projects of the running server in an error, from "vek-cfg status --json".
int ProjectsInError(const QProcessEnvironment& env) {
    QProcess status;
    status.setProcessEnvironment(env);
    status.start(QStringLiteral(VEK_BIN_DIR "/vek-cfg"),
                 {QStringLiteral("status"), QStringLiteral("--json")});
    if (!status.waitForFinished(kWaitMs)) {
        return -1;
    }
    int inError = 0;
    for (const QJsonValue project :
         QJsonDocument::fromJson(status.readAllStandardOutput())["projects"].toArray()) {
        inError += project["error"].toInt() != 0 ? 1 : 0;
    }
    return inError;
}

// A server process with `healthy` devices that answer and `refused` projects refused at login.
// Once every healthy device answers, measure(client) records its figures in ms; the run counts
// only when it did not fail and the refused projects really were refused.
bool RunServer(int healthy, int refused, const std::function<bool(TClient&, std::vector<double>&)>& measure,
               std::vector<double>& ms) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-refusals-XXXXXX"));
    TBenchDevSim sim(home.path() + QStringLiteral("/plant.json"), PlantJson(healthy + refused));
    if (sim.LoginPort() == 0 || !WriteConfig(home.path(), sim, healthy, refused)) {
        return false;
    }
    const int port = modbustest::FreePort();
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        env.insert(QString::fromLatin1(name), home.path());
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    server.setProcessEnvironment(env);
    server.setStandardErrorFile(QStringLiteral("/tmp/refusal-server-%1-%2.log").arg(healthy).arg(refused));
    server.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-M"), QString::number(port)});
    bool ok = false;
    if (server.waitForStarted(kWaitMs)) {
        auto client = std::make_unique<TClient>(port);
        const QDeadlineTimer ready(kWaitMs);
        const auto allAnswer = [&] {
            for (int d = 0; d < healthy; ++d) {
                if (!client->Read(Register(healthy + refused, d, 0), 2).Ok()) {
                    return false;
                }
            }
            return true;
        };
        while (!ready.hasExpired() && !allAnswer()) {
            QThread::msleep(100);
            if (!client->Connected()) {
                client = std::make_unique<TClient>(port);  // not listening yet
            }
        }
        ok = !ready.hasExpired() && measure(*client, ms) && !ms.empty() && ProjectsInError(env) == refused;
        server.terminate();
        server.waitForFinished(10000);
    }
    return ok;
}

// Polls the first device every kPollMs: each read's answer time.
bool PollReads(TClient& client, std::vector<double>& ms) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(kPollSeconds);
    Clock::time_point next = Clock::now();
    while (Clock::now() < end) {
        const Clock::time_point start = Clock::now();
        if (!client.Read(0, 2).Ok()) {
            return false;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        next += std::chrono::milliseconds(kPollMs);
        std::this_thread::sleep_until(next);
    }
    return true;
}

// Writes a new value to the first variable of each healthy device in turn, every kWriteEveryMs:
// the time until a read gives it back.
bool WriteAndReadBack(int projects, TClient& client, std::vector<double>& ms) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(kWriteSeconds);
    Clock::time_point next = Clock::now();
    for (int round = 0; Clock::now() < end; ++round) {
        const int address = Register(projects, round % kWriteHealthy, 0);
        const auto value = static_cast<std::uint32_t>(100000 + round);
        const std::vector<std::uint16_t> words{static_cast<std::uint16_t>(value),
                                               static_cast<std::uint16_t>(value >> 16)};
        const Clock::time_point start = Clock::now();
        if (!client.Write(address, words).Ok()) {
            return false;
        }
        for (;;) {
            const modbustest::TReply read = client.Read(address, 2);
            if (read.Ok() && read.Words == words) {
                break;
            }
            if (Clock::now() - start > std::chrono::milliseconds(kWriteGiveUpMs)) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        next += std::chrono::milliseconds(kWriteEveryMs);
        std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
    return true;
}

double Percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    return values[values.size() * static_cast<std::size_t>(percent) / 100];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // [0] without refusals, [1] with.
    std::vector<double> readWorst[2];
    std::vector<double> readP99[2];
    std::vector<double> writeWorst[2];
    std::vector<double> writeP90[2];
    for (int rep = 0; rep < kRepetitions; ++rep) {
        for (const int with : {0, 1}) {
            std::vector<double> ms;
            if (!RunServer(1, with * kPollRefused, PollReads, ms)) {
                std::printf(
                    "modbus during refusals: the server or its devices did not come up, a read failed, or "
                    "the projects were not refused as planned\n");
                return 1;
            }
            readWorst[with].push_back(*std::max_element(ms.begin(), ms.end()));
            readP99[with].push_back(Percentile(ms, 99));
        }
        for (const int with : {0, 1}) {
            const int projects = kWriteHealthy + with * kWriteRefused;
            std::vector<double> ms;
            const auto writes = [projects](TClient& client, std::vector<double>& out) {
                return WriteAndReadBack(projects, client, out);
            };
            if (!RunServer(kWriteHealthy, with * kWriteRefused, writes, ms)) {
                std::printf(
                    "healthy devices' write latency: the server or its devices did not come up, a write was "
                    "refused or never read back, or the projects were not refused as planned\n");
                return 1;
            }
            writeWorst[with].push_back(*std::max_element(ms.begin(), ms.end()));
            writeP90[with].push_back(Percentile(ms, 90));
        }
    }
    std::printf(
        "modbus during refusals, one client every %d ms for %d s (median of %d runs): with %d projects "
        "refused at login worst %.1f ms p99 %.1f ms, without worst %.1f ms p99 %.1f ms, worst ratio %.2f "
        "(goal <= 1.5 and worst < 50 ms)\n",
        kPollMs, kPollSeconds, kRepetitions, kPollRefused, Median(readWorst[1]), Median(readP99[1]),
        Median(readWorst[0]), Median(readP99[0]), Median(readWorst[1]) / Median(readWorst[0]));
    std::printf(
        "healthy devices' write latency while %d devices are refused at login, %d devices written in turn "
        "every %d ms for %d s, write to value read back (median of %d runs): with refusals p90 %.1f ms "
        "worst %.1f ms, without p90 %.1f ms worst %.1f ms, p90 ratio %.2f (goal <= 1.2)\n",
        kWriteRefused, kWriteHealthy, kWriteEveryMs, kWriteSeconds, kRepetitions, Median(writeP90[1]),
        Median(writeWorst[1]), Median(writeP90[0]), Median(writeWorst[0]),
        Median(writeP90[1]) / Median(writeP90[0]));
    return 0;
}
