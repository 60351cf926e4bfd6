#include "link/uframeUdpConn.h"

#include "link/ServerLog.h"
#include "platform/Assert.h"
#include "platform/ProgramStart.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr int kSocketBufferBytes = 1 << 20;
constexpr int kReadBatch = 64;    // datagrams per recvmmsg call
constexpr int kDrainLimit = 256;  // datagrams read from one socket before the next one is served
// A full ring's socket is read again once the ring is down to this many: resuming at the first free
// slot would stop and start reading the socket for every datagram.
constexpr int kResumePending = TUdpReceiveRing::kMaxPending / 2;
constexpr std::uint16_t kDefaultRemotePort = 7250;
constexpr int kClientReceiveTimeoutUs = 500'000;

// Slot field offsets.
constexpr std::size_t kAddressOffset = 0;
constexpr std::size_t kAddressLengthOffset = 16;
constexpr std::size_t kLengthOffset = 20;
constexpr std::size_t kDataOffset = 24;

static_assert(sizeof(sockaddr_in) == 16, "a slot holds a 16-byte IPv4 socket address");
static_assert(kDataOffset + TUdpReceiveRing::kMaxDatagram == TUdpReceiveRing::kSlotSize);

int NewUdpSocket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

}  // namespace

bool ResolveIPv4(const QString& host, sockaddr_in& address) {
    const QByteArray name = host.toLocal8Bit();
    if (name.isEmpty() || name.contains('\0')) {
        return false;
    }
    sockaddr_in result{};
    result.sin_family = AF_INET;
    if (::inet_pton(AF_INET, name.constData(), &result.sin_addr) == 1) {
        address = result;
        return true;
    }
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, nullptr, &list) != 0) {
        return false;
    }
    bool found = false;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr && entry->ai_addrlen >= sizeof(result)) {
            std::memcpy(&result, entry->ai_addr, sizeof(result));
            found = true;
            break;
        }
    }
    ::freeaddrinfo(list);
    if (found) {
        address = result;
    }
    return found;
}

// ---- TUdpReceiver ----

// The receive side of the process: epoll over every started endpoint's socket, watched by the main
// thread's event loop through a socket notifier on the epoll descriptor, so datagrams are read
// where they are handled and no thread stands between. Main thread only. Keys are never reused: an
// event in hand whose endpoint was taken back finds no endpoint.
class TUdpReceiver {
  public:
    static TUdpReceiver& Instance() {
        static TUdpReceiver receiver;
        return receiver;
    }

    ~TUdpReceiver() { ::close(epollFd_); }

    std::uint64_t Register(TUdpReceiveRing& worker) {
        const std::uint64_t key = nextKey_++;
        workers_.emplace(key, &worker);
        Watch(worker.owner_.Socket(), key);
        EnsureNotifier();
        return key;
    }

    void Unregister(std::uint64_t key, int socket) {
        workers_.erase(key);
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, socket, nullptr);  // ENOENT while paused
    }

    // A full ring that has been read down: its socket is read again.
    void Resume(TUdpReceiveRing& worker) const { Watch(worker.owner_.Socket(), worker.key_); }

  private:
    static constexpr int kEvents = 64;

    TUdpReceiver() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {}

    void Watch(int socket, std::uint64_t key) const {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, socket, &event);
    }

    // The notifier belongs to the application, which may be replaced (tests): a new one gets its own.
    void EnsureNotifier() {
        QCoreApplication* app = QCoreApplication::instance();
        if (notifier_ || !QM_CHECK(app != nullptr, "uframeUdpConn", "QCoreApplication::instance()")) {
            return;
        }
        notifier_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, app);
        QObject::connect(notifier_, &QSocketNotifier::activated, app, [this] { ServeReady(); });
    }

    void ServeReady() {
        std::array<epoll_event, kEvents> events{};
        const int count = ::epoll_wait(epollFd_, events.data(), kEvents, 0);
        for (int i = 0; i < count; ++i) {
            // epoll_event is packed on this platform: its key is copied out, never bound by reference.
            const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
            const auto found = workers_.find(key);
            if (found == workers_.end()) {
                continue;  // taken back while this batch was served
            }
            TUdpReceiveRing& worker = *found->second;
            if (worker.Receive()) {
                Pause(worker);
            }
        }
    }

    // The socket leaves the interest set until its ring has room: a socket left in it with no room
    // would keep the event loop spinning.
    void Pause(TUdpReceiveRing& worker) const {
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, worker.owner_.Socket(), nullptr);
        worker.paused_ = true;
    }

    std::unordered_map<std::uint64_t, TUdpReceiveRing*> workers_;
    std::uint64_t nextKey_ = 1;
    const int epollFd_;
    QPointer<QSocketNotifier> notifier_;
};

