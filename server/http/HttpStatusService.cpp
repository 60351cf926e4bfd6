#include "server/http/HttpStatusService.h"

#include "server/http/HttpListener.h"
#include "server/http/HttpViews.h"
#include "server/http/MetricsView.h"
#include "server/http/MetricsText.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QList>
#include <QUrl>

namespace {

using TStatusCode = QHttpServerResponder::StatusCode;

const QByteArray kText = "text/plain; charset=utf-8";
const QByteArray kJson = "application/json";
const QByteArray kHtml = "text/html; charset=utf-8";

QByteArray LoadPage() {
    QFile file(QStringLiteral(":/vek-http/index.html"));
    return file.open(QIODevice::ReadOnly) ? file.readAll()
                                          : QByteArray("<!doctype html><title>VekOpcServer</title>");
}

// Compares without stopping at the first difference.
bool SameBytes(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

void Write(QHttpServerResponder& responder, const QByteArray& body, const QByteArray& type,
           TStatusCode status = TStatusCode::Ok) {
    responder.write(
        body, {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}},
        status);
}

void WriteText(QHttpServerResponder& responder, TStatusCode status, const QString& text) {
    Write(responder, text.toUtf8() + '\n', kText, status);
}

}  // namespace

THttpStatusService::THttpStatusService(TVekMain& main, const std::atomic<bool>& stopping, QString token)
    : main_(main),
      stopping_(stopping),
      expectedAuthorization_(token.isEmpty() ? QByteArray() : "Bearer " + token.toUtf8()),
      page_(LoadPage()) {}

bool THttpStatusService::Listen(const QHostAddress& address, quint16 port, QString* why) {
    listener_ = new THttpListener(this);
    if (!listener_->listen(address, port)) {
        if (why != nullptr) {
            *why = QStringLiteral("cannot listen for HTTP on %1 port %2: %3")
                       .arg(address.toString())
                       .arg(port)
                       .arg(listener_->errorString());
        }
        delete listener_;
        listener_ = nullptr;
        return false;
    }
    bind(listener_);
    return true;
}

quint16 THttpStatusService::Port() const {
    return listener_ != nullptr ? listener_->serverPort() : 0;
}

bool THttpStatusService::Authorized(const QHttpServerRequest& request) const {
    return expectedAuthorization_.isEmpty() ||
           SameBytes(request.value("Authorization"), expectedAuthorization_);
}

bool THttpStatusService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    if (listener_ != nullptr) {
        listener_->RequestTaken(socket);
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    if (!Authorized(request)) {
        responder.write({{"WWW-Authenticate", "Bearer realm=\"VekOpcServer\""}}, TStatusCode::Unauthorized);
        return true;
    }
    if (request.method() != QHttpServerRequest::Method::Get) {
        responder.write("method not allowed\n", {{"Content-Type", kText}, {"Allow", "GET"}},
                        TStatusCode::MethodNotAllowed);
        return true;
    }
    Answer(responder, request.url().path(QUrl::FullyEncoded).toUtf8());
    return true;
}

void THttpStatusService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder responder = makeResponder(request, socket);
    WriteText(responder, TStatusCode::NotFound, QStringLiteral("not found"));
}

void THttpStatusService::Answer(QHttpServerResponder& responder, const QByteArray& path) {
    const auto stoppingAnswer = [&] {
        WriteText(responder, TStatusCode::ServiceUnavailable, QStringLiteral("the server is stopping"));
    };
    if (path == "/") {
        Write(responder, page_, kHtml);
    } else if (path == "/healthz") {
        const std::optional<THealth> health = SnapshotHealth(main_, stopping_);
        if (!health) {
            stoppingAnswer();
        } else if (health->Ok) {
            WriteText(responder, TStatusCode::Ok, QStringLiteral("ok"));
        } else {
            WriteText(responder, TStatusCode::ServiceUnavailable, health->Reason);
        }
    } else if (path == "/api/v1/status") {
        const std::optional<TServerStatus> status = SnapshotStatus(main_, stopping_);
        if (!status) {
            stoppingAnswer();
            return;
        }
        Write(responder, QJsonDocument(StatusToJson(*status)).toJson(QJsonDocument::Compact), kJson);
    } else if (path == "/metrics") {
        const std::optional<TMetricsSnapshot> metrics = SnapshotMetrics(main_, stopping_);
        if (!metrics) {
            stoppingAnswer();
            return;
        }
        Write(responder, RenderMetrics(*metrics), kMetricsContentType);
    } else if (const QList<QByteArray> parts = path.split('/');
               parts.size() == 6 && parts[0].isEmpty() && parts[1] == "api" && parts[2] == "v1" &&
               parts[3] == "devices" && !parts[4].isEmpty() && parts[5] == "values") {
        const QString device = QUrl::fromPercentEncoding(parts[4]);
        TDeviceValues values;
        switch (SnapshotDeviceValues(main_, device, stopping_, values)) {
            case TDeviceLookup::Found:
                Write(responder, QJsonDocument(DeviceValuesToJson(values)).toJson(QJsonDocument::Compact),
                      kJson);
                break;
            case TDeviceLookup::NotFound:
                WriteText(responder, TStatusCode::NotFound, QStringLiteral("no device named ") + device);
                break;
            case TDeviceLookup::Stopping:
                stoppingAnswer();
                break;
        }
    } else {
        WriteText(responder, TStatusCode::NotFound, QStringLiteral("not found"));
    }
}
