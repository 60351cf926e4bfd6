// The server core against vek-devsim on loopback: 32 Net devices of 1000 variables each, and 320
// Net devices of 100 variables each.
// 1. Full-scan time with the devices' refresh interval at 0 (scans back to back): the time the core
//    takes per device-count device scans (every variable read once), against a bare UDP client that
//    logs in to the same devices and, per scan, sends every device the core's read requests (same IDs
//    per request, same window) and waits until every device has had all its variables read once. Also
//    reported: the time until every IO server's ReadAllCount has grown again, and the process's thread
//    count meanwhile.
// 2. CPU time of the whole process per second while idle-polling at the default refresh interval,
//    after the first scans have settled, against the bare client reading as often.
// 3. Resident size of the process grown by polling 32 x 1000 variables (after a warm-up), and per
//    variable.

#include "BenchDevSim.h"
#include "BenchMedian.h"
#include "common/OpcCfgPlain.h"
#include "link/LinkConstants.h"
#include "link/QmMultiHostDef.h"
#include "link/uframeUdpConn.h"
#include "platform/Folders.h"
#include "platform/ProgramStart.h"
#include "server/core/CoreScheduler.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

namespace {

constexpr int kMaxReadIds = 200;

// Devices, variables per device and the devices' request window of a plant.
struct Geometry {
    int devices;
    int vars;
    int window;
    int Chunks() const { return (vars + kMaxReadIds - 1) / kMaxReadIds; }  // read requests per full scan
};
constexpr Geometry kLarge{32, 1000, 8};
// One read request per scan: a wider window only reads the same variables again meanwhile, and 320
// devices with 8 requests each in flight overflow the simulator's socket.
constexpr Geometry kMany{320, 100, 1};
constexpr Geometry kHuge{1000, 10, 1};
constexpr std::uint32_t kIOClientId = 1;
constexpr int kWaitMs = 60000;
constexpr int kIdleSeconds = 5;
constexpr int kSettleMs = 3000;
constexpr int kWarmUpMs = 3000;
const QString kPassword = QStringLiteral("pw");
const QString kIOName = QStringLiteral("Unit");
const QString kChecksum = QStringLiteral("5EC0DE0123456789ABCDEF0123456789");

// Figures of every run (repetitions) of one geometry, reported as medians.
struct ScanFigures {
    std::vector<double> bareScanMs;
    std::vector<double> coreScanMs;
    std::vector<double> coreRoundMs;
    std::vector<double> threads;
};
ScanFigures g_large;
ScanFigures g_many;
ScanFigures g_huge;
std::vector<double> g_idleCpuMsPerS;
std::vector<double> g_idleScanIntervalMs;  // per device, as the core read at the default interval
std::vector<double> g_idleBareCpuMsPerS;
// Resident growth, threads and descriptors of a core: 32 x 1000 polled, 1000 x 10 at the default
// refresh interval.
struct MemoryFigures {
    std::vector<double> kib;
    std::vector<double> threads;
    std::vector<double> descriptors;
};
MemoryFigures g_polledMemory;
MemoryFigures g_idleMemory;

ScanFigures& FiguresOf(const Geometry& g) {
    return g.devices == kLarge.devices ? g_large : g.devices == kMany.devices ? g_many : g_huge;
}

QString g_home;  // folder of this run's configuration and plant files

QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("2%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

// Type 1 (switch), 2 (integer) and 3 (float) in turn.
int VarType(int id) {
    return id % 3 + 1;
}

QByteArray PlantJson(const Geometry& g, int refreshIntervalMs) {
    QJsonArray vars;
    for (int id = 1; id <= g.vars; ++id) {
        const int type = VarType(id);
        const double value = type == 1 ? id % 2 : type == 2 ? id : id * 0.5;
        vars.append(QJsonObject{
            {"id", id}, {"name", QStringLiteral("V%1").arg(id)}, {"type", type}, {"value", value}});
    }
    QJsonArray devices;
    for (int i = 0; i < g.devices; ++i) {
        devices.append(QJsonObject{
            {"serial", Serial(i)},
            {"passwords", QJsonArray{"", "", kPassword}},
            {"session", QJsonObject{{"window", g.window},
                                    {"packetSize", 1512},
                                    {"maxReadIds", kMaxReadIds},
                                    {"maxWriteValues", 32}}},
            {"checksum", kChecksum},
            {"ioClients",
             QJsonArray{QJsonObject{
                 {"id", static_cast<qint64>(kIOClientId)}, {"name", kIOName}, {"variables", vars}}}},
        });
    }
    QJsonObject servers;
    if (refreshIntervalMs >= 0) {
        servers["refreshIntervalMs"] = refreshIntervalMs;
    }
    return QJsonDocument(QJsonObject{{"servers", servers}, {"devices", devices}})
        .toJson(QJsonDocument::Compact);
}

// vek-devsim on the generated plant; refreshIntervalMs < 0: the default refresh interval.
class DevSim : public TBenchDevSim {
  public:
    DevSim(const Geometry& g, int refreshIntervalMs)
        : TBenchDevSim(g_home + QStringLiteral("/plant-%1-%2.json").arg(g.devices).arg(refreshIntervalMs),
                       PlantJson(g, refreshIntervalMs)) {}
};

// The plant of the full-scan figures of one geometry, shared by the bare exchange and the core; one
// simulator runs at a time.
std::unique_ptr<DevSim> g_fastPlant;
int g_fastPlantDevices = 0;
DevSim& FastPlant(const Geometry& g) {
    if (!g_fastPlant || g_fastPlantDevices != g.devices) {
        g_fastPlant.reset();
        g_fastPlant = std::make_unique<DevSim>(g, 0);
        g_fastPlantDevices = g.devices;
    }
    return *g_fastPlant;
}

TQmPacket Request(std::uint16_t type, std::uint32_t session, std::uint32_t remote, std::uint32_t seq,
                  int dataLen) {
    TQmPacket p;
    p.SetSessionID(session);
    p.SetRemoteID(remote);
    p.SetSeq(seq);
    p.SetType(type);
    p.SetDataLen(static_cast<std::uint16_t>(dataLen));
    SetTotalLength(p);
    return p;
}

void PutText(TQmPacket& p, int offset, const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        p.SetDataU16(offset + 2 * static_cast<int>(i), text[i].unicode());
    }
}

// One socket per device, logged in like a project, reading in the core's request sizes and window.
class BareClient {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kCheckMs = 10;
    static constexpr int kResendMs = 50;

