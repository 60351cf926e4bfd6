// The Modbus TCP gateway of a real "VekOpcServer -M" process that polls 32 simulated devices of
// 1000 variables through vek-devsim, against a bare libmodbus server on a static register table in
// this process (the select loop of libmodbus's multi-client examples), measured in the same run:
// 1. throughput: 8 libmodbus clients, one thread each, reading 100 registers back to back;
// 2. latency: one client reading 100 registers, one request after the other (p50, p99).

#include "BenchDevSim.h"
#include "BenchMedian.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "unit/server/ModbusTestSupport.h"

#include <benchmark/benchmark.h>
#include <modbus.h>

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

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using modbustest::TClient;

constexpr int kDevices = 32;
constexpr int kVars = 1000;
constexpr int kClients = 8;
constexpr int kRegisters = 100;
constexpr int kReadsPerClient = 2000;
constexpr int kLatencyReads = 5000;
constexpr int kWaitMs = 120000;
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

QString g_home;

// Medians over the repetitions, by benchmark name and figure.
std::map<std::string, std::vector<double>> g_figures;

QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("4%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

// Switch, integer and float in turn.
int VarType(int id) {
    // The three kinds repeat every three ids: id 1 gives 2, id 2 gives 3, id 3 gives 1, and id
    // 1000 gives 2.
    return id % 3 + 1;
}

// All 32 devices get the same 1000 variables, with starting values alternating 1, 0, 1 by the
// parity of the id, and every simulated server binds to 127.0.0.1.
QByteArray PlantJson() {
    const QJsonObject session{
        {"window", 8}, {"packetSize", 1512}, {"maxReadIds", 200}, {"maxWriteValues", 32}};
    QJsonArray vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.append(QJsonObject{
            {"id", id}, {"name", QStringLiteral("V%1").arg(id)}, {"type", VarType(id)}, {"value", id % 2}});
    }
    QJsonArray devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.append(modbustest::PlantDevice(Serial(i), kPassword, kChecksum, session, vars));
    }
    return QJsonDocument(QJsonObject{{"servers", QJsonObject{{"bind", "127.0.0.1"}}}, {"devices", devices}})
        .toJson(QJsonDocument::Compact);
}

// Each project's variable list must carry the same ids, names and types as PlantJson, and every
// project logs in at the one login port of the simulator.
bool WriteConfig(int loginPort) {
    TOpcCfgVarList vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), VarType(id), 0,
                                  modbustest::NetTypeOf(VarType(id)), false});
    }
    TOpcPlainCfgFile cfg;
    for (int i = 0; i < kDevices; ++i) {
        modbustest::AddPlantProject(cfg, Serial(i), loginPort, kPassword, kChecksum, &vars);
    }
    return SaveToFile(cfg, g_home + QStringLiteral("/VekOpc.Dat"));
}

// The first 50 variables of project `device`, 1000 variable slots per project.
int DeviceAddress(int device) {
    // Every variable takes two holding registers, so a project spans 2000 registers: device 3
    // starts at 2 * 1000 * 3 = 6000, and the 32 projects end at 64000, inside the 65536-register
    // range.
    return 2 * kVars * device;
}

// The simulated plant and the server process polling it with its gateway on.
class GatewayProcess {
  public:
    // Any early return leaves port_ at 0 and ready_ false with no process started, so PortOf makes
    // the gateway benchmarks skip.
    GatewayProcess() : sim_(g_home + QStringLiteral("/plant.json"), PlantJson()) {
        const int loginPort = sim_.LoginPort();
        if (loginPort == 0 || !WriteConfig(loginPort)) {
            return;
        }
        port_ = modbustest::FreePort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
            env.insert(QString::fromLatin1(name), g_home);
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        server_.setProcessEnvironment(env);
        server_.setStandardErrorFile(QProcess::nullDevice());
        server_.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"),
                      {QStringLiteral("-M"), QString::number(port_)});
        // The process counts as ready only once it has started and every project's first variable
        // can be read through the gateway.
        ready_ = server_.waitForStarted(kWaitMs) && AllDevicesAnswer();
    }
    // The process is terminated only if it is running, and the destructor waits at most 5 s for it
    // to finish.
    ~GatewayProcess() {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            server_.waitForFinished(5000);
        }
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    bool Ready() const { return ready_; }
    int Port() const { return port_; }

  private:
    // Every project's device found: no register of the map answers "busy" any more.
    bool AllDevicesAnswer() const {
        // Each attempt opens a new connection and stops counting as soon as it is disconnected, so
        // that attempt comes up short; attempts repeat every 200 ms until kWaitMs runs out.
        const QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            TClient client(port_);
            int found = 0;
            for (int d = 0; client.Connected() && d < kDevices; ++d) {
                found += client.Read(DeviceAddress(d), 2).Ok() ? 1 : 0;
            }
            if (found == kDevices) {
                return true;
            }
            QThread::msleep(200);
        }
        return false;
    }

    TBenchDevSim sim_;
    QProcess server_;
    int port_ = 0;
    bool ready_ = false;
};

