#include "link/uframeUdpConn.h"

#include "link/ServerLog.h"
#include "platform/Assert.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kSocketBufferBytes = 1 << 20;
constexpr int kDrainBatch = 100;
constexpr int kFullRingWaitMs = 10;
constexpr std::uint16_t kDefaultRemotePort = 7250;
constexpr int kClientReceiveTimeoutUs = 500'000;

// Slot field offsets.
constexpr std::size_t kAddressOffset = 0;
constexpr std::size_t kAddressLengthOffset = 16;
constexpr std::size_t kLengthOffset = 20;
constexpr std::size_t kDataOffset = 24;

static_assert(sizeof(sockaddr_in) == 16, "a slot holds a 16-byte IPv4 socket address");
static_assert(kDataOffset + TUdpWorker::kMaxDatagram == TUdpWorker::kSlotSize);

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

// ---- TUdpWorker ----

TUdpWorker::TUdpWorker(TfraUdpConn& owner)
    : owner_(owner),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ring_(std::make_unique_for_overwrite<std::array<std::uint8_t, kSlots * kSlotSize>>()) {}

TUdpWorker::~TUdpWorker() {
    Stop();
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void TUdpWorker::Start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
    }
}

void TUdpWorker::Stop() {
    terminate_.store(true, std::memory_order_release);
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

int TUdpWorker::PendingCount() const {
    const std::int32_t write = writeIndex_.load(std::memory_order_acquire);
    const std::int32_t read = readIndex_.load(std::memory_order_acquire);
    return (write - read + kSlots) % kSlots;
}

int TUdpWorker::ReadPacket(std::uint8_t* buffer, int capacity) {
    const std::int32_t read = readIndex_.load(std::memory_order_relaxed);
    if (read == writeIndex_.load(std::memory_order_acquire)) {
        return 0;
    }
    const std::uint8_t* slot = Slot(read);
    std::int32_t length = 0;
    std::memcpy(&length, slot + kLengthOffset, sizeof(length));
    length = std::min(length, std::max(capacity, 0));
    if (length > 0) {
        std::memcpy(buffer, slot + kDataOffset, static_cast<std::size_t>(length));
    }
    readIndex_.store((read + 1) % kSlots, std::memory_order_release);
    return length;
}

int TUdpWorker::ReadIntoSlot(int flags) {
    std::uint8_t* slot = Slot(writeIndex_.load(std::memory_order_relaxed));
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    // MSG_TRUNC makes the result the datagram's real length, so an oversized one is recognised.
    const ssize_t received = ::recvfrom(owner_.Socket(), slot + kDataOffset, kMaxDatagram, flags | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
        return -1;
    }
    const std::int32_t addressLength = static_cast<std::int32_t>(fromLength);
    std::memcpy(slot + kAddressOffset, &from, sizeof(from));
    std::memcpy(slot + kAddressLengthOffset, &addressLength, sizeof(addressLength));
    return static_cast<int>(std::min<ssize_t>(received, kMaxDatagram + 1));
}

void TUdpWorker::Append(int length) {
    const std::int32_t write = writeIndex_.load(std::memory_order_relaxed);
    const std::int32_t stored = length;
    std::memcpy(Slot(write) + kLengthOffset, &stored, sizeof(stored));
    writeIndex_.store((write + 1) % kSlots, std::memory_order_release);
}

void TUdpWorker::Run() {
    const int socket = owner_.Socket();
    const auto fail = [this](int code) {
        lastError_.store(code, std::memory_order_relaxed);
        LinkLog(QStringLiteral("[WSA Error]recvfrom:") + QString::number(code), platform::LogPriority::Error);
    };

    while (!terminate_.load(std::memory_order_acquire)) {
        const int pending = PendingCount();
        if (pending >= kMaxPending) {
            // Reading stops until the main thread drains; the rest waits in the socket buffer.
            owner_.Notify();
            pollfd wake{wakeFd_, POLLIN, 0};
            ::poll(&wake, 1, kFullRingWaitMs);
            continue;
        }

        // Drain what is already queued, a bounded batch; errors and empty datagrams are skipped.
        const int room = std::min(kMaxPending - pending, kDrainBatch);
        for (int i = 0; i < room; ++i) {
            pollfd readable{socket, POLLIN, 0};
            if (::poll(&readable, 1, 0) != 1 || (readable.revents & POLLIN) == 0) {
                break;
            }
            const int length = ReadIntoSlot(MSG_DONTWAIT);
            if (length > 0 && length <= kMaxDatagram) {
                Append(length);
            }
        }
        if (PendingCount() > 0) {
            owner_.Notify();
        }
        if (PendingCount() >= kMaxPending) {
            continue;  // the blocking read would take a 1022nd slot
        }

        // One blocking read; the eventfd ends it on Stop().
        pollfd fds[2] = {{socket, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                fail(errno);
            }
            continue;
        }
        if (fds[1].revents != 0 || fds[0].revents == 0) {
            continue;
        }
        const int length = ReadIntoSlot(MSG_DONTWAIT);
        if (length < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                fail(errno);
            }
        } else if (length > kMaxDatagram) {
            fail(EMSGSIZE);
        } else {
            Append(length);  // a zero-length datagram occupies a slot as well
        }
    }
}

// ---- TfraUdpConn ----

TfraUdpConn::TfraUdpConn() : socket_(NewUdpSocket()), worker_(std::make_unique<TUdpWorker>(*this)) {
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

bool TfraUdpConn::Connect(const QString& host) {
    if (!QM_CHECK(!isRunMode_, "uframeUdpConn", "!isRunMode")) {
        return false;
    }
    sockaddr_in address{};
    if (socket_ < 0 || !ResolveIPv4(host, address)) {
        return false;
    }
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