    BareClient(const Geometry& g, std::uint16_t port) : geometry_(g), port_(port) {}
    ~BareClient() {
        for (Device& d : devices_) {
            ::close(d.fd);
        }
    }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    bool Login() {
        for (int i = 0; i < geometry_.devices; ++i) {
            Device& d = devices_.emplace_back();
            d.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port_);
            if (::connect(d.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
                return false;
            }
            TQmPacket login = Request(ptLoginReq, 0, 0, d.seq++, 128);
            PutText(login, 0, Serial(i));
            PutText(login, 64, QStringLiteral("$OPC_1"));
            login.SetDataU16(96, 0xA55A);
            login.SetDataU16(98, 0x0001);
            std::optional<TQmPacket> challenge = Exchange(d, login);
            if (!challenge || challenge->Type() != ptLoginChallenge) {
                return false;
            }
            const auto answer = LinkConstants::LoginAnswer(challenge->Data() + 96, kPassword);
            challenge->SetType(ptLoginAnswer);
            std::copy(answer.begin(), answer.end(), challenge->Data() + 96);
            std::memset(challenge->Data() + 112, 0, 16);
            const std::optional<TQmPacket> ok = Exchange(d, *challenge);
            if (!ok || ok->Type() != ptLoginOK) {
                return false;
            }
            d.session = ok->SessionID();
        }
        return true;
    }

