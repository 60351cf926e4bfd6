/*
 * Keeps one record per accepted socket and checks each request's bytes before QtHttpServer parses
 * them. OnReadyRead feeds peeked bytes to the connection's THttpHeadReader and counts them.
 * RequestTaken, called once the parser has a whole request, returns the verdict and resets the
 * record for the next request. A one-second timer runs Sweep, which ends connections that time
 * out, go idle or stall. Refuse and CloseWhenSent mark a connection Closing, and its later bytes
 * are discarded.
 */
#include "server/http/HttpListener.h"

#include <QTcpSocket>

#include <algorithm>
#include <vector>

// All LastActiveMs and RequestStartMs values are milliseconds of this clock; since the sweep runs
// once a second, a timeout acts up to a second after its limit.
THttpListener::THttpListener(QObject* parent) : QTcpServer(parent) {
    clock_.start();
    sweep_.setInterval(1000);
    connect(&sweep_, &QTimer::timeout, this, &THttpListener::Sweep);
    sweep_.start();
}

THttpHeadVerdict THttpListener::RequestTaken(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end()) {
        return {};
    }
    TConnection& c = it->second;
    const THttpHeadVerdict head = c.Head.Verdict();
    // Resetting lets the next request on a kept-alive connection start with no byte count, no
    // start time and a fresh reader.
    c.Unanswered = 0;
    c.RequestStartMs = -1;
    c.Head = THttpHeadReader();
    return head;
}

void THttpListener::CloseWhenSent(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it != connections_.end()) {
        it->second.Closing = true;
        // Restarting the idle clock gives the pending answer kIdleTimeoutMs to drain before Sweep
        // cuts it off.
        it->second.LastActiveMs = clock_.elapsed();
    }
    socket->disconnectFromHost();
}

void THttpListener::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // At kMaxConnections the least recently active connection is aborted before this one is added.
    if (connections_.size() >= kMaxConnections) {
        CloseQuietest();
    }
    TConnection& connection = connections_[socket];
    connection.LastActiveMs = clock_.elapsed();
    connection.Activity = ++activity_;
    // Connected before the parser's own handler, so a request is checked before it is parsed.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
        const auto it = connections_.find(socket);
        if (it != connections_.end()) {
            it->second.LastActiveMs = clock_.elapsed();
        }
    });
    // Either signal removes the entry, so no deleted socket stays as a key.
    connect(socket, &QObject::destroyed, this, [this, socket] { connections_.erase(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { connections_.erase(socket); });
    addPendingConnection(socket);
}

void THttpListener::OnReadyRead(QTcpSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end() || it->second.Closing) {
        socket->readAll();  // nothing more is parsed
        return;
    }
    TConnection& c = it->second;
    const qint64 now = clock_.elapsed();
    c.LastActiveMs = now;
    c.Activity = ++activity_;
    const qint64 available = socket->bytesAvailable();
    if (available <= 0) {
        return;
    }
    if (c.Unanswered == 0) {
        c.RequestStartMs = now;
    }
    // Bytes count from the first of a request until RequestTaken; with kMaxRequestBytes of 16384,
    // pieces of 10000 and 7000 bytes reach 17000 and are refused, even while the head is still
    // incomplete.
    c.Unanswered += available;
    // The parser has read every byte before these, so each byte of the head is judged once.
    const THttpHeadVerdict& head = c.Head.Verdict().State == THttpHeadVerdict::TState::Incomplete
                                       ? c.Head.Take(socket->peek(std::min(available, kMaxRequestBytes)))
                                       : c.Head.Verdict();
    // peek leaves the bytes in the socket for the parser; once the verdict is Complete or Bad the
    // reader is not fed again.
    if (head.State == THttpHeadVerdict::TState::Bad || c.Unanswered > kMaxRequestBytes) {
        Refuse(socket, 400, "Bad Request");
    }
}

void THttpListener::Sweep() {
    const qint64 now = clock_.elapsed();
    enum class TEnd { Cut, TimedOut, Idle };
    // Endings are collected first and carried out after the loop, because aborting or
    // disconnecting removes entries from connections_, which must not change while it is iterated.
    std::vector<std::pair<QTcpSocket*, TEnd>> ending;
    for (const auto& [socket, c] : connections_) {
        const bool quiet = now - c.LastActiveMs > kIdleTimeoutMs;
        // More than 4 MiB unsent, or a closing answer that has not moved for 30 s, cuts the
        // connection. Other closing connections are left to finish. A request started over 10 s
        // ago gets 408, and a connection idle between requests for 30 s is closed.
        if (socket->bytesToWrite() > kMaxUnsentBytes || (c.Closing && quiet)) {
            ending.emplace_back(socket, TEnd::Cut);
        } else if (c.Closing) {
            continue;
        } else if (c.RequestStartMs >= 0 && now - c.RequestStartMs > kRequestTimeoutMs) {
            ending.emplace_back(socket, TEnd::TimedOut);
        } else if (c.RequestStartMs < 0 && quiet) {
            ending.emplace_back(socket, TEnd::Idle);
        }
    }
    for (const auto& [socket, end] : ending) {
        switch (end) {
            case TEnd::Cut:
                // Erased before abort, so any signal abort emits finds no entry.
                connections_.erase(socket);
                socket->abort();
                break;
            case TEnd::TimedOut:
                Refuse(socket, 408, "Request Timeout");
                break;
            case TEnd::Idle:
                CloseWhenSent(socket);
                break;
        }
    }
}

void THttpListener::CloseQuietest() {
    // Each read event takes a higher counter, so the smallest Activity belongs to the connection
    // that was read from longest ago.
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
    // Unread bytes are discarded so the parser sees none of the refused request.
    socket->readAll();
    const QByteArray body = QByteArray(reason) + '\n';
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    CloseWhenSent(socket);
}
