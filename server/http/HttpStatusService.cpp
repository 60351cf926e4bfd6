/*
 * Answers the status listener's requests once QtHttpServer has parsed them. handleRequest first
 * asks the listener for the verdict on the request's head, which decides whether the connection
 * stays open, and wraps the responder in a THttpAnswer. It then checks the bearer token and the
 * method. Answer takes a snapshot of the core for the path and writes it as text, JSON, metrics
 * text or the page. When the connection is to close, CloseWhenSent runs after the answer is
 * written.
 */
#include "server/http/HttpStatusService.h"

#include "server/http/HttpAnswer.h"
#include "server/http/HttpListener.h"
#include "server/http/HttpViews.h"
#include "server/http/MetricsText.h"
#include "server/http/MetricsView.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QList>
#include <QUrl>

#include <optional>

namespace {

using TStatusCode = QHttpServerResponder::StatusCode;

const QByteArray kText = "text/plain; charset=utf-8";
const QByteArray kJson = "application/json";
const QByteArray kHtml = "text/html; charset=utf-8";

// The page comes from the Qt resource system; a minimal document is served when the resource
// cannot be opened.
QByteArray LoadPage() {
    QFile file(QStringLiteral(":/vek-http/index.html"));
    return file.open(QIODevice::ReadOnly) ? file.readAll()
                                          : QByteArray("<!doctype html><title>VekOpcServer</title>");
}

// Compares without stopping at the first difference.
bool SameBytes(QByteArrayView a, QByteArrayView b) {
    // A length mismatch returns at once. For equal lengths every byte is visited and differences
    // collect in diff, so the time does not depend on where the first differing byte is.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// The token of the credentials "Bearer TOKEN" (RFC 9110 section 11.4, RFC 6750 section 2.1): the
// scheme in any case, one or more spaces, then the token; nothing for another scheme or form.
std::optional<QByteArrayView> BearerToken(QByteArrayView credentials) {
    credentials = credentials.trimmed();
    // The first space ends the scheme. "bearer   abc" matches in any case and drops the leading
    // spaces to leave "abc". "Bearer a b" is refused for its inner space, and a tab after the
    // scheme finds no space and is refused.
    const qsizetype space = credentials.indexOf(' ');
    if (space < 0 || credentials.first(space).compare("Bearer", Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    QByteArrayView token = credentials.sliced(space + 1);
    while (token.startsWith(' ')) {
        token = token.sliced(1);
    }
    if (token.isEmpty() || token.contains(' ') || token.contains('\t')) {
        return std::nullopt;
    }
    return token;
}

// Whether QtHttpServer takes the request for a websocket upgrade, by its own test: it then hands the
// request to its websocket path once it has been answered here, and closes the connection.
bool AsksForWebSocket(const QHttpServerRequest& request) {
    return request.value("Connection").toLower().contains("upgrade") &&
           request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
}

void Write(THttpAnswer& responder, const QByteArray& body, const QByteArray& type,
           TStatusCode status = TStatusCode::Ok) {
    // Every answer written through here forbids caching and MIME sniffing.
    responder.Send(
        status,
        {{"Content-Type", type}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}, body);
}

void WriteText(THttpAnswer& responder, TStatusCode status, const QString& text) {
    Write(responder, text.toUtf8() + '\n', kText, status);
}

}  // namespace

THttpStatusService::THttpStatusService(TVekMain& main, const std::atomic<bool>& stopping, QString token)
    : main_(main), stopping_(stopping), token_(token.toUtf8()), page_(LoadPage()) {}

bool THttpStatusService::Listen(const QHostAddress& address, quint16 port, QString* why) {
    listener_ = new THttpListener(this);
    // On failure the listener is deleted and listener_ cleared, so Port returns 0; on success bind
    // hands it to QAbstractHttpServer, which takes its connections from it.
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
    // Without a configured token every request passes; with one, a missing or malformed
    // Authorization header fails like a wrong token.
    if (token_.isEmpty()) {
        return true;
    }
    const QByteArray credentials = request.value("Authorization");
    const std::optional<QByteArrayView> token = BearerToken(credentials);
    return token && SameBytes(*token, token_);
}

bool THttpStatusService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    using TConnection = THttpAnswer::TConnection;
    using TMethod = QHttpServerRequest::Method;
    // Every request reaches the parser through the listener, which judged its head.
    const THttpHeadVerdict head = listener_->RequestTaken(socket);
    // A websocket upgrade always closes, since QtHttpServer closes that connection after this
    // answer. Otherwise the head decides, and a kept-alive HTTP/1.0 request gets its own mode. A
    // HEAD request is flagged so THttpAnswer leaves out the body.
    const bool closes = !head.KeepAlive || AsksForWebSocket(request);
    THttpAnswer answer(makeResponder(request, socket), request.method() == TMethod::Head,
                       closes        ? TConnection::Closes
                       : head.Http10 ? TConnection::KeptAlive
                                     : TConnection::StaysOpen);
    // Authorization is checked before the method, so an unauthenticated request of any method gets
    // 401 with an empty body.
    if (!Authorized(request)) {
        answer.Send(TStatusCode::Unauthorized, {{"WWW-Authenticate", "Bearer realm=\"VekOpcServer\""}}, {});
    } else if (request.method() != TMethod::Get && request.method() != TMethod::Head) {
        answer.Send(TStatusCode::MethodNotAllowed, {{"Content-Type", kText}, {"Allow", "GET, HEAD"}},
                    "method not allowed\n");
    } else {
        // The path is matched in its percent-encoded form, exactly as sent, without the query.
        Answer(answer, request.url().path(QUrl::FullyEncoded).toUtf8());
    }
    if (closes) {
        listener_->CloseWhenSent(socket);
    }
    // Returning true tells QAbstractHttpServer the request was handled, including the 401 and 405
    // cases.
    return true;
}

// handleRequest answers every request; QtHttpServer 6.4 still calls this after it has answered a
// websocket upgrade, before it closes the connection. Nothing more is sent.
void THttpStatusService::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

void THttpStatusService::Answer(THttpAnswer& responder, const QByteArray& path) {
    const auto stoppingAnswer = [&] {
        WriteText(responder, TStatusCode::ServiceUnavailable, QStringLiteral("the server is stopping"));
    };
    // Comparisons are exact, so a trailing slash such as "/healthz/" falls through to 404.
    if (path == "/") {
        Write(responder, page_, kHtml);
    } else if (path == "/healthz") {
        // An empty snapshot means the core could not be read because the server is stopping, and
        // it is answered with 503.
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
        // "/api/v1/devices/pump%201/values" splits into six parts with "pump%201" at index 4,
        // which decodes to "pump 1"; a trailing slash makes seven parts and falls through to 404.
        const QString device = QUrl::fromPercentEncoding(parts[4]);
        TDeviceValues values;
        switch (SnapshotDeviceValues(main_, device, stopping_, values)) {
            case TDeviceLookup::Found:
                Write(responder, QJsonDocument(DeviceValuesToJson(values)).toJson(QJsonDocument::Compact),
                      kJson);
                break;
            case TDeviceLookup::NotFound:
                // The 404 names the decoded device, not the encoded path part.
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