    // Runs until every device has had `scans` x Chunks() more replies, `scans` full scans' worth.
    void Run(std::int64_t scans) {
        std::vector<pollfd> fds;
        for (Device& d : devices_) {
            d.target = d.replies + scans * geometry_.Chunks();
            Fill(d);
            fds.push_back(pollfd{d.fd, POLLIN, 0});
        }
        while (std::any_of(devices_.begin(), devices_.end(),
                           [](const Device& d) { return d.replies < d.target; })) {
            if (::poll(fds.data(), fds.size(), kCheckMs) > 0) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if ((fds[i].revents & POLLIN) != 0) {
                        Receive(devices_[i]);
                    }
                }
            }
            Resend();
        }
    }

    // For `ms`: every intervalMs, one more scan of every device, its requests sent at once within the
    // window, as a device's refresh interval paces the core's reads.
    void RunPaced(double intervalMs, int ms) {
        std::vector<pollfd> fds;
        for (const Device& d : devices_) {
            fds.push_back(pollfd{d.fd, POLLIN, 0});
        }
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(intervalMs));
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        Clock::time_point due = Clock::now();
        while (Clock::now() < end) {
            if (Clock::now() >= due) {
                for (Device& d : devices_) {
                    d.target = std::max(d.target, d.replies) + geometry_.Chunks();
                    Fill(d);
                }
                due += interval;
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            if (::poll(fds.data(), fds.size(),
                       static_cast<int>(std::clamp<std::int64_t>(wait, 0, kCheckMs))) > 0) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if ((fds[i].revents & POLLIN) != 0) {
                        Receive(devices_[i]);
                    }
                }
            }
            Resend();
        }
    }

    // Waits for the replies still on their way, then leaves every session.
    void Logout() {
        const QDeadlineTimer deadline(2000);
        for (Device& d : devices_) {
            while (!d.outstanding.empty() && !deadline.hasExpired()) {
                pollfd p{d.fd, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    Receive(d);
                }
            }
            TQmPacket leave = Request(ptNetNAK, d.session, 0, d.seq++, 0);
            ::send(d.fd, leave.Buf.data(), static_cast<std::size_t>(leave.Length), 0);
        }
    }

    std::int64_t Resent() const { return resent_; }
    void ClearResent() { resent_ = 0; }

  private:
    struct TOutstanding {
        std::uint32_t seq = 0;
        int chunk = 0;
        Clock::time_point sent;
    };
    struct Device {
        int fd = -1;
        std::uint32_t session = 0;
        std::uint32_t seq = 0x10001000u;
        int chunk = 0;
        std::vector<TOutstanding> outstanding;
        std::int64_t replies = 0;
        std::int64_t target = 0;
    };

    std::optional<TQmPacket> Exchange(Device& d, TQmPacket& request) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            ::send(d.fd, request.Buf.data(), static_cast<std::size_t>(request.Length), 0);
            pollfd p{d.fd, POLLIN, 0};
            while (::poll(&p, 1, 2000) > 0) {
                TQmPacket reply;
                reply.Length = static_cast<std::int32_t>(::recv(d.fd, reply.Buf.data(), reply.Buf.size(), 0));
                if (reply.Length >= TQmPacket::kHeaderSize && reply.IsWellFormed() &&
                    reply.Seq() == request.Seq()) {
                    return reply;
                }
            }
        }
        return std::nullopt;
    }

    void SendRead(Device& d, std::uint32_t seq, int chunk) {
        const int first = chunk * kMaxReadIds + 1;
        const int count = std::min(kMaxReadIds, geometry_.vars - first + 1);
        TQmPacket read = Request(ptIORead, d.session, kIOClientId, seq, 2 + 2 * count);
        read.SetDataU16(0, static_cast<std::uint16_t>(count));
        for (int k = 0; k < count; ++k) {
            read.SetDataU16(2 + 2 * k, static_cast<std::uint16_t>(first + k));
        }
        ::send(d.fd, read.Buf.data(), static_cast<std::size_t>(read.Length), 0);
    }

    // Keeps the window full with the requests the current run still needs.
    void Fill(Device& d) {
        while (static_cast<int>(d.outstanding.size()) < geometry_.window &&
               d.replies + static_cast<std::int64_t>(d.outstanding.size()) < d.target) {
            const std::uint32_t seq = d.seq++;
            SendRead(d, seq, d.chunk);
            d.outstanding.push_back(TOutstanding{seq, d.chunk, Clock::now()});
            d.chunk = (d.chunk + 1) % geometry_.Chunks();
        }
    }

    // The simulator's socket buffer overflows now and then when all devices ask at once: a request
    // unanswered for kResendMs is sent again and keeps its window slot meanwhile.
    void Resend() {
        const Clock::time_point now = Clock::now();
        if (now - lastCheck_ < std::chrono::milliseconds(kCheckMs)) {
            return;
        }
        lastCheck_ = now;
        for (Device& d : devices_) {
            for (TOutstanding& o : d.outstanding) {
                if (now - o.sent > std::chrono::milliseconds(kResendMs)) {
                    SendRead(d, o.seq, o.chunk);
                    o.sent = now;
                    ++resent_;
                }
            }
        }
    }

    void Receive(Device& d) {
        TQmPacket reply;
        while (true) {
            const ssize_t n = ::recv(d.fd, reply.Buf.data(), reply.Buf.size(), MSG_DONTWAIT);
            if (n < TQmPacket::kHeaderSize) {
                break;
            }
            reply.Length = static_cast<std::int32_t>(n);
            const auto it = std::find_if(d.outstanding.begin(), d.outstanding.end(),
                                         [&](const TOutstanding& o) { return o.seq == reply.Seq(); });
            if (reply.Type() == ptIOReadACK && it != d.outstanding.end()) {
                d.outstanding.erase(it);
                ++d.replies;
            }
        }
        Fill(d);
    }

    Geometry geometry_;
    std::uint16_t port_;
    std::vector<Device> devices_;
    std::int64_t resent_ = 0;
    Clock::time_point lastCheck_;
};

