#pragma once

// The form of a request's head, judged before the HTTP parser sees its bytes (RFC 9112): empty lines
// before the request line are skipped; the request line is "METHOD TARGET HTTP/1.1" (or HTTP/1.0);
// each field line is "name: value" with a token for a name followed at once by the colon and no
// control character but HTAB in the value (no line folding), at most kMaxHttpHeadFields of them; an
// HTTP/1.1 request has one Host field and none has more; Content-Length fields are digits and agree;
// Transfer-Encoding comes neither beside Content-Length nor in HTTP/1.0; the blank line ends the head
// within kMaxHttpHeadBytes. Lines end with CRLF or LF. QtHttpServer's parser drops every field of a
// head whose field lines it cannot take, so such heads are refused here. Also what the head says of
// the connection after the answer (section 9.3): HTTP/1.1 stays open unless "Connection: close",
// HTTP/1.0 only with "Connection: keep-alive". No I/O: bytes in, verdict out.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

inline constexpr qsizetype kMaxHttpHeadBytes = 16 * 1024;
inline constexpr int kMaxHttpHeadFields = 100;  // as many as QtHttpServer's parser takes

struct THttpHeadVerdict {
    enum class TState : std::uint8_t { Incomplete, Complete, Bad };

    TState State = TState::Incomplete;
    qsizetype Length = 0;    // Complete: the bytes of the head with the empty lines before it
    bool Http10 = false;     // Complete: an HTTP/1.0 request
    bool KeepAlive = false;  // Complete: the connection stays open after the answer

    bool operator==(const THttpHeadVerdict&) const = default;
};

// Judges the head of one request from its bytes as they arrive, in pieces of any size. Once the head
// is complete or bad the verdict stays and further bytes are not looked at.
class THttpHeadReader {
  public:
    const THttpHeadVerdict& Take(QByteArrayView bytes);
    const THttpHeadVerdict& Verdict() const { return verdict_; }

  private:
    // A whole line without its LF; false when it is not what it should be.
    bool TakeLine(QByteArrayView line);
    bool TakeField(QByteArrayView line);
    // The blank line: the head is complete if its fields fit together.
    bool Finish();

    THttpHeadVerdict verdict_;
    QByteArray line_;  // the line being received
    qsizetype taken_ = 0;
    bool requestLineSeen_ = false;
    bool http10_ = false;
    int fields_ = 0;
    int hosts_ = 0;
    qint64 contentLength_ = -1;
    bool transferEncoding_ = false;
    bool close_ = false;
    bool keepAlive_ = false;
};

// The verdict on the bytes of a request received so far, from its first byte.
THttpHeadVerdict JudgeHttpHead(QByteArrayView received);

// Whether a request line ("GET /path HTTP/1.1", its line end optional) has the form of one.
bool IsRequestLine(QByteArrayView line);
