#pragma once

// The status listener's requests, read-only: GET /healthz, /api/v1/status,
// /api/v1/devices/{name}/values, /metrics and / (the page), and HEAD of each (the same answer
// without its body). With a token every request must carry "Authorization: Bearer <token>" (the
// scheme in any case) or gets 401 and nothing else; other methods get 405, other paths and unknown
// devices 404. The connection is closed after the answer when the request asks for that
// ("Connection: close", HTTP/1.0 without keep-alive) or is a websocket upgrade, which is answered
// as a plain request. Lives on the listener's thread; the core is only read under its lock for the
// time of a copy.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <atomic>

class TVekMain;
class THttpAnswer;
class THttpListener;

class THttpStatusService final : public QAbstractHttpServer {
    Q_OBJECT

  public:
    THttpStatusService(TVekMain& main, const std::atomic<bool>& stopping, QString token);

    // Listens on address and port (0: a free one); false with the reason in why.
    bool Listen(const QHostAddress& address, quint16 port, QString* why);
    quint16 Port() const;

  protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

  private:
    bool Authorized(const QHttpServerRequest& request) const;
    void Answer(THttpAnswer& responder, const QByteArray& path);

    TVekMain& main_;
    const std::atomic<bool>& stopping_;
    const QByteArray token_;  // empty: none needed
    const QByteArray page_;
    THttpListener* listener_ = nullptr;
};
