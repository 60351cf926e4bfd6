// The OPC update cycle against vek-devsim on loopback: 10 000 items in 50 groups at a 50 ms update
// rate, over 32 Net devices, with a sink that counts what it receives. Reported: the CPU share of
// one core that the scan and its callbacks take on the main thread, and the CPU cost per reported
// item against a plain loop, run on the same ticks, that reads the same run-time variables under
// the core lock and fills the same callback arrays.

#include "BenchDevSim.h"
#include "common/OpcCfgPlain.h"
#include "platform/Folders.h"
#include "platform/com/ComObject.h"
#include "server/core/CoreScheduler.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/opc/opc_utils.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kDevices = 32;
// 32 devices of 313 variables give 10 016 variables, enough for the 50 × 200 = 10 000 items the
// groups take.
constexpr int kVars = 313;  // 32 x 313 >= 10 000
constexpr int kGroups = 50;
constexpr int kItemsPerGroup = 200;
constexpr int kRateMs = 50;
constexpr int kWarmUpMs = 2000;
constexpr int kRunMs = 10000;
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("5EC0DE0123456789ABCDEF0123456789");

QString g_home;

QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("3%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

// Cycles the three types over the ids: id 1 gives 2, id 2 gives 3, id 3 gives 1, and so on.
int VarType(int id) {
    return id % 3 + 1;
}

// The simulated plant: each of the 32 devices has one I/O client "Unit" with the same variables,
// session limits and checksum, and the password in the third slot of its list.
QByteArray PlantJson() {
    QJsonArray vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.append(QJsonObject{{"id", id},
                                {"name", QStringLiteral("V%1").arg(id)},
                                {"type", VarType(id)},
                                {"value", VarType(id) == 1 ? id % 2 : id}});  // a switch holds 0 or 1
    }
    QJsonArray devices;
    for (int i = 0; i < kDevices; ++i) {
        devices.append(QJsonObject{
            {"serial", Serial(i)},
            {"passwords", QJsonArray{"", "", kPassword}},
            {"session",
             QJsonObject{{"window", 8}, {"packetSize", 1512}, {"maxReadIds", 200}, {"maxWriteValues", 32}}},
            {"checksum", kChecksum},
            {"ioClients", QJsonArray{QJsonObject{{"id", 1}, {"name", "Unit"}, {"variables", vars}}}},
        });
    }
    return QJsonDocument(QJsonObject{{"servers", QJsonObject{}}, {"devices", devices}})
        .toJson(QJsonDocument::Compact);
}

// Writes one Net project per device, pointed at the simulator's login port, with an I/O server
// "Unit" whose checksum and variables match the plant's. The fifth field of each variable is 1, 4
// or 8 for types 1, 2 and 3.
bool WriteConfig(std::uint16_t loginPort) {
    TOpcCfgVarList vars;
    for (int id = 1; id <= kVars; ++id) {
        const int type = VarType(id);
        vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), type, 0,
                                  type == 1   ? 1
                                  : type == 2 ? 4
                                              : 8,
                                  false});
    }
    TOpcPlainCfgFile cfg;
    for (int i = 0; i < kDevices; ++i) {
        cfg.Projects.push_back(cfg.NewNetPrj());
        TOpcNetClientCfg& prj = *cfg.Projects.back();
        prj.Name = Serial(i);
        prj.DispName = QStringLiteral("D%1").arg(i);
        prj.Password = kPassword;
        prj.Address = QStringLiteral("127.0.0.1");
        prj.Port = loginPort;
        prj.ClientPri = 2;
        prj.IOServers.push_back(prj.NewIOServer());
        prj.IOServers.back()->Name = QStringLiteral("Unit");
        prj.IOServers.back()->StrMD5 = kChecksum;
        prj.IOServers.back()->Vars = vars;
    }
    return SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
}

