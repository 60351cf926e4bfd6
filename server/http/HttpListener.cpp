#include "server/http/HttpListener.h"

#include <QTcpSocket>

#include <algorithm>

namespace {

bool IsToken(char c) {
    return c >= 'A' && c <= 'Z';
}

}  // namespace

bool IsRequestLine(const QByteArray& raw) {
    QByteArray line = raw;
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[0].size() > 16 || parts[1].isEmpty()) {
        return false;
    }
    if (!std::all_of(parts[0].begin(), parts[0].end(), IsToken)) {
        return false;
    }
    if (!std::all_of(parts[1].begin(), parts[1].end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; })) {
        return false;
    }
    return parts[2] == "HTTP/1.1" || parts[2] == "HTTP/1.0";
}

THttpListener::THttpListener(QObject* parent) : QTcpServer(parent) {
    clock_.start();
    sweep_.setInterval(1000);
    connect(&sweep_, &QTimer::timeout, this, &THttpListener::Sweep);
    sweep_.start();
}

void THttpListener::RequestTaken(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it != connections_.end()) {
        it->second.Unanswered = 0;
        it->second.RequestStartMs = -1;
    }
}

void THttpListener::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (connections_.size() >= kMaxConnections) {
        CloseQuietest();
    }
    connections_[socket] = TConnection{clock_.elapsed(), ++activity_, -1, 0};
    // Connected before the parser's own handler, so a request is checked before it is parsed.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { connections_.erase(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { connections_.erase(socket); });
    addPendingConnection(socket);
}

void THttpListener::OnReadyRead(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end()) {
        socket->readAll();  // refused already: nothing more is parsed
        return;
    }
    TConnection& c = it->second;
    const qint64 now = clock_.elapsed();
    c.LastActiveMs = now;
    c.Activity = ++activity_;
    const qint64 available = socket->bytesAvailable();
    if (c.Unanswered == 0 && available > 0) {
        c.RequestStartMs = now;
        // The start of a request: its first line must be a request line.
        const QByteArray head = socket->peek(kMaxRequestBytes);
        const qsizetype end = head.indexOf('\n');
        if (end >= 0 && !IsRequestLine(head.left(end + 1))) {
            Refuse(socket, 400, "Bad Request");
            return;
        }
    }
    c.Unanswered += available;
    if (c.Unanswered > kMaxRequestBytes) {
        Refuse(socket, 400, "Bad Request");
    }
}

void THttpListener::Sweep() {
    const qint64 now = clock_.elapsed();
    std::vector<std::pair<QTcpSocket*, int>> closing;  // 0: close quietly; 408: request time-out
    for (const auto& [socket, c] : connections_) {
        if (socket->bytesToWrite() > kMaxUnsentBytes) {
            closing.emplace_back(socket, -1);
        } else if (c.RequestStartMs >= 0 && c.Unanswered > 0 && now - c.RequestStartMs > kRequestTimeoutMs) {
            closing.emplace_back(socket, 408);
        } else if (c.RequestStartMs < 0 && now - c.LastActiveMs > kIdleTimeoutMs) {
            closing.emplace_back(socket, 0);
        }
    }
    for (const auto& [socket, how] : closing) {
        if (how == 408) {
            Refuse(socket, 408, "Request Timeout");
        } else if (how < 0) {
            connections_.erase(socket);
            socket->abort();
        } else {
            connections_.erase(socket);
            socket->disconnectFromHost();
        }
    }
}

void THttpListener::CloseQuietest() {
    const auto quietest =
        std::min_element(connections_.begin(), connections_.end(),
                         [](const auto& a, const auto& b) { return a.second.Activity < b.second.Activity; });
    if (quietest != connections_.end()) {
        QTcpSocket* socket = quietest->first;
        connections_.erase(quietest);
        socket->abort();
    }
}

void THttpListener::Refuse(QTcpSocket* socket, int status, const char* reason) {
    connections_.erase(socket);
    socket->readAll();
    const QByteArray body = QByteArray(reason) + '\n';
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}
