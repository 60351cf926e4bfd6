// Receive throughput of a Net project's network module: a sender thread on loopback, the socket
// read from the main thread's event loop into the ring, and the hand-over to the project's
// OnReceive, against a bare blocking recv loop measured in the same run. The sender keeps at most
// kWindow datagrams in flight, so the socket buffer never overflows and every datagram must arrive.

#include "link/dmNetClient_Net.h"
#include "link/uframeUdpConn.h"

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace {

// An iteration passes only if all 20000 datagrams arrive. Any shortfall stops the benchmark with
// "datagrams lost".
constexpr int kBurst = 20000;  // datagrams per iteration
// The sender pauses once sent minus consumed reaches 512. For example, with 512 sent and 0
// consumed it waits until the receiver reports at least 1.
constexpr int kWindow = 512;   // datagrams in flight at most
// The bare loop uses this as a 30-second receive timeout. The event-loop benchmark uses it as a
// single-shot timer that quits the loop.
constexpr int kDeadlineMs = 30000;

// The bare benchmark fills this map and the ring benchmark and main read it, so a ratio appears
// only when the bare run for the same size came first.
std::map<int, double> g_bareRate;  // datagrams per second by payload size
std::map<int, double> g_ringRate;

// Port 0 lets bind pick a free port. Both address and port are stored in network byte order.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Binds to an ephemeral loopback port and requests a 1 MiB receive buffer.
int BoundSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = Loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

// Reads back the port the kernel chose, converted to host order.
std::uint16_t PortOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// Credit-paced sender: sends count datagrams of size bytes to port, never more than kWindow
// ahead of what the receiver has consumed.
class PacedSender {
  public:
    // Each sender owns its own bound socket and closes it on destruction. Port() is the address
    // the network module opens its transport toward.
    PacedSender() : fd_(BoundSocket()) {}
    ~PacedSender() { ::close(fd_); }
    std::uint16_t Port() const { return PortOf(fd_); }

    // Resets the credit counter and the abort flag, then launches the thread. Join must run before
    // the next Start, because assigning a new thread to a joinable std::thread terminates the
    // program.
    void Start(std::uint16_t port, int size) {
        consumed_.store(0);
        abort_.store(false);
        thread_ = std::thread([this, port, size] {
            const std::vector<char> payload(static_cast<std::size_t>(size), 'x');
            const sockaddr_in to = Loopback(port);
            for (int sent = 0; sent < kBurst && !abort_.load(); ++sent) {
                // The loop re-reads the counter after every wake, because wait can return
                // spuriously. With sent=600 and done=88 the gap is 512, so it waits; at done=89 it
                // sends.
                for (int done = consumed_.load(std::memory_order_acquire);
                     sent - done >= kWindow && !abort_.load();
                     done = consumed_.load(std::memory_order_acquire)) {
                    consumed_.wait(done, std::memory_order_acquire);
                }
                ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
            }
        });
    }
    // Stores the running total rather than an increment. Receivers pass ++received.
    void Consumed(int count) {
        consumed_.store(count, std::memory_order_release);
        consumed_.notify_one();
    }
    // On abort, adding kBurst makes sent minus done negative, which ends any wait. abort_ ends the
    // send loop, so join returns even when the receiver has stopped reading.
    void Join(bool abort) {
        if (abort) {
            abort_.store(true);
            consumed_.fetch_add(kBurst);
            consumed_.notify_all();
        }
        thread_.join();
    }

  private:
    int fd_;
    std::thread thread_;
    std::atomic<int> consumed_{0};
    std::atomic<bool> abort_{false};
};

// Baseline: a blocking recv on the main thread, crediting the sender after each datagram. A recv
// error or timeout ends the iteration as lost.
void BM_BareRecvLoop(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    const int receiver = BoundSocket();
    const timeval timeout{kDeadlineMs / 1000, 0};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    PacedSender sender;
    // Uses the ring's slot size so both paths read the same maximum per datagram.
    std::vector<char> buffer(TUdpReceiveRing::kSlotSize);
    std::int64_t total = 0;
    // The clock spans every iteration, including thread start and join, so the rate is total
    // datagrams over wall seconds.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sender.Start(PortOf(receiver), size);
        int received = 0;
        while (received < kBurst) {
            if (::recv(receiver, buffer.data(), buffer.size(), 0) < 0) {
                break;
            }
            sender.Consumed(++received);
        }
        sender.Join(received < kBurst);
        total += received;
        if (received < kBurst) {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(receiver);
    g_bareRate[size] = static_cast<double>(total) / seconds;
    state.counters["dgram_per_s"] = g_bareRate[size];
}

// A project whose every received datagram only counts: the path ends where the protocol begins.
class CountingProject : public TOpcBaseNetClient {
  public:
    // OnReceive only runs the callback. The other overrides return empty values or do nothing.
    CountingProject(TOpcCfgFile* owner, const TLinkContext& context, std::function<void()> onDatagram)
        : TOpcBaseNetClient(owner, context), onDatagram_(std::move(onDatagram)) {}
    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override { return nullptr; }
    QString ReadSavedPassword(const QString&) override { return QString(); }
    void WriteSavedPassword(const QString&, const QString&) override {}
    void OnIOClientsKnown() override {}
    void OnReceive(const TQmPacket&) override { onDatagram_(); }

  private:
    std::function<void()> onDatagram_;
};

class BenchConfig : public TOpcCfgFile {
  public:
    std::unique_ptr<TOpcNetClientCfg> NewNetPrj() override { return nullptr; }
    std::unique_ptr<TOpcNetClientCfg> NewComPrj() override { return nullptr; }
    std::unique_ptr<TOpcNetClientCfg> NewLanPrj() override { return nullptr; }
};

// Socket, event loop, ring, the network module's hand-over and OnReceive.
void BM_NetModuleToOnReceive(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    PacedSender sender;
    QEventLoop loop;
    int received = 0;
    BenchConfig cfg;
    const TLinkContext context;
    // Runs on the main thread inside loop.exec(). It credits the sender and quits the loop at the
    // 20000th datagram.
    CountingProject project(&cfg, context, [&] {
        sender.Consumed(++received);
        if (received >= kBurst) {
            loop.quit();
        }
    });
    // Opens the transport toward the sender's port. A failure skips the benchmark before any
    // iteration.
    if (!project.OpenTransport(TNetEndpoint{QStringLiteral("127.0.0.1"), 0x7F000001, sender.Port()})) {
        state.SkipWithError("connect failed");
        return;
    }
    // The sender targets the port the module's socket bound, which is known only after the
    // transport opens.
    const std::uint16_t port = static_cast<TdmNet&>(*project.Net).Sock1.BoundPort();
    QTimer deadline;
    deadline.setSingleShot(true);
    // If the deadline fires, the loop returns with received below kBurst and the iteration is
    // reported lost.
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);

    std::int64_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        received = 0;
        sender.Start(port, size);
        deadline.start(kDeadlineMs);
        loop.exec();
        // Stopping the timer keeps a pending timeout from quitting the next iteration's loop
        // early.
        deadline.stop();
        sender.Join(received < kBurst);
        total += received;
        if (received < kBurst) {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_ringRate[size] = static_cast<double>(total) / seconds;
    state.counters["dgram_per_s"] = g_ringRate[size];
    // The ratio counter is added only if the bare run for this payload size recorded a rate.
    if (g_bareRate.count(size) != 0) {
        state.counters["ratio_to_bare"] = g_ringRate[size] / g_bareRate[size];
    }
}

// Both benchmarks run with 64- and 1024-byte payloads. Real time is measured because the work
// spans two threads.
BENCHMARK(BM_BareRecvLoop)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetModuleToOnReceive)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The QCoreApplication must exist before the benchmarks create QEventLoop and QTimer. The summary
// prints only sizes measured by both benchmarks.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [size, ring] : g_ringRate) {
        if (g_bareRate.count(size) != 0) {
            std::printf("payload %d bytes: ring %.0f/s, bare loop %.0f/s, ratio %.2f\n", size, ring,
                        g_bareRate[size], ring / g_bareRate[size]);
        }
    }
    benchmark::Shutdown();
    return 0;
}
