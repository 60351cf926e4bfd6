// A Modbus client of a real "VekOpcServer -M" process polls one healthy device every 20 ms while
// four other projects are refused at login again and again (their login server is vek-devsim's
// data server, which refuses every login request; each refusal holds every project's sends for
// 500 ms and the refused projects retry after about 5 s). The control is the same client against
// a server with the healthy device alone. Printed: the worst and the 99th percentile answer time
// of each run.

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
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using modbustest::TClient;

constexpr int kRefused = 4;
constexpr int kVars = 100;
constexpr int kPollMs = 20;
constexpr int kRunSeconds = 16;  // three rounds of refusals at least
constexpr int kWaitMs = 60000;
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("5%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

QByteArray PlantJson() {
    const QJsonObject session{
        {"window", 8}, {"packetSize", 1512}, {"maxReadIds", 200}, {"maxWriteValues", 32}};
    QJsonArray vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.append(
            QJsonObject{{"id", id}, {"name", QStringLiteral("V%1").arg(id)}, {"type", 2}, {"value", id}});
    }
    QJsonArray devices;
    for (int i = 0; i <= kRefused; ++i) {
        devices.append(modbustest::PlantDevice(Serial(i), kPassword, kChecksum, session, vars));
    }
    return QJsonDocument(QJsonObject{{"servers", QJsonObject{{"bind", "127.0.0.1"}}}, {"devices", devices}})
        .toJson(QJsonDocument::Compact);
}

// The healthy device's project first; the refused ones log in at the data server.
bool WriteConfig(const QString& home, const TBenchDevSim& sim, int refused) {
    TOpcCfgVarList vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), 2, 0, modbustest::NetTypeOf(2), false});
    }
    TOpcPlainCfgFile cfg;
    modbustest::AddPlantProject(cfg, Serial(0), sim.LoginPort(), kPassword, kChecksum, &vars);
    for (int i = 1; i <= refused; ++i) {
        modbustest::AddPlantProject(cfg, Serial(i), sim.DataPort(), kPassword, kChecksum, &vars);
    }
    return SaveToFile(cfg, home + QStringLiteral("/VekOpc.Dat"));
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

struct TAnswerTimes {
    bool ok = false;
    double worstMs = 0;
    double p99Ms = 0;
    int reads = 0;
};

// A server process with `refused` refused projects beside the healthy one; the client's answer
// times once the healthy device answers.
TAnswerTimes Run(int refused) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-refusals-XXXXXX"));
    TBenchDevSim sim(home.path() + QStringLiteral("/plant.json"), PlantJson());
    if (sim.LoginPort() == 0 || !WriteConfig(home.path(), sim, refused)) {
        return {};
    }
    const int port = modbustest::FreePort();
    QProcess server;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        env.insert(QString::fromLatin1(name), home.path());
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    server.setProcessEnvironment(env);
    server.setStandardErrorFile(QStringLiteral("/tmp/refusal-server-%1.log").arg(refused));
    server.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-M"), QString::number(port)});
    TAnswerTimes times;
    if (server.waitForStarted(kWaitMs)) {
        auto client = std::make_unique<TClient>(port);
        const QDeadlineTimer ready(kWaitMs);
        while (!ready.hasExpired() && !client->Read(0, 2).Ok()) {
            QThread::msleep(100);
            if (!client->Connected()) {
                client = std::make_unique<TClient>(port);  // not listening yet
            }
        }
        std::vector<double> ms;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(kRunSeconds);
        Clock::time_point next = Clock::now();
        bool failed = false;
        while (Clock::now() < end && !failed) {
            const Clock::time_point start = Clock::now();
            failed = !client->Read(0, 2).Ok();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            next += std::chrono::milliseconds(kPollMs);
            std::this_thread::sleep_until(next);
        }
        // The refused projects really were refused.
        if (!failed && !ms.empty() && ProjectsInError(env) == refused) {
            std::sort(ms.begin(), ms.end());
            times = {true, ms.back(), ms[ms.size() * 99 / 100], static_cast<int>(ms.size())};
        }
        server.terminate();
        server.waitForFinished(10000);
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    constexpr int kRepetitions = 3;  // alternating, the median of each figure is printed
    std::vector<double> worst[2];
    std::vector<double> p99[2];
    for (int rep = 0; rep < kRepetitions; ++rep) {
        for (const int refused : {0, kRefused}) {
            const TAnswerTimes times = Run(refused);
            if (!times.ok) {
                std::printf(
                    "modbus during refusals: the server or its devices did not come up, a read failed, or "
                    "the projects were not refused as planned\n");
                return 1;
            }
            worst[refused != 0 ? 1 : 0].push_back(times.worstMs);
            p99[refused != 0 ? 1 : 0].push_back(times.p99Ms);
        }
    }
    std::printf(
        "modbus during refusals, one client every %d ms for %d s (median of %d runs): with %d projects "
        "refused at login worst %.1f ms p99 %.1f ms, without worst %.1f ms p99 %.1f ms, worst ratio %.2f "
        "(goal <= 1.5 and worst < 50 ms)\n",
        kPollMs, kRunSeconds, kRepetitions, kRefused, Median(worst[1]), Median(p99[1]), Median(worst[0]),
        Median(p99[0]), Median(worst[1]) / Median(worst[0]));
    return 0;
}
