#include "server/modbus/ModbusTcpServer.h"

#include "platform/Clock.h"
#include "platform/Dispatcher.h"
#include "platform/ServiceManager.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/modbus/uModbusTCPServer_Map.h"

#include <modbus.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Room for bursts of connections that arrive faster than one round of the server thread.
constexpr int kBacklog = SOMAXCONN;
// Bytes read from one connection per round; a round's answers to them are sent before more is read.
constexpr std::size_t kReadChunk = 4096;

struct TModbusContextDeleter {
    void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};

// The stored settings; a value that cannot be used is logged.
TModbusSettings StoredSettings() {
    const TModbusSettingsResult stored = ReadModbusSettings();
    if (!stored.Problem.isEmpty()) {
        platform::ServiceLog(platform::LogPriority::Error,
                             QStringLiteral("VekOpcServer: Modbus: ") + stored.Problem);
    }
    return stored.Settings;
}

}  // namespace

void TModbusCounters::Clear() {
    ReadCount = 0;
    WriteCount = 0;
    ReadErrors = 0;
    WriteErrors = 0;
}

struct TModbusTcpServer::TConnection {
    TConnection(int fd, std::int64_t now) : Fd(fd), LastActive(now) {}
    ~TConnection() { ::close(Fd); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    int Fd;
    std::vector<std::uint8_t> In;   // start of an ADU not yet complete
    std::vector<std::uint8_t> Out;  // answers the socket has not taken yet
    std::size_t OutSent = 0;
    std::vector<TModbusAdu> Round;  // ADUs decoded this round, answered in order
    bool Broken = false;            // close once the round's answers are out
    std::int64_t LastActive;        // clock time when accepted or bytes last arrived
};

TModbusTcpServer::TModbusTcpServer(TVekMain& main) : TModbusTcpServer(main, StoredSettings()) {}

TModbusTcpServer::TModbusTcpServer(TVekMain& main, const TModbusSettings& settings)
    : main_(main), geometry_(ModbusGeometryOf(main)), settings_(settings) {}

TModbusTcpServer::~TModbusTcpServer() {
    Stop();
}

bool TModbusTcpServer::Start(int port, std::string* why) {
    if (IsActive()) {
        return true;
    }
    const std::unique_ptr<modbus_t, TModbusContextDeleter> ctx(modbus_new_tcp(nullptr, port));
    if (!ctx) {
        if (why != nullptr) {
            *why = modbus_strerror(errno);
        }
        return false;
    }
    listener_ = modbus_tcp_listen(ctx.get(), kBacklog);
    if (listener_ < 0) {
        if (why != nullptr) {
            *why = modbus_strerror(errno);
        }
        return false;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        if (why != nullptr) {
            *why = std::strerror(errno);
        }
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
    port_ = ntohs(bound.sin_port);
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    stopping_ = false;
    thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "vek-modbus");
        Run();
    });
    return true;
}

void TModbusTcpServer::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof(one));
    thread_.join();
    connections_.clear();
    SetConnectionCount(0);
    ::close(listener_);
    ::close(wake_);
    listener_ = -1;
    wake_ = -1;
}

void TModbusTcpServer::Run() {
    std::vector<pollfd> fds;
    std::vector<TModbusRequest*> batch;
    while (!stopping_) {
        fds.clear();
        fds.push_back(pollfd{wake_, POLLIN, 0});
        fds.push_back(pollfd{listener_, POLLIN, 0});
        for (const auto& c : connections_) {
            // A connection with answers still to send is not read: a client that does not read
            // holds up only itself.
            fds.push_back(pollfd{c->Fd, static_cast<short>(c->Out.empty() ? POLLIN : POLLOUT), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0 || stopping_) {
            break;
        }
        // Sockets of this round first; connections accepted now are polled next round.
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            TConnection& c = *connections_[i];
            const short revents = fds[i + 2].revents;
            if (revents == 0) {
                continue;
            }
            if (!c.Out.empty()) {
                c.Broken = !Flush(c);
            } else if (!Receive(c)) {
                c.Broken = true;
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            Accept();
        }

        batch.clear();
        for (const auto& c : connections_) {
            for (TModbusAdu& adu : c->Round) {
                if (adu.Action == TModbusAction::Execute) {
                    adu.Request.Registers = adu.Words.data();
                    batch.push_back(&adu.Request);
                }
            }
        }
        if (!batch.empty() && !Execute(batch)) {
            break;
        }
        for (auto& c : connections_) {
            Answer(*c);
        }
        std::erase_if(connections_, [](const std::unique_ptr<TConnection>& c) { return c->Broken; });
        SetConnectionCount(connections_.size());
    }
}

void TModbusTcpServer::Accept() {
    while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN: none left; other errors concern only that connection
        }
        const auto open = std::count_if(connections_.begin(), connections_.end(),
                                        [](const std::unique_ptr<TConnection>& c) { return !c->Broken; });
        if (static_cast<std::size_t>(open) >= kMaxConnections && !EvictQuietest()) {
            ::close(fd);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Half-open connections of clients that vanished are found and closed.
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof(kKeepAliveIdleS));
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof(kKeepAliveIntervalS));
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(kKeepAliveProbes));
        connections_.push_back(std::make_unique<TConnection>(fd, main_.Clock().NowMs()));
        SetConnectionCount(connections_.size());
    }
}