// libmodbus's multi-client server: select over the listener and the connections, modbus_receive and
// modbus_reply on a static table of every holding register.
class BareServer {
  public:
    // Port 0 lets the system pick a free port, which getsockname reads back. Each of the 65536
    // holding registers holds its own index, so register 6000 reads 6000. The thread starts last,
    // after listener_ and port_ are set.
    BareServer() : ctx_(modbus_new_tcp("127.0.0.1", 0)), map_(modbus_mapping_new(0, 0, 65536, 0)) {
        for (int i = 0; i < 65536; ++i) {
            map_->tab_registers[i] = static_cast<std::uint16_t>(i);
        }
        listener_ = modbus_tcp_listen(ctx_.get(), SOMAXCONN);
        sockaddr_in addr{};
        socklen_t size = sizeof(addr);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~BareServer() {
        // Run checks stop_ at least every 50 ms select tick, so join returns soon after. all_ and
        // maxFd_ are read here only after the join, and the listener is closed with the
        // connections.
        stop_ = true;
        thread_.join();
        for (int fd = 0; fd <= maxFd_; ++fd) {
            if (FD_ISSET(fd, &all_)) {
                ::close(fd);
            }
        }
        modbus_mapping_free(map_);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    int Port() const { return port_; }

  private:
    // One libmodbus context serves every connection in turn on this thread alone. maxFd_ only
    // grows, and closed descriptors are simply absent from all_.
    void Run() {
        FD_ZERO(&all_);
        FD_SET(listener_, &all_);
        maxFd_ = listener_;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            // select overwrites its set, so it gets a copy of all_. A timeout or error just starts
            // the next round, which keeps stop_ checked.
            fd_set ready = all_;
            timeval tick{0, 50000};
            if (::select(maxFd_ + 1, &ready, nullptr, nullptr, &tick) <= 0) {
                continue;
            }
            for (int fd = 0; fd <= maxFd_; ++fd) {
                if (!FD_ISSET(fd, &ready)) {
                    continue;
                }
                if (fd == listener_) {
                    const int s = ::accept(listener_, nullptr, nullptr);
                    if (s >= 0) {
                        FD_SET(s, &all_);
                        maxFd_ = std::max(maxFd_, s);
                    }
                    continue;
                }
                // The shared context is pointed at this connection's socket, so both receive and
                // reply use it.
                modbus_set_socket(ctx_.get(), fd);
                const int rc = modbus_receive(ctx_.get(), query);
                // A request is answered from map_, a result of -1 closes and forgets the
                // connection, and any other result leaves it open.
                if (rc > 0) {
                    modbus_reply(ctx_.get(), query, rc, map_);
                } else if (rc == -1) {
                    ::close(fd);
                    FD_CLR(fd, &all_);
                }
            }
        }
    }

    struct TContextFree {
        void operator()(modbus_t* ctx) const { modbus_free(ctx); }
    };
    std::unique_ptr<modbus_t, TContextFree> ctx_;
    modbus_mapping_t* map_;
    int listener_ = -1;
    int port_ = 0;
    fd_set all_{};
    int maxFd_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Both servers are created in main before the benchmarks run and reset after them.
std::unique_ptr<GatewayProcess> g_gateway;
std::unique_ptr<BareServer> g_bare;

// 0 when the gateway is missing or not ready, which makes the caller skip. The bare server is
// always created before the benchmarks run.
int PortOf(bool gateway) {
    return gateway ? (g_gateway && g_gateway->Ready() ? g_gateway->Port() : 0) : g_bare->Port();
}

// kClients threads, each reading kRegisters registers kReadsPerClient times back to back; failed
// reads counted in `failed`.
double ReadsPerSecond(int port, int& failed) {
    // Client c reads device c % kDevices, so the 8 clients read devices 0 to 7. The clock covers
    // thread start and connection setup. For example, 8 * 2000 reads in 2 s give 8000 reads/s,
    // with failed reads counted in the rate too.
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([port, c, &failures] {
            TClient client(port);
            for (int i = 0; i < kReadsPerClient; ++i) {
                if (!client.Read(DeviceAddress(c % kDevices), kRegisters).Ok()) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    failed = failures;
    return kClients * kReadsPerClient / seconds;
}

// Each iteration is one full ReadsPerSecond run, so 5 iterations give 5 rates per name for main's
// median. A failure skips the rest but keeps the rates already recorded.
void BM_Throughput(benchmark::State& state, bool gateway) {
    const int port = PortOf(gateway);
    if (port == 0) {
        state.SkipWithError("the server or its devices did not come up");
        return;
    }
    const char* name = gateway ? "gateway" : "bare";
    for (auto _ : state) {
        int failed = 0;
        const double rate = ReadsPerSecond(port, failed);
        if (failed > 0) {
            state.SkipWithError("reads failed");
            return;
        }
        g_figures[std::string(name) + ".rate"].push_back(rate);
        state.counters["reads_per_s"] = rate;
    }
}

// Every read fetches the first 50 variables of device 0, or registers 0 to 99 of the bare table.
// With 5000 samples, p50 is sample 2500 and p99 is sample 4950 of the sorted list.
void BM_Latency(benchmark::State& state, bool gateway) {
    const int port = PortOf(gateway);
    TClient client(port);
    if (port == 0 || !client.Connected()) {
        state.SkipWithError("no connection");
        return;
    }
    const char* name = gateway ? "gateway" : "bare";
    std::vector<double> us(kLatencyReads);
    for (auto _ : state) {
        for (double& sample : us) {
            const Clock::time_point start = Clock::now();
            if (!client.Read(0, kRegisters).Ok()) {
                state.SkipWithError("a read failed");
                return;
            }
            sample = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
        // Sorting in place is harmless because the next iteration overwrites every sample.
        std::sort(us.begin(), us.end());
        const double p50 = us[us.size() / 2];
        const double p99 = us[us.size() * 99 / 100];
        g_figures[std::string(name) + ".p50"].push_back(p50);
        g_figures[std::string(name) + ".p99"].push_back(p99);
        state.counters["p50_us"] = p50;
        state.counters["p99_us"] = p99;
    }
}

// Fixed iteration counts and real time, since the work runs in other threads and processes. The
// bare runs are registered before the gateway runs of each benchmark.
BENCHMARK_CAPTURE(BM_Throughput, bare, false)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Throughput, gateway, true)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Latency, bare, false)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Latency, gateway, true)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // g_home must be set before either server is built, since GatewayProcess writes the plant and
    // the configuration under it. The directory outlives both resets, so the server process is
    // gone before it is removed.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-modbus-XXXXXX"));
    g_home = home.path();
    QCoreApplication app(argc, argv);
    // Initialize takes out the benchmark library's own flags from argc and argv.
    benchmark::Initialize(&argc, argv);
    g_bare = std::make_unique<BareServer>();
    g_gateway = std::make_unique<GatewayProcess>();
    benchmark::RunSpecifiedBenchmarks();
    g_gateway.reset();
    g_bare.reset();

    // Median gives 0 for no figures, so this line is printed only when both throughput runs
    // recorded rates. For example, 9000 against 10000 reads/s gives a ratio of 0.90, which meets
    // the goal.
    const double gatewayRate = Median(g_figures["gateway.rate"]);
    const double bareRate = Median(g_figures["bare.rate"]);
    if (gatewayRate > 0 && bareRate > 0) {
        std::printf(
            "modbus throughput, %d clients x %d registers: gateway %.0f reads/s, bare libmodbus %.0f "
            "reads/s, ratio %.2f (goal >= 0.9)\n",
            kClients, kRegisters, gatewayRate, bareRate, gatewayRate / bareRate);
    }
    // The p50 figures are recorded with the p99 ones in each iteration, so checking the p99 lists
    // covers both.
    if (!g_figures["gateway.p99"].empty() && !g_figures["bare.p99"].empty()) {
        std::printf(
            "modbus latency, one client x %d registers: gateway p50 %.0f us p99 %.0f us, bare p50 %.0f us "
            "p99 %.0f us, p99 ratio %.2f (goal <= 1.3)\n",
            kRegisters, Median(g_figures["gateway.p50"]), Median(g_figures["gateway.p99"]),
            Median(g_figures["bare.p50"]), Median(g_figures["bare.p99"]),
            Median(g_figures["gateway.p99"]) / Median(g_figures["bare.p99"]));
    }
    benchmark::Shutdown();
    return 0;
}
