#include "server/http/HttpAnswer.h"

THttpAnswer::THttpAnswer(QHttpServerResponder&& responder, bool headOnly, TConnection connection)
    : responder_(std::move(responder)), headOnly_(headOnly), connection_(connection) {}

void THttpAnswer::Send(TStatus status, THeaders headers, const QByteArray& body) {
    responder_.writeStatusLine(status);
    responder_.writeHeaders(headers);
    responder_.writeHeader("Content-Length", QByteArray::number(body.size()));
    if (connection_ != TConnection::StaysOpen) {
        responder_.writeHeader("Connection", connection_ == TConnection::Closes ? "close" : "keep-alive");
    }
    // The first body bytes end the head; for HEAD there are none after it.
    responder_.writeBody(headOnly_ ? QByteArray() : body);
}
