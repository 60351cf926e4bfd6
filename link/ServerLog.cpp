/*
 * Sends the device link's diagnostic lines as UDP datagrams from a process-wide sender and hands
 * each line to an optional observer. Open resolves the destination and sets up a broadcast-enabled
 * datagram socket. Send numbers each line with a running counter, stamps it with the clock and
 * packs it through BuildDatagram. Close and the destructor release the socket. Socket state is
 * guarded by the object's mutex; the observer sits in function-local statics under a separate
 * recursive mutex.
 */
#include "link/ServerLog.h"

#include "link/uframeUdpConn.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/ServiceManager.h"

#include <QByteArray>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

// u16 source + u16 kind + u32 counter + u64 clock + u16 length = 18 bytes; the text starts at this
// offset.
constexpr int kHeaderBytes = 18;

void PutU16(char* at, std::uint16_t value) {
    at[0] = static_cast<char>(value & 0xFF);
    at[1] = static_cast<char>(value >> 8);
}

void PutU32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void PutU64(char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Recursive, so an observer that itself calls LinkLog or SetLinkLogObserver on the same thread
// does not deadlock.
std::recursive_mutex& ObserverMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::function<void(const QString&)>& Observer() {
    static std::function<void(const QString&)> observer;
    return observer;
}

}  // namespace

TServerLog::TServerLog(const platform::Clock* clock)
    : clock_(clock != nullptr ? clock : &platform::SystemClock()) {}

TServerLog::~TServerLog() {
    Close();
}

bool TServerLog::Open(std::uint16_t source, const QString& host, int port) {
    const std::lock_guard lock(mutex_);
    source_ = source;
    // The old socket is dropped before anything can fail, so a failed reopen leaves the sender
    // closed.
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    sockaddr_in destination{};
    if (!ResolveIPv4(host.isEmpty() ? QStringLiteral("127.0.0.1") : host, destination)) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    destAddr_ = destination.sin_addr.s_addr;
    // A port outside 1..65535, such as the default 0, falls back to LogPort().
    destPort_ = static_cast<std::uint16_t>(port > 0 && port <= 0xFFFF ? port : platform::LogPort());
    const int enable = 1;
    // Without SO_BROADCAST, sendto to a broadcast address would fail.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof(enable)) != 0) {
        ::close(fd);
        return false;
    }
    socket_ = fd;
    return true;
}

bool TServerLog::IsOpen() const {
    const std::lock_guard lock(mutex_);
    return socket_ >= 0;
}

bool TServerLog::Send(const QString& text, std::uint16_t kind) {
    const std::lock_guard lock(mutex_);
    if (socket_ < 0) {
        return false;
    }
    // Incremented before building, so the first datagram carries 1; failed sends still consume a
    // number.
    ++counter_;
    const QByteArray datagram =
        BuildDatagram(source_, kind, counter_, static_cast<std::uint64_t>(clock_->NowMs()), text);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = destAddr_;
    destination.sin_port = htons(destPort_);
    const ssize_t sent =
        ::sendto(socket_, datagram.constData(), static_cast<std::size_t>(datagram.size()), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    return sent >= 0;
}

void TServerLog::Close() {
    const std::lock_guard lock(mutex_);
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

QByteArray TServerLog::BuildDatagram(std::uint16_t source, std::uint16_t kind, std::uint32_t counter,
                                     std::uint64_t clockMs, const QString& text) {
    // Characters including the terminating zero: at most kMaxChars + 1.
    const qsizetype chars = std::min<qsizetype>(text.size(), kMaxChars) + 1;
    const qsizetype textBytes = 2 * chars;
    QByteArray datagram(kHeaderBytes + textBytes, '\0');
    char* out = datagram.data();
    PutU16(out, source);
    PutU16(out + 2, kind);
    PutU32(out + 4, counter);
    PutU64(out + 8, clockMs);
    PutU16(out + 16, static_cast<std::uint16_t>(textBytes));
    // Stops one short of chars, so the zero-filled last unit is the terminator.
    for (qsizetype i = 0; i + 1 < chars; ++i) {
        PutU16(out + kHeaderBytes + 2 * i, text.at(i).unicode());
    }
    return datagram;  // the last character stays zero
}

TServerLog& ServerLog() {
    static TServerLog log;
    return log;
}

void LinkLog(const QString& line, platform::LogPriority priority) {
    TServerLog& log = ServerLog();
    // Sending and the journal copy need an open sender; the observer below is called either way.
    if (log.IsOpen()) {
        log.Send(line, 2);
        if (platform::StderrIsJournal()) {
            platform::ServiceLog(priority, line);
        }
    }
    const std::lock_guard lock(ObserverMutex());
    if (Observer()) {
        Observer()(line);
    }
}

void SetLinkLogObserver(std::function<void(const QString&)> observer) {
    const std::lock_guard lock(ObserverMutex());
    Observer() = std::move(observer);
}