// Runs the event loop until cond holds; false when the deadline passes first.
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

bool WriteConfig(const Geometry& g, std::uint16_t loginPort) {
    TOpcCfgVarList vars;
    for (int id = 1; id <= g.vars; ++id) {
        const int type = VarType(id);
        vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), type, 0,
                                  type == 1   ? 1
                                  : type == 2 ? 4
                                              : 8,
                                  false});
    }
    TOpcPlainCfgFile cfg;
    for (int i = 0; i < g.devices; ++i) {
        cfg.Projects.push_back(cfg.NewNetPrj());
        TOpcNetClientCfg& prj = *cfg.Projects.back();
        prj.Name = Serial(i);
        prj.Password = kPassword;
        prj.Address = QStringLiteral("127.0.0.1");
        prj.Port = loginPort;
        prj.ClientPri = 2;
        prj.IOServers.push_back(prj.NewIOServer());
        prj.IOServers.back()->Name = kIOName;
        prj.IOServers.back()->StrMD5 = kChecksum;
        prj.IOServers.back()->Vars = vars;
    }
    return SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
}

// The server core on a QCoreApplication event loop, paced by a 20 ms timer, with every device
// communicating.
class Core {
  public:
    explicit Core(const Geometry& g) : devices_(static_cast<std::size_t>(g.devices)), geometry_(g) {}

    // Writes the configuration; the benchmark's work, not the server's.
    bool Configure(std::uint16_t loginPort) const {
        return loginPort != 0 && WriteConfig(geometry_, loginPort);
    }

    bool Start(std::uint16_t loginPort) {
        if (!Configure(loginPort)) {
            return false;
        }
        return StartConfigured();
    }

    bool StartConfigured() {
        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")});
        main_->Prepare();
        if (main_->Projects.size() != devices_) {
            return false;
        }
        scheduler_ = std::make_unique<TCoreScheduler>(*main_);
        scheduler_->Start();
        return RunUntil([this] { return AllExchanging(); }, kWaitMs);
    }
    ~Core() {
        scheduler_.reset();
        if (main_) {
            main_->DisconnectAll();
        }
    }

    TVekIOServer& IO(std::size_t i) const { return static_cast<TVekPrjGroup&>(*main_->Projects[i]).IO(0); }

