#pragma once

// A plain HTTP/1.1 client over a raw loopback socket, for requests no library would send: sends
// bytes as given and reads one answer (by its Content-Length) or until the server closes.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace httptest {

struct THttpReply {
    int Status = 0;  // 0: no answer
    QByteArray Head;
    QByteArray Body;
    bool Closed = false;  // the server closed the connection

    QByteArray Header(const QByteArray& name) const {
        for (const QByteArray& line : Head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
                return line.mid(colon + 1).trimmed();
            }
        }
        return {};
    }
};

class THttpConnection {
  public:
    explicit THttpConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~THttpConnection() { ::close(fd_); }
    THttpConnection(const THttpConnection&) = delete;
    THttpConnection& operator=(const THttpConnection&) = delete;

    bool Connected() const { return connected_; }

    bool Send(const QByteArray& bytes) const {
        return ::send(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // One answer: its head, then as much body as Content-Length says (or all until the close).
    THttpReply Receive(int waitMs = 20000) {
        THttpReply reply;
        const QDeadlineTimer deadline(waitMs);
        qsizetype headEnd = -1;
        qsizetype length = -1;
        while (!deadline.hasExpired()) {
            if (headEnd < 0) {
                headEnd = buffer_.indexOf("\r\n\r\n");
                if (headEnd >= 0) {
                    reply.Head = buffer_.left(headEnd);
                    const QList<QByteArray> status = reply.Head.left(reply.Head.indexOf('\r')).split(' ');
                    reply.Status = status.size() >= 2 ? status[1].toInt() : 0;
                    const QByteArray value = reply.Header("Content-Length");
                    length = value.isEmpty() ? -1 : value.toLongLong();
                }
            }
            if (headEnd >= 0 && length >= 0 && buffer_.size() - headEnd - 4 >= length) {
                reply.Body = buffer_.mid(headEnd + 4, length);
                buffer_.remove(0, headEnd + 4 + length);
                return reply;
            }
            if (!ReadSome()) {
                reply.Closed = true;
                break;
            }
        }
        if (headEnd >= 0) {
            reply.Body = buffer_.mid(headEnd + 4);
        }
        buffer_.clear();
        return reply;
    }

    // The bytes received and not yet taken by Receive (also those ClosedWithin read).
    const QByteArray& Unread() const { return buffer_; }

    // Whether the server closed the connection within waitMs.
    bool ClosedWithin(int waitMs) {
        const QDeadlineTimer deadline(waitMs);
        while (!deadline.hasExpired()) {
            if (!ReadSome()) {
                return true;
            }
        }
        return false;
    }

  private:
    // Waits up to 50 ms for bytes and appends them; false when the server closed the connection.
    bool ReadSome() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, n);
        return true;
    }

    int fd_;
    bool connected_ = false;
    QByteArray buffer_;
};

inline QByteArray GetRequest(const QByteArray& path, const QByteArray& extraHeaders = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

// One GET on a new connection.
inline THttpReply Get(int port, const QByteArray& path, const QByteArray& extraHeaders = {}) {
    THttpConnection connection(port);
    if (!connection.Connected() || !connection.Send(GetRequest(path, extraHeaders))) {
        return {};
    }
    return connection.Receive();
}

}  // namespace httptest