// ---- TUdpReceiveRing ----

namespace {

// The chunks of every endpoint's ring: spares are kept up to kMaxSpares (a few endpoints' bursts)
// so that a busy endpoint does not allocate for every kChunkSlots datagrams. Main thread only.
class TChunkPool {
  public:
    static constexpr std::size_t kMaxSpares = 64;  // 1.5 MiB

    static TChunkPool& Instance() {
        static TChunkPool pool;
        return pool;
    }
    std::unique_ptr<TUdpReceiveRing::TChunk> Take() {
        ++inUse_;
        if (spares_.empty()) {
            return std::make_unique_for_overwrite<TUdpReceiveRing::TChunk>();
        }
        std::unique_ptr<TUdpReceiveRing::TChunk> chunk = std::move(spares_.back());
        spares_.pop_back();
        return chunk;
    }
    void Give(std::unique_ptr<TUdpReceiveRing::TChunk> chunk) {
        --inUse_;
        if (spares_.size() < kMaxSpares) {
            spares_.push_back(std::move(chunk));
        }
    }
    std::size_t InUse() const { return inUse_; }
    std::size_t Spares() const { return spares_.size(); }

  private:
    std::vector<std::unique_ptr<TUdpReceiveRing::TChunk>> spares_;
    std::size_t inUse_ = 0;
};

}  // namespace

std::size_t TUdpReceiveRing::ChunksInUse() {
    return TChunkPool::Instance().InUse();
}

std::size_t TUdpReceiveRing::SpareChunks() {
    return TChunkPool::Instance().Spares();
}

TUdpReceiveRing::TUdpReceiveRing(TfraUdpConn& owner) : owner_(owner) {}

TUdpReceiveRing::~TUdpReceiveRing() {
    Stop();
    for (std::unique_ptr<TChunk>& chunk : chunks_) {
        if (chunk) {
            TChunkPool::Instance().Give(std::move(chunk));
        }
    }
}

void TUdpReceiveRing::ReleaseUnused(std::int32_t end) {
    if ((end - writeIndex_ + kSlots) % kSlots == 0) {
        return;  // every slot of the batch was taken
    }
    const std::int32_t writeChunk = writeIndex_ / kChunkSlots;
    const std::int32_t readChunk = readIndex_ / kChunkSlots;
    const std::int32_t lastChunk = ((end - 1 + kSlots) % kSlots) / kChunkSlots;
    constexpr std::int32_t kChunks = kSlots / kChunkSlots;
    for (std::int32_t chunk = writeChunk; chunk != lastChunk;) {
        chunk = (chunk + 1) % kChunks;
        std::unique_ptr<TChunk>& held = chunks_[static_cast<std::size_t>(chunk)];
        if (held && !(chunk == readChunk && PendingCount() > 0)) {
            TChunkPool::Instance().Give(std::move(held));
        }
    }
}

std::uint8_t* TUdpReceiveRing::Slot(std::int32_t index) {
    std::unique_ptr<TChunk>& chunk = chunks_[static_cast<std::size_t>(index / kChunkSlots)];
    if (!chunk) {
        chunk = TChunkPool::Instance().Take();
    }
    return chunk->data() + static_cast<std::size_t>(index % kChunkSlots) * kSlotSize;
}