    bool AllExchanging() const {
        for (std::size_t i = 0; i < devices_; ++i) {
            if (IO(i).IOState != isExchange) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::int64_t> ScanCounts() const {
        std::vector<std::int64_t> counts;
        for (std::size_t i = 0; i < devices_; ++i) {
            counts.push_back(IO(i).ReadAllCount);
        }
        return counts;
    }

    // Runs until every IO server has completed one more full scan than in `from`.
    bool NextScan(const std::vector<std::int64_t>& from) const {
        return RunUntil(
            [&] {
                for (std::size_t i = 0; i < devices_; ++i) {
                    if (IO(i).ReadAllCount <= from[i]) {
                        return false;
                    }
                }
                return true;
            },
            kWaitMs);
    }

    // Datagrams the network module of the project with the fewest has received.
    std::uint64_t FewestReceived() const {
        std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t i = 0; i < devices_; ++i) {
            fewest = std::min(fewest, IO(i).Group().Stats.PacketsReceived);
        }
        return fewest;
    }

    // Polls for at least `ms` and until every receive ring has wrapped once, so that its pages are
    // in memory: a server that runs for long pays for them once.
    void WarmUp(int ms) const {
        const std::uint64_t wrapped = FewestReceived() + TUdpReceiveRing::kSlots;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end || FewestReceived() < wrapped) {
            if (!NextScan(ScanCounts())) {
                return;
            }
        }
    }

    std::int64_t TotalScans() const {
        const std::vector<std::int64_t> counts = ScanCounts();
        return std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
    }

    std::uint64_t Retries() const {
        std::uint64_t retries = 0;
        for (std::size_t i = 0; i < devices_; ++i) {
            retries += IO(i).Stats.Retries + IO(i).Group().Stats.Retries;
        }
        return retries;
    }

  private:
    std::size_t devices_;
    Geometry geometry_;
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TCoreScheduler> scheduler_;
};

// Threads of this process (the server core and the benchmark's own main thread).
int ThreadCount() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:")) {
            return line.mid(8).trimmed().toInt();
        }
    }
    return 0;
}

// Resident size of this process in KiB.
double ResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').front().toDouble();
        }
    }
    return 0;
}

void BM_BareExchange(benchmark::State& state, Geometry g) {
    BareClient client(g, FastPlant(g).LoginPort());
    if (FastPlant(g).LoginPort() == 0 || !client.Login()) {
        state.SkipWithError("vek-devsim or login failed");
        return;
    }
    const auto warmUpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWarmUpMs);
    while (std::chrono::steady_clock::now() < warmUpEnd) {
        client.Run(1);
    }
    client.ClearResent();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t scans = 0;
    for (auto _ : state) {
        client.Run(1);
        ++scans;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    client.Logout();
    const double scanMs =
        std::chrono::duration<double, std::milli>(elapsed).count() / static_cast<double>(scans);
    FiguresOf(g).bareScanMs.push_back(scanMs);
    state.counters["scan_ms"] = scanMs;
    state.counters["resent"] = static_cast<double>(client.Resent());
}

void BM_ServerScan(benchmark::State& state, Geometry g) {
    Core core(g);
    if (!core.Start(FastPlant(g).LoginPort())) {
        state.SkipWithError("the IO servers did not all reach the exchange state");
        return;
    }
    core.WarmUp(kWarmUpMs);
    const std::uint64_t retries = core.Retries();
    const std::int64_t deviceScans = core.TotalScans();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t rounds = 0;
    for (auto _ : state) {
        if (!core.NextScan(core.ScanCounts())) {
            state.SkipWithError("scans stalled");
            return;
        }
        ++rounds;
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The core reads continuously, so a device may complete more than one scan while the slowest
    // completes one. Full-scan time: the time per g.devices device scans (every variable read once,
    // the bare exchange's unit of work); round time: until every device has completed a scan.
    const double scans = static_cast<double>(core.TotalScans() - deviceScans) / g.devices;
    const double scanMs = elapsedMs / scans;
    ScanFigures& figures = FiguresOf(g);
    figures.coreScanMs.push_back(scanMs);
    figures.coreRoundMs.push_back(elapsedMs / static_cast<double>(rounds));
    figures.threads.push_back(ThreadCount());
    state.counters["scan_ms"] = scanMs;
    state.counters["round_ms"] = figures.coreRoundMs.back();
    state.counters["retries"] = static_cast<double>(core.Retries() - retries);
    state.counters["threads"] = figures.threads.back();
    if (!figures.bareScanMs.empty()) {
        state.counters["ratio_to_bare"] = scanMs / Median(figures.bareScanMs);
    }
}

// Open descriptors of this process.
int DescriptorCount() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System).size());
}

