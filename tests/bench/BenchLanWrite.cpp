// How long a client's write to a LAN device takes to become the device's value, on a real
// "VekOpcServer -M" process polling vek-devsim's LAN device at the default pace (a read cycle every
// 500 ms): a Modbus client writes a variable at moments spread over the pace and reads it back every
// 2 ms until the server shows the written value, which it does once the device has acknowledged the
// write. Printed: the median and the worst time from the write request to that read.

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
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using modbustest::TClient;

constexpr int kVars = 20;
constexpr int kWrites = 60;
constexpr int kPaceMs = 500;  // the server's default shortest cycle
constexpr int kPollMs = 2;
constexpr int kWaitMs = 60000;
constexpr double kGoalMedianMs = 300;
const QString kSerial = QStringLiteral("10000000008");
const QString kChecksum = QStringLiteral("5EC0DE0123456789ABCDEF0123456789");

// One LAN device of kVars integer variables.
QByteArray PlantJson() {
    QJsonArray vars;
    for (int id = 0; id < kVars; ++id) {
        vars.append(QJsonObject{
            {"id", id}, {"name", QStringLiteral("V%1").arg(id)}, {"type", 2}, {"netType", 4}, {"value", id}});
    }
    const QJsonObject device{
        {"serial", kSerial},
        {"link", "lan"},
        {"passwords", QJsonArray{"", "", "pw"}},
        {"checksum", kChecksum},
        {"ioClients", QJsonArray{QJsonObject{{"id", 1}, {"name", "Unit"}, {"variables", vars}}}}};
    return QJsonDocument(QJsonObject{{"devices", QJsonArray{device}}}).toJson(QJsonDocument::Compact);
}

bool WriteConfig(const QString& home, std::uint16_t lanPort) {
    TOpcPlainCfgFile cfg;
    cfg.Projects.push_back(cfg.NewLanPrj());
    TOpcNetClientCfg& prj = *cfg.Projects.back();
    prj.ComType = pkLan;
    prj.Name = QStringLiteral("lan");
    prj.DispName = prj.Name;
    prj.IpName = QStringLiteral("127.0.0.1:%1").arg(lanPort);
    prj.DictCheckSum = kChecksum;
    prj.IOServers.push_back(prj.NewIOServer());
    TOpcIOServerCfg& io = *prj.IOServers.back();
    io.Name = QStringLiteral("Unit");
    for (int id = 0; id < kVars; ++id) {
        io.Vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), 2, 0, 4, false});
    }
    return SaveToFile(cfg, home + QStringLiteral("/VekOpc.Dat"));
}

// The two registers of an integer: low word first.
std::vector<std::uint16_t> Words(std::int32_t value) {
    const auto raw = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint16_t>(raw & 0xFFFFu), static_cast<std::uint16_t>(raw >> 16)};
}

// Milliseconds from each write request to the first read that shows the written value; empty when
// the server or the device did not come up, or a write was not shown within kWaitMs.
std::vector<double> WriteLatencies() {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-lan-write-XXXXXX"));
    TBenchDevSim sim(home.path() + QStringLiteral("/plant.json"), PlantJson());
    if (sim.LanPort(kSerial) == 0 || !WriteConfig(home.path(), sim.LanPort(kSerial))) {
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
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-M"), QString::number(port)});
    std::vector<double> ms;
    if (server.waitForStarted(kWaitMs)) {
        auto client = std::make_unique<TClient>(port);
        const QDeadlineTimer ready(kWaitMs);
        while (!ready.hasExpired() && !client->Read(0, 2).Ok()) {
            QThread::msleep(100);
            if (!client->Connected()) {
                client = std::make_unique<TClient>(port);  // not listening yet
            }
        }
        for (int i = 0; i < kWrites; ++i) {
            // Spread the writes over the pace of the reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 173 % kPaceMs));
            const int address = 2 * (i % kVars);
            const std::vector<std::uint16_t> words = Words(100000 + i);
            const Clock::time_point start = Clock::now();
            if (!client->Write(address, words).Ok()) {
                return {};
            }
            const Clock::time_point deadline = start + std::chrono::milliseconds(kWaitMs);
            bool shown = false;
            while (!shown && Clock::now() < deadline) {
                const modbustest::TReply reply = client->Read(address, 2);
                shown = reply.Ok() && reply.Words == words;
                if (!shown) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                }
            }
            if (!shown) {
                return {};
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        server.terminate();
        server.waitForFinished(10000);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::vector<double> ms = WriteLatencies();
    if (ms.empty()) {
        std::printf(
            "LAN write latency: the server or its device did not come up, or a write was not shown\n");
        return 1;
    }
    std::printf(
        "LAN write latency, %d Modbus writes to vek-devsim's LAN device read every %d ms, until the value "
        "is read back: median %.0f ms, worst %.0f ms (goal: median <= %.0f ms)\n",
        kWrites, kPaceMs, Median(ms), *std::max_element(ms.begin(), ms.end()), kGoalMedianMs);
    return 0;
}