void TUdpReceiveRing::ReleaseReadChunk(std::int32_t readSlot) {
    // Once the last slot of a chunk is read, the chunk holds nothing pending, unless the write index
    // has come round into it again.
    const std::int32_t chunk = readSlot / kChunkSlots;
    if (readSlot % kChunkSlots != kChunkSlots - 1 || writeIndex_ / kChunkSlots == chunk) {
        return;
    }
    std::unique_ptr<TChunk>& held = chunks_[static_cast<std::size_t>(chunk)];
    if (held) {
        TChunkPool::Instance().Give(std::move(held));
    }
}

void TUdpReceiveRing::Start() {
    if (key_ == 0) {
        key_ = TUdpReceiver::Instance().Register(*this);
    }
}

void TUdpReceiveRing::Stop() {
    if (key_ != 0) {
        TUdpReceiver::Instance().Unregister(key_, owner_.Socket());
        key_ = 0;
    }
}

int TUdpReceiveRing::PendingCount() const {
    return (writeIndex_ - readIndex_ + kSlots) % kSlots;
}

int TUdpReceiveRing::ReadPacket(std::uint8_t* buffer, int capacity) {
    const std::int32_t read = readIndex_;
    if (read == writeIndex_) {
        return 0;
    }
    const std::uint8_t* slot = Slot(read);
    std::int32_t length = 0;
    std::memcpy(&length, slot + kLengthOffset, sizeof(length));
    length = std::min(length, std::max(capacity, 0));
    if (length > 0) {
        std::memcpy(buffer, slot + kDataOffset, static_cast<std::size_t>(length));
    }
    readIndex_ = (read + 1) % kSlots;
    ReleaseReadChunk(read);
    if (paused_ && PendingCount() <= kResumePending) {
        paused_ = false;
        TUdpReceiver::Instance().Resume(*this);
    }
    return length;
}

void TUdpReceiveRing::Fail(int code) {
    lastError_ = code;
    LinkLog(QStringLiteral("[WSA Error]recvfrom:") + QString::number(code), platform::LogPriority::Error);
}

bool TUdpReceiveRing::Receive() {
    std::array<mmsghdr, kReadBatch> messages;  // the headers in use are set up per call
    std::array<iovec, kReadBatch> buffers;
    bool appended = false;
    int read = 0;
    while (read < kDrainLimit) {
        const int room = kMaxPending - PendingCount();
        if (room <= 0) {
            break;
        }
        const int batch = std::min({room, kReadBatch, kDrainLimit - read});
        const std::int32_t first = writeIndex_;
        for (int k = 0; k < batch; ++k) {
            std::uint8_t* slot = Slot((first + k) % kSlots);
            buffers[static_cast<std::size_t>(k)] = iovec{slot + kDataOffset, kMaxDatagram};
            msghdr& header = messages[static_cast<std::size_t>(k)].msg_hdr;
            header = msghdr{};
            header.msg_name = slot + kAddressOffset;
            header.msg_namelen = sizeof(sockaddr_in);
            header.msg_iov = &buffers[static_cast<std::size_t>(k)];
            header.msg_iovlen = 1;
        }
        // MSG_TRUNC makes each length the datagram's real one, so an oversized one is recognised.
        const int count = ::recvmmsg(owner_.Socket(), messages.data(), static_cast<unsigned>(batch),
                                     MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                idle_ = true;
            } else if (errno != EINTR) {
                Fail(errno);
            }
            ReleaseUnused((first + batch) % kSlots);
            break;
        }
        // Datagrams that are skipped leave a gap: the following ones move down into it.
        std::int32_t write = first;
        for (int k = 0; k < count; ++k) {
            const mmsghdr& message = messages[static_cast<std::size_t>(k)];
            const bool blockingRead = k == 0 && idle_;
            const bool tooLong = (message.msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
                                 message.msg_len > static_cast<unsigned>(kMaxDatagram);
            if (tooLong) {
                if (blockingRead) {
                    Fail(EMSGSIZE);
                }
                continue;
            }
            if (message.msg_len == 0 && !blockingRead) {
                continue;
            }
            std::uint8_t* slot = Slot(write);
            const std::uint8_t* from = Slot((first + k) % kSlots);
            if (slot != from) {
                std::memcpy(slot, from, kDataOffset + message.msg_len);
            }
            const std::int32_t addressLength = static_cast<std::int32_t>(message.msg_hdr.msg_namelen);
            const std::int32_t length = static_cast<std::int32_t>(message.msg_len);
            std::memcpy(slot + kAddressLengthOffset, &addressLength, sizeof(addressLength));
            std::memcpy(slot + kLengthOffset, &length, sizeof(length));
            write = (write + 1) % kSlots;
        }
        idle_ = count < batch;  // the socket had no more
        read += count;
        if (write != first) {
            writeIndex_ = write;
            appended = true;
        }
        ReleaseUnused((first + batch) % kSlots);
        if (idle_) {
            break;
        }
    }
    const bool full = PendingCount() >= kMaxPending;
    if (appended || full) {
        owner_.Notify();
    }
    return full;
}

