// One poll cycle of a LAN project against vek-devsim on loopback: a device of 1000 variables read in
// bulk. The project's cycle (prepared on the main thread, performed by its worker, reported back
// and applied) against a bare blocking UDP client that sends the same bulk read requests to the
// same device and waits for each reply. Reported: the medians and their ratio.

#include "BenchDevSim.h"
#include "BenchMedian.h"
#include "link/QmMultiHostDef.h"
#include "link/dmNetClient.h"
#include "server/core/UnitComPrjGroup.h"
#include "server/core/UnitOpcServerMain.h"
#include "unit/server/CoreTestSupport.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kVars = 1000;
constexpr int kPacketSize = 1024;
constexpr int kWaitMs = 60000;
constexpr int kWarmUpCycles = 50;
const QString kSerial = QStringLiteral("10000000008");
const QString kChecksum = QStringLiteral("5EC0DE0123456789ABCDEF0123456789");

std::vector<double> g_bareCycleUs;
std::vector<double> g_coreCycleUs;
int g_requestsPerCycle = 0;

// Switch, integer and float variables in turn, with their network types.
int VarType(int id) {
    return id % 3 + 1;
}
int NetType(int id) {
    const int type = VarType(id);
    return type == 1 ? 1 : type == 2 ? 4 : 8;
}

QString g_home;

// The plant: one LAN device of kVars variables.
QByteArray PlantJson() {
    QJsonArray vars;
    for (int id = 0; id < kVars; ++id) {
        const int type = VarType(id);
        vars.append(QJsonObject{{"id", id},
                                {"name", QStringLiteral("V%1").arg(id)},
                                {"type", type},
                                {"netType", NetType(id)},
                                {"value", type == 1   ? id % 2
                                          : type == 2 ? id
                                                      : id * 0.5}});
    }
    const QJsonObject device{
        {"serial", kSerial},
        {"link", "lan"},
        {"passwords", QJsonArray{"", "", "pw"}},
        {"session", QJsonObject{{"packetSize", kPacketSize}}},
        {"checksum", kChecksum},
        {"ioClients", QJsonArray{QJsonObject{{"id", 1}, {"name", "Unit"}, {"variables", vars}}}}};
    return QJsonDocument(QJsonObject{{"devices", QJsonArray{device}}}).toJson();
}

std::unique_ptr<TBenchDevSim> g_sim;
// The LAN device's port; 0 when vek-devsim did not start.
std::uint16_t DevicePort() {
    if (!g_sim) {
        g_sim = std::make_unique<TBenchDevSim>(g_home + QStringLiteral("/plant-lan.json"), PlantJson());
    }
    return g_sim->LanPort(kSerial);
}

// The bulk read requests of one cycle, chunked the way the project chunks them.
std::vector<TQmPacket> CycleRequests() {
    std::vector<TVekReadEntry> entries;
    for (int id = 0; id < kVars; ++id) {
        entries.push_back(TVekReadEntry{nullptr, id, 0.0, false, NetType(id)});
    }
    std::vector<TQmPacket> requests;
    for (std::size_t first = 0; first < entries.size();) {
        const std::size_t end = ReadChunkEnd(entries, first, entries.size(), kPacketSize, entries.size());
        std::vector<std::uint16_t> ids;
        for (std::size_t i = first; i < end; ++i) {
            ids.push_back(static_cast<std::uint16_t>(i));
        }
        TQmPacket& p = requests.emplace_back();
        p.SetType(ptIOReadEx);
        PutIOReadExData(p, PackReadRuns(ids));
        SetTotalLength(p);
        first = end;
    }
    return requests;
}