// Resident growth from the core's start to the end of the warm-up, in a process where no core ran
// before (each geometry in a run of its own): a fast plant polled (refreshIntervalMs 0), or every
// device logged in at the default refresh interval (-1).
void BM_Memory(benchmark::State& state, Geometry g, int refreshIntervalMs) {
    const DevSim sim(g, refreshIntervalMs);
    MemoryFigures& figures = refreshIntervalMs == 0 ? g_polledMemory : g_idleMemory;
    for (auto _ : state) {
        Core core(g);
        if (!core.Configure(sim.LoginPort())) {
            state.SkipWithError("vek-devsim did not start");
            return;
        }
        platform::ReleaseFreedMemory();  // what writing the configuration took
        const double before = ResidentKiB();
        if (!core.StartConfigured()) {
            state.SkipWithError("the IO servers did not all reach the exchange state");
            return;
        }
        if (refreshIntervalMs == 0) {
            core.WarmUp(kWarmUpMs);
        } else {
            QEventLoop settle;
            QTimer::singleShot(kSettleMs, Qt::PreciseTimer, &settle, &QEventLoop::quit);
            settle.exec();
        }
        figures.kib.push_back(ResidentKiB() - before);
        figures.threads.push_back(ThreadCount());
        figures.descriptors.push_back(DescriptorCount());
        state.counters["resident_kib"] = figures.kib.back();
    }
}

double CpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0) +
           (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0);
}

void BM_IdleCpu(benchmark::State& state) {
    DevSim sim(kLarge, -1);  // default refresh interval
    Core core(kLarge);
    if (!core.Start(sim.LoginPort()) || !core.NextScan(core.ScanCounts())) {
        state.SkipWithError("the IO servers did not all reach the exchange state");
        return;
    }
    // The steady state: after the first scans, whose work comes with the start.
    {
        QEventLoop settle;
        QTimer::singleShot(kSettleMs, Qt::PreciseTimer, &settle, &QEventLoop::quit);
        settle.exec();
    }
    for (auto _ : state) {
        QEventLoop loop;
        QTimer::singleShot(kIdleSeconds * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        const double cpu = CpuMs();
        const std::int64_t scans = core.TotalScans();
        const auto start = std::chrono::steady_clock::now();
        loop.exec();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_idleCpuMsPerS.push_back((CpuMs() - cpu) / seconds);
        g_idleScanIntervalMs.push_back(seconds * 1000 * kLarge.devices /
                                       static_cast<double>(core.TotalScans() - scans));
        state.counters["cpu_ms_per_s"] = g_idleCpuMsPerS.back();
        state.counters["scan_interval_ms"] = g_idleScanIntervalMs.back();
    }
}

// The bare client reading the same variables in the same requests as often as the core did while
// idle-polling: what the exchange itself costs at that pace.
void BM_IdleBare(benchmark::State& state) {
    if (g_idleScanIntervalMs.empty()) {
        state.SkipWithError("needs the core's idle figures");
        return;
    }
    const DevSim sim(kLarge, -1);
    BareClient client(kLarge, sim.LoginPort());
    if (sim.LoginPort() == 0 || !client.Login()) {
        state.SkipWithError("vek-devsim or login failed");
        return;
    }
    const double intervalMs = Median(g_idleScanIntervalMs);
    client.RunPaced(intervalMs, kSettleMs);
    for (auto _ : state) {
        const double cpu = CpuMs();
        const auto start = std::chrono::steady_clock::now();
        client.RunPaced(intervalMs, kIdleSeconds * 1000);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_idleBareCpuMsPerS.push_back((CpuMs() - cpu) / seconds);
        state.counters["cpu_ms_per_s"] = g_idleBareCpuMsPerS.back();
    }
    client.Logout();
}

// First, so that no earlier core's memory is counted; the idle 1000 run in a process of its own.
BENCHMARK_CAPTURE(BM_Memory, 32x1000, kLarge, 0)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Memory, idle1000x10, kHuge, -1)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BareExchange, 32x1000, kLarge)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerScan, 32x1000, kLarge)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BareExchange, 320x100, kMany)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerScan, 320x100, kMany)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_BareExchange, 1000x10, kHuge)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ServerScan, 1000x10, kHuge)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleBare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// goal: the ratio of "every device done once" to the bare exchange.
void PrintScan(const Geometry& g, const ScanFigures& f, double goal) {
    if (f.bareScanMs.empty() || f.coreScanMs.empty()) {
        return;
    }
    const double core = Median(f.coreScanMs);
    const double bare = Median(f.bareScanMs);
    const double round = Median(f.coreRoundMs);
    std::printf(
        "full scan, %d devices x %d variables: core %.2f ms, bare exchange %.2f ms, ratio %.2f"
        " (every device done once: %.2f ms, ratio %.2f, goal <= %.1f, spread %.2f-%.2f; %.0f threads)\n",
        g.devices, g.vars, core, bare, core / bare, round, round / bare, goal,
        *std::min_element(f.coreRoundMs.begin(), f.coreRoundMs.end()) / bare,
        *std::max_element(f.coreRoundMs.begin(), f.coreRoundMs.end()) / bare, Median(f.threads));
}

}  // namespace