// ---- TfraUdpConn ----

TfraUdpConn::TfraUdpConn() : socket_(NewUdpSocket()), worker_(std::make_unique<TUdpReceiveRing>(*this)) {
    if (socket_ < 0) {
        const int error = errno;
        QString line = QStringLiteral("[WSA Error]socket:") + QString::number(error);
        if (error == EMFILE || error == ENFILE) {
            line += QStringLiteral(
                        " (the limit of open files, %1, is reached: each Net device takes one; raise "
                        "LimitNOFILE)")
                        .arg(platform::OpenFileLimit());
        }
        LinkLog(line, platform::LogPriority::Error);
    }
    if (socket_ >= 0) {
        const int size = kSocketBufferBytes;
        ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    remote_.sin_family = AF_INET;
}

TfraUdpConn::~TfraUdpConn() {
    StopWorker();  // before the socket goes
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

std::uint16_t TfraUdpConn::BoundPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (socket_ < 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

bool TfraUdpConn::Connect(std::uint32_t ipv4) {
    if (!QM_CHECK(!isRunMode_, "uframeUdpConn", "!isRunMode")) {
        return false;
    }
    if (socket_ < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipv4);
    address.sin_port = htons(remotePort_);
    if (localPort_ != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(localPort_);
        // A failed bind leaves the system's choice of port; replies then simply go elsewhere.
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    }
    remote_ = address;
    // A failed connect shows up later as failed sends.
    ::connect(socket_, reinterpret_cast<const sockaddr*>(&remote_), sizeof(remote_));
    worker_->Start();
    isRunMode_ = true;
    return true;
}

int TfraUdpConn::Send(const std::uint8_t* bytes, int length) {
    const ssize_t sent = ::send(socket_, bytes, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL);
    if (sent < 0) {
        LinkLog(QStringLiteral("[WSA Error]send:") + QString::number(errno), platform::LogPriority::Error);
        return -1;
    }
    return static_cast<int>(sent);
}

int TfraUdpConn::PendingCount() const {
    return worker_ ? worker_->PendingCount() : 0;
}

int TfraUdpConn::ReadPacket(std::uint8_t* buffer, int capacity) {
    return worker_ ? worker_->ReadPacket(buffer, capacity) : 0;
}

// ---- TQmUdpClientSocket ----

TQmUdpClientSocket::TQmUdpClientSocket() {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(kDefaultRemotePort);
    Init(remote);
}

TQmUdpClientSocket::TQmUdpClientSocket(const sockaddr_in& remote) {
    Init(remote);
}

TQmUdpClientSocket::~TQmUdpClientSocket() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

void TQmUdpClientSocket::Init(const sockaddr_in& remote) {
    socket_ = NewUdpSocket();
    const timeval timeout{0, kClientReceiveTimeoutUs};
    timeoutSet_ = ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
    connected_ =
        socket_ >= 0 && ::connect(socket_, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0;
}

int TQmUdpClientSocket::Send(const std::uint8_t* bytes, int length) {
    return static_cast<int>(
        ::send(socket_, bytes, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL));
}

int TQmUdpClientSocket::Receive(std::uint8_t* buffer, int size) {
    return static_cast<int>(::recv(socket_, buffer, static_cast<std::size_t>(std::max(size, 0)), 0));
}