bool TModbusTcpServer::EvictQuietest() {
    // Its answers of this round still go out before it is closed with the broken ones.
    TConnection* quietest = nullptr;
    for (const auto& c : connections_) {
        if (!c->Broken && (quietest == nullptr || c->LastActive < quietest->LastActive)) {
            quietest = c.get();
        }
    }
    if (quietest == nullptr) {
        return false;
    }
    quietest->Broken = true;
    return true;
}

bool TModbusTcpServer::Receive(TConnection& c) {
    std::array<std::uint8_t, kReadChunk> chunk;
    const ssize_t n = ::recv(c.Fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    c.LastActive = main_.Clock().NowMs();
    c.In.insert(c.In.end(), chunk.begin(), chunk.begin() + n);
    const std::size_t decoded = c.Round.size();
    const std::ptrdiff_t used = DecodeModbusStream(c.In, geometry_, c.Round);
    for (std::size_t i = decoded; i < c.Round.size(); ++i) {
        Count(c.Round[i].IsRead, c.Round[i].Counted, c.Round[i].Error);
    }
    if (used < 0) {
        return false;
    }
    c.In.erase(c.In.begin(), c.In.begin() + used);
    return true;
}

void TModbusTcpServer::Count(bool isRead, bool request, bool error) {
    if (request) {
        ++(isRead ? Counters.ReadCount : Counters.WriteCount);
        ModbusIdleSeconds = 0;
    }
    if (error) {
        ++(isRead ? Counters.ReadErrors : Counters.WriteErrors);
    }
}

bool TModbusTcpServer::Execute(const std::vector<TModbusRequest*>& batch) {
    // A Stop() from a thread that holds the lock (the main thread, in the middle of a step) does
    // not wait for this thread.
    const std::unique_lock core = LockCoreUnlessStopping(main_.CoreLock(), stopping_);
    if (!core.owns_lock()) {
        return false;
    }
    for (TModbusRequest* request : batch) {
        try {
            ExecuteModbusRequest(main_, *request, settings_.InvalidValue);
        } catch (...) {
            // Only this request fails: the others of the round, of this connection or another,
            // are run and answered as usual. The failure is reported on the main thread like one
            // of its own.
            platform::dispatcher::post(
                [failure = std::current_exception()] { std::rethrow_exception(failure); });
            request->Exception = kModbusDeviceFailure;
        }
    }
    return true;
}

TModbusMetrics& ModbusMetrics() {
    static TModbusMetrics metrics;
    return metrics;
}

void TModbusTcpServer::SetConnectionCount(std::size_t count) {
    const std::size_t before = connectionCount_.exchange(count);
    ModbusMetrics().Connections.fetch_add(static_cast<std::int64_t>(count) -
                                          static_cast<std::int64_t>(before));
}

void TModbusTcpServer::Answer(TConnection& c) {
    for (TModbusAdu& adu : c.Round) {
        if (adu.Action == TModbusAction::Execute && adu.Request.Exception != 0) {
            adu.Exception = adu.Request.Exception;
            Count(adu.IsRead, false, true);
        }
        ModbusMetrics().CountAnswer(adu.Function, adu.Exception != 0);
        AppendModbusAnswer(c.Out, adu);
    }
    c.Round.clear();
    if (!c.Out.empty() && !Flush(c)) {
        c.Broken = true;
    }
}

bool TModbusTcpServer::Flush(TConnection& c) {
    while (c.OutSent < c.Out.size()) {
        const ssize_t n = ::send(c.Fd, c.Out.data() + c.OutSent, c.Out.size() - c.OutSent, MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        c.OutSent += static_cast<std::size_t>(n);
    }
    c.Out.clear();
    c.OutSent = 0;
    return true;
}
