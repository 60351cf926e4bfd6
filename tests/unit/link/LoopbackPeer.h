#pragma once

// A plain UDP socket on 127.0.0.1 (port chosen by the system) for the transport tests, and a
// wait for a condition with a deadline.

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace linktest {

inline constexpr std::chrono::seconds kDeadline{20};

// Polls cond until it holds or the deadline passes; the last value of cond.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            return cond();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

class LoopbackPeer {
  public:
    explicit LoopbackPeer(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in any = Loopback(port);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
        const int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~LoopbackPeer() { ::close(fd_); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t Port() const {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    bool SendTo(std::uint16_t port, const QByteArray& bytes) const {
        const sockaddr_in to = Loopback(port);
        return ::sendto(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == bytes.size();
    }

    // The next datagram and the port it came from, or nothing before the deadline.
    std::optional<QByteArray> Receive(std::uint16_t* fromPort = nullptr,
                                      std::chrono::milliseconds deadline = kDeadline) const {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(deadline.count())) != 1) {
            return std::nullopt;
        }
        QByteArray bytes(65536, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t received = ::recvfrom(fd_, bytes.data(), static_cast<std::size_t>(bytes.size()),
                                            MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) {
            return std::nullopt;
        }
        if (fromPort != nullptr) {
            *fromPort = ntohs(from.sin_port);
        }
        bytes.resize(received);
        return bytes;
    }

  private:
    int fd_;
};

// A port that was free a moment ago (bound, read, released).
inline std::uint16_t FreshUnusedPort() {
    return LoopbackPeer().Port();
}

}  // namespace linktest
