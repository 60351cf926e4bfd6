#pragma once

// One answer to a request, written through QtHttpServer's responder: status line, header fields,
// Content-Length and body, with the body left out for HEAD (RFC 9110 section 9.3.2: the same
// status and fields, Content-Length that of the body GET would get) and a "Connection" field when
// the connection does not simply stay open as HTTP/1.1 has it: "close" when it is closed after the
// answer, "keep-alive" for an HTTP/1.0 client that asked to keep it.

#include <QByteArray>
#include <QHttpServerResponder>

#include <cstdint>
#include <initializer_list>
#include <utility>

class THttpAnswer {
  public:
    enum class TConnection : std::uint8_t { StaysOpen, KeptAlive, Closes };
    using TStatus = QHttpServerResponder::StatusCode;
    using THeaders = std::initializer_list<std::pair<QByteArray, QByteArray>>;

    THttpAnswer(QHttpServerResponder&& responder, bool headOnly, TConnection connection);

    void Send(TStatus status, THeaders headers, const QByteArray& body);

  private:
    QHttpServerResponder responder_;
    bool headOnly_;
    TConnection connection_;
};