// A blocking UDP client on the device's port: each request, then its reply.
class BareClient {
  public:
    explicit BareClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const timeval timeout{0, 500000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~BareClient() { ::close(fd_); }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    // One cycle; false when a reply did not come.
    bool Cycle(std::vector<TQmPacket>& requests) {
        for (TQmPacket& request : requests) {
            request.SetSeq(++seq_ & 0xFFFFu);
            ::send(fd_, request.Buf.data(), static_cast<std::size_t>(request.Length), 0);
            const ssize_t n = ::recv(fd_, reply_.Buf.data(), 1500, 0);
            if (n < TQmPacket::kHeaderSize || reply_.Type() != ptIOReadExACK ||
                reply_.Seq() != request.Seq()) {
                return false;
            }
        }
        return connected_;
    }

  private:
    int fd_;
    bool connected_ = false;
    std::uint32_t seq_ = 0;
    TQmPacket reply_;
};

// The LAN project, stepped by hand: each cycle is prepared by a tick and applied by the event loop.
class Core {
  public:
    explicit Core(std::uint16_t port) : prj_(nullptr, own_.Context) {
        own_.Settings.MinCycleMs = 0;
        prj_.Name = QStringLiteral("lan");
        prj_.IpName = QStringLiteral("127.0.0.1:%1").arg(port);
        prj_.DictCheckSum = kChecksum;
        prj_.IOServers.push_back(prj_.NewIOServer());
        auto& io = static_cast<TVekThreadIOServer&>(*prj_.IOServers.back());
        io.Name = QStringLiteral("Unit");
        for (int id = 0; id < kVars; ++id) {
            io.Vars.push_back(
                TOpcCfgVar{id, QStringLiteral("V%1").arg(id), VarType(id), 0, NetType(id), false});
        }
        io.BuildVarItems();
    }

    // Connects and completes the first cycle.
    bool Start() {
        const QDeadlineTimer deadline(kWaitMs);
        while (prj_.ThreadIO().ReadAllCount == 0 && !deadline.hasExpired()) {
            Step();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return prj_.ThreadIO().ReadAllCount > 0 && prj_.ThreadIO().VarItems[kVars - 1]->Valid;
    }

    // One whole cycle: prepared now, performed by the worker, applied here.
    bool Cycle() {
        const std::int64_t done = prj_.ThreadIO().ReadAllCount;
        Step();
        const QDeadlineTimer deadline(kWaitMs);
        while (prj_.ThreadIO().ReadAllCount == done) {
            if (deadline.hasExpired() || prj_.NetState == nsError) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

  private:
    void Step() {
        std::lock_guard lock(own_.Lock);
        prj_.Tick();
    }

    coretest::TOwnServerContext own_;
    TVekLanPrjGroup prj_;
};

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Project cycles and bare cycles alternate, so that both see the same machine state.
void BM_LanCycle(benchmark::State& state) {
    BareClient client(DevicePort());
    std::vector<TQmPacket> requests = CycleRequests();
    g_requestsPerCycle = static_cast<int>(requests.size());
    Core core(DevicePort());
    if (!core.Start()) {
        state.SkipWithError("the LAN project did not complete a cycle");
        return;
    }
    for (int i = 0; i < kWarmUpCycles; ++i) {
        if (!core.Cycle() || !client.Cycle(requests)) {
            state.SkipWithError("warm-up cycles failed");
            return;
        }
    }
    std::vector<double> coreCycles;
    std::vector<double> bareCycles;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (!core.Cycle()) {
            state.SkipWithError("a project cycle failed");
            return;
        }
        coreCycles.push_back(MicrosecondsSince(start));
        start = Clock::now();
        if (!client.Cycle(requests)) {
            state.SkipWithError("a bare reply did not come");
            return;
        }
        bareCycles.push_back(MicrosecondsSince(start));
    }
    g_coreCycleUs.push_back(Median(coreCycles));
    g_bareCycleUs.push_back(Median(bareCycles));
    state.counters["project_us"] = g_coreCycleUs.back();
    state.counters["bare_us"] = g_bareCycleUs.back();
    state.counters["ratio_to_bare"] = g_coreCycleUs.back() / g_bareCycleUs.back();
}

BENCHMARK(BM_LanCycle)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-lan-XXXXXX"));
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        qputenv(name, home.path().toLocal8Bit());
    }
    g_home = home.path();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_sim.reset();
    if (!g_bareCycleUs.empty() && !g_coreCycleUs.empty()) {
        const double core = Median(g_coreCycleUs);
        const double bare = Median(g_bareCycleUs);
        std::printf(
            "LAN cycle, %d variables in %d bulk reads: project %.0f us, bare exchange %.0f us, ratio %.2f\n",
            kVars, g_requestsPerCycle, core, bare, core / bare);
    }
    benchmark::Shutdown();
    return 0;
}