// Keeps the main thread's event loop running while it waits, so the scheduler and timers on that
// thread go on. Because WaitForMoreEvents blocks until some event arrives, the deadline is only
// checked after an event, so the wait can overrun it.
bool RunUntil(const std::function<bool()>& cond, int ms) {
    const QDeadlineTimer deadline(ms);
    while (!cond()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// CPU time of the calling thread only, so work on other threads or in the simulator process is not
// counted in either figure.
double ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Counts the items of every OnDataChange.
class TCountingSink final : public TComObject<IOPCDataCallback> {
  public:
    // Adds the item count of every call from all 50 groups; this total is the divisor of the
    // scan's cost per reported item.
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
        items += count;
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
    std::uint64_t items = 0;

  protected:
    // Any other interface id gets nullptr.
    IUnknown* GetInterface(REFIID riid) override {
        return riid == IID_IUnknown || riid == IID_IOPCDataCallback ? static_cast<IOPCDataCallback*>(this)
                                                                    : nullptr;
    }
};

// The types of variables 1 (switch), 2 (integer) and 3 (float) in the callback's values.
constexpr VARTYPE kTypes[4] = {VT_R4, VT_BOOL, VT_I4, VT_R4};

// The plain loop: per group, the callback's five arrays, filled from the variables under the core
// lock with one time stamp (each value in its variable's type), then freed.
std::uint64_t PlainLoop(const std::vector<std::vector<TVekVarItem*>>& groups, TCoreLock& core) {
    // The lock is taken and released once per item, so no single hold covers a whole group.
    std::uint64_t items = 0;
    for (const auto& vars : groups) {
        const std::size_t n = vars.size();
        auto* handles = static_cast<OPCHANDLE*>(taskMemAlloc(n, tmDWORD));
        auto* values = static_cast<VARIANT*>(taskMemAlloc(n, tmOleVariant));
        auto* errors = static_cast<HRESULT*>(taskMemAlloc(n, tmHResult));
        auto* qualities = static_cast<WORD*>(taskMemAlloc(n, tmWord));
        auto* times = static_cast<FILETIME*>(taskMemAlloc(n, tmFileTime));
        const FILETIME now = DataTimeToOPCTime(NowAsDate());
        for (std::size_t i = 0; i < n; ++i) {
            const std::lock_guard lock(core);
            const TVekVarItem& var = *vars[i];
            qualities[i] = static_cast<WORD>(Quality(var));
            // The value in the variable's own type, as the callback delivers it.
            VARIANT number = MakeVariantR8(var.Owner->GetValue(var));
            VariantInit(&values[i]);
            VariantChangeType(&values[i], &number, 0, kTypes[var.DataType & 3]);
            handles[i] = static_cast<OPCHANDLE>(i);
            times[i] = now;
        }
        // Keeps the compiler from treating the filled values as dead and dropping the conversions.
        benchmark::DoNotOptimize(values);
        // Clears each VARIANT before its block is freed, so any value that owns memory releases
        // it.
        for (std::size_t i = 0; i < n; ++i) {
            VariantClear(&values[i]);
        }
        for (void* block :
             {static_cast<void*>(handles), static_cast<void*>(values), static_cast<void*>(errors),
              static_cast<void*>(qualities), static_cast<void*>(times)}) {
            CoTaskMemFree(block);
        }
        items += n;
    }
    return items;
}

// Sets up the simulator and the server's projects, then 50 active groups with one shared sink. A
// 50 ms timer runs both the real scan and the plain loop on every tick, and only the ticks inside
// the measured window count.
void BM_OpcUpdateCycle(benchmark::State& state) {
    TBenchDevSim sim(g_home + QStringLiteral("/plant.json"), PlantJson());
    if (sim.LoginPort() == 0 || !WriteConfig(sim.LoginPort())) {
        state.SkipWithError("vek-devsim did not start");
        return;
    }
    TVekMain main(QStringList{QStringLiteral("-K")});
    main.Prepare();
    TCoreScheduler steps(main);  // the projects only: the OPC cycle is timed below
    steps.Start();
    const auto io = [&main](int i) -> TVekIOServer& {
        return static_cast<TVekPrjGroup&>(*main.Projects[i]).IO(0);
    };
    // Waits at most 60 s until every device's first I/O server reports that it is communicating.
    if (!RunUntil(
            [&] {
                for (int i = 0; i < kDevices; ++i) {
                    if (!io(i).IsCommunicating()) {
                        return false;
                    }
                }
                return true;
            },
            60000)) {
        state.SkipWithError("the devices did not all communicate");
        return;
    }

    // The server object's reference is held only through this interface pointer, which is released
    // after the groups.
    IOPCServer* server = nullptr;
    CreateServerObject<TQmBaseOPCServer>(platform::SystemClock())
        ->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(&server));
    // The benchmark holds its own reference to the sink, which it drops only after the groups and
    // their connection points are released.
    auto* sink = new TCountingSink;
    sink->AddRef();
    std::vector<IOPCItemMgt*> groups;
    std::vector<std::vector<TVekVarItem*>> plainGroups;
    std::vector<IConnectionPoint*> points;
    for (int g = 0; g < kGroups; ++g) {
        IOPCItemMgt* group = nullptr;
        OPCHANDLE h = 0;
        // Each group is active at the 50 ms update rate, and its client handle is its index g.
        server->AddGroup(u"", TRUE, kRateMs, static_cast<OPCHANDLE>(g), nullptr, nullptr, 0, &h, nullptr,
                         IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(&group));
        std::vector<std::u16string> ids;
        std::vector<TVekVarItem*> vars;
        for (int k = 0; k < kItemsPerGroup; ++k) {
            // Items are laid out across devices in order. For example, g = 3 and k = 10 give n =
            // 610, which is device 1 and variable index 297, so the item is "D1.V298" and its
            // variable is VarItems[297].
            const int n = g * kItemsPerGroup + k;
            const int device = n / kVars;
            const int var = n % kVars;
            ids.push_back(QStringLiteral("D%1.V%2").arg(device).arg(var + 1).toStdU16String());
            vars.push_back(io(device).VarItems[static_cast<std::size_t>(var)].get());
        }
        std::vector<OPCITEMDEF> defs;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            defs.push_back(
                OPCITEMDEF{nullptr, ids[k].data(), TRUE, static_cast<OPCHANDLE>(k), 0, nullptr, VT_EMPTY, 0});
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        if (group->AddItems(kItemsPerGroup, defs.data(), &results, &errors) != S_OK) {
            state.SkipWithError("items not found");
            return;
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        IConnectionPointContainer* container = nullptr;
        group->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        IConnectionPoint* point = nullptr;
        container->FindConnectionPoint(IID_IOPCDataCallback, &point);
        container->Release();
        DWORD cookie = 0;
        // The sink is advised on every group's connection point. The cookie is not kept, and each
        // point is released at teardown.
        point->Advise(sink, &cookie);
        points.push_back(point);
        groups.push_back(group);
        plainGroups.push_back(std::move(vars));
    }

    double scanNs = 0;
    double plainNs = 0;
    std::uint64_t plainItems = 0;
    bool measuring = false;
    QTimer scan;
    scan.setTimerType(Qt::PreciseTimer);
    // The two take turns at going first, so that neither always finds the variables in the cache
    // the other has just filled.
    bool scanFirst = true;
    // Each tick times the scan and the plain loop back to back on the same thread, so both see the
    // same variable state.
    QObject::connect(&scan, &QTimer::timeout, [&] {
        double spentScan = 0;
        double spentPlain = 0;
        std::uint64_t n = 0;
        const auto timeScan = [&] {
            const double t0 = ThreadCpuNs();
            ScanOPCServers();
            spentScan = ThreadCpuNs() - t0;
        };
        const auto timePlain = [&] {
            const double t0 = ThreadCpuNs();
            n = PlainLoop(plainGroups, main.CoreLock());
            spentPlain = ThreadCpuNs() - t0;
        };
        if (scanFirst) {
            timeScan();
            timePlain();
        } else {
            timePlain();
            timeScan();
        }
        scanFirst = !scanFirst;
        // Ticks during the warm-up run but are discarded, so caches and first-time allocations are
        // not counted.
        if (measuring) {
            scanNs += spentScan;
            plainNs += spentPlain;
            plainItems += n;
        }
    });
    // Fires every 50 ms, the same as the groups' update rate.
    scan.start(50);
    // Runs only once (Iterations(1)): a 2 s warm-up, then a 10 s measured window, each driven by
    // its own event loop.
    for (auto _ : state) {
        QEventLoop loop;
        QTimer::singleShot(kWarmUpMs, &loop, &QEventLoop::quit);
        loop.exec();
        const std::uint64_t itemsBefore = sink->items;
        measuring = true;
        QTimer::singleShot(kRunMs, &loop, &QEventLoop::quit);
        loop.exec();
        measuring = false;
        const double items = static_cast<double>(sink->items - itemsBefore);
        // The scan's CPU as a percentage of the window's wall time. For example, 250 ms of CPU
        // over the 10 000 ms window gives 2.5 %.
        const double share = scanNs / (kRunMs * 1e6) * 100;
        // The scan's cost is divided by the items the sink received. The plain loop's cost is
        // divided by every item it filled: 10 000 per tick, about 2 000 000 over 200 ticks.
        const double perItem = scanNs / items;
        const double plainPerItem = plainNs / static_cast<double>(plainItems);
        state.counters["cpu_share_pct"] = share;
        state.counters["ns_per_item"] = perItem;
        state.counters["plain_ns_per_item"] = plainPerItem;
        state.counters["ratio"] = perItem / plainPerItem;
        std::printf(
            "opc update cycle, %d items in %d groups at %d ms over %d devices: scan and callbacks %.2f %% "
            "of a core (goal < 5), %.0f ns per reported item (%.0f items/s), plain loop %.0f ns per item, "
            "ratio %.2f (goal <= 1.3)\n",
            kGroups * kItemsPerGroup, kGroups, kRateMs, kDevices, share, perItem, items * 1000 / kRunMs,
            plainPerItem, perItem / plainPerItem);
    }
    // The timer is stopped first so that no scan runs while the groups and the server are
    // released.
    scan.stop();
    for (IConnectionPoint* point : points) {
        point->Release();
    }
    for (IOPCItemMgt* group : groups) {
        group->Release();
    }
    server->Release();
    sink->Release();
    // The scheduler is stopped only after the OPC objects are released, and then the projects are
    // disconnected.
    steps.Stop();
    main.DisconnectAll();
}

// Reports wall time in milliseconds for the single iteration; the counters carry the figures that
// matter.
BENCHMARK(BM_OpcUpdateCycle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The environment is pointed at the temporary directory before the application and the
    // benchmark start, so the server objects the benchmark creates use it. g_home gives the
    // benchmark the same path for its plant file.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-opc-XXXXXX"));
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        qputenv(name, home.path().toLocal8Bit());
    }
    g_home = home.path();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