int main(int argc, char** argv) {
    // Configuration, registry and runtime folders of this run only; the plant files go there too.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-scan-XXXXXX"));
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        qputenv(name, home.path().toLocal8Bit());
    }
    g_home = home.path();
    platform::RaiseOpenFileLimit();  // the bare client and the core take a descriptor per device each
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_fastPlant.reset();
    PrintScan(kLarge, g_large, 1.3);
    PrintScan(kMany, g_many, 1.5);
    PrintScan(kHuge, g_huge, 1.5);
    if (!g_idleCpuMsPerS.empty()) {
        std::printf(
            "idle polling, %d devices at the default refresh interval: core CPU %.1f ms per second"
            " (goal <= 5), a scan per device every %.0f ms",
            kLarge.devices, Median(g_idleCpuMsPerS), Median(g_idleScanIntervalMs));
        if (!g_idleBareCpuMsPerS.empty()) {
            const double bare = Median(g_idleBareCpuMsPerS);
            std::printf("; bare exchange at that pace %.1f ms per second, ratio %.2f (goal <= 1.1)", bare,
                        Median(g_idleCpuMsPerS) / bare);
        }
        std::printf("\n");
    }
    if (!g_polledMemory.kib.empty()) {
        const double kib = Median(g_polledMemory.kib);
        std::printf(
            "memory, %d devices x %d variables polled: resident growth %.1f MiB, %.0f bytes per variable"
            " (goal <= 400)\n",
            kLarge.devices, kLarge.vars, kib / 1024, kib * 1024 / (kLarge.devices * kLarge.vars));
    }
    if (!g_idleMemory.kib.empty()) {
        const double kib = Median(g_idleMemory.kib);
        std::printf(
            "memory, %d devices x %d variables logged in at the default refresh interval: resident growth "
            "%.1f MiB (goal <= 300), %.1f KiB per device (goal <= 64); %.0f threads, %.0f descriptors\n",
            kHuge.devices, kHuge.vars, kib / 1024, kib / kHuge.devices, Median(g_idleMemory.threads),
            Median(g_idleMemory.descriptors));
    }
    benchmark::Shutdown();
    return 0;
}
