#pragma once

// The listening socket of the status listener and the rules for its connections, ahead of the
// HTTP parser: at most kMaxConnections (a new one closes the one quiet longest), a request's head
// must have the form THttpHeadReader judges and end within kMaxRequestBytes, and head and body
// together stay below that (else 400 and close), a request that does not arrive whole within
// kRequestTimeoutMs gets 408 and is closed, an idle connection is closed after kIdleTimeoutMs, and
// one that does not read its answers is cut off once kMaxUnsentBytes wait for it. A connection whose
// request asks for its end is closed once the answer is sent.

#include "server/http/HttpHead.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <cstdint>
#include <unordered_map>

class QTcpSocket;

class THttpListener final : public QTcpServer {
    Q_OBJECT

  public:
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr qint64 kMaxRequestBytes = kMaxHttpHeadBytes;
    static constexpr qint64 kRequestTimeoutMs = 10000;
    static constexpr qint64 kIdleTimeoutMs = 30000;
    static constexpr qint64 kMaxUnsentBytes = 4 * 1024 * 1024;

    explicit THttpListener(QObject* parent = nullptr);

    // A whole request of this connection reached the parser and is being answered: the verdict on
    // its head (the Incomplete one for a connection this listener no longer serves).
    THttpHeadVerdict RequestTaken(QTcpSocket* socket);
    // Closes the connection once what was written to it is sent (cut off if that does not move
    // for kIdleTimeoutMs); nothing more of it is parsed.
    void CloseWhenSent(QTcpSocket* socket);
    std::size_t Connections() const { return connections_.size(); }

  protected:
    void incomingConnection(qintptr descriptor) override;

  private:
    struct TConnection {
        qint64 LastActiveMs = 0;     // of the last bytes received or sent
        std::uint64_t Activity = 0;  // order of the last activity among the connections
        qint64 RequestStartMs = -1;  // -1: between requests
        qint64 Unanswered = 0;       // bytes since the last request taken
        THttpHeadReader Head;        // of the request being received
        bool Closing = false;        // closed once what was written is sent
    };

    void OnReadyRead(QTcpSocket* socket);
    void Sweep();
    void CloseQuietest();
    // Answers status with a short text and closes the connection; what was sent is dropped.
    void Refuse(QTcpSocket* socket, int status, const char* reason);

    QElapsedTimer clock_;
    std::uint64_t activity_ = 0;
    QTimer sweep_;
    std::unordered_map<QTcpSocket*, TConnection> connections_;
};
