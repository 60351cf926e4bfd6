/*
 * Checks an HTTP/1.x request head as its bytes arrive. Take splits the bytes into lines, keeping a
 * partial line in line_ between calls. TakeLine checks the request line, then each field line
 * through TakeField, and lets Finish decide at the empty line. The verdict is Bad at the first
 * refused line, or once kMaxHttpHeadBytes are taken without an end. Once the verdict is settled,
 * further bytes change nothing.
 */
#include "server/http/HttpHead.h"

#include <algorithm>
#include <cstring>

namespace {

using TState = THttpHeadVerdict::TState;

constexpr qsizetype kMaxMethodBytes = 16;
// 18 digits stay below 2^63, so toLongLong cannot overflow.
constexpr qsizetype kMaxContentLengthDigits = 18;

bool IsMethodChar(char c) {
    return c >= 'A' && c <= 'Z';
}

bool IsTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// tchar of RFC 9110 section 5.6.2.
bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A field value's bytes: visible, obs-text, SP and HTAB.
bool IsValueChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7F);
}

bool IsOws(char c) {
    return c == ' ' || c == '\t';
}

QByteArrayView TrimOws(QByteArrayView text) {
    while (!text.isEmpty() && IsOws(text.front())) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && IsOws(text.back())) {
        text.chop(1);
    }
    return text;
}

bool SameName(QByteArrayView name, const char* lower) {
    return name.compare(QByteArrayView(lower), Qt::CaseInsensitive) == 0;
}

}  // namespace

bool IsRequestLine(QByteArrayView line) {
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    const qsizetype first = line.indexOf(' ');
    const qsizetype last = line.lastIndexOf(' ');
    // These checks refuse an empty method and a line with fewer than two spaces. They also refuse
    // an empty target: "GET  HTTP/1.1" has two adjacent spaces, so last equals first + 1.
    if (first <= 0 || first > kMaxMethodBytes || last <= first + 1) {
        return false;
    }
    const QByteArrayView method = line.first(first);
    const QByteArrayView target = line.sliced(first + 1, last - first - 1);
    const QByteArrayView version = line.sliced(last + 1);
    return std::all_of(method.begin(), method.end(), IsMethodChar) &&
           std::all_of(target.begin(), target.end(), IsTargetChar) &&
           (version == QByteArrayView("HTTP/1.1") || version == QByteArrayView("HTTP/1.0"));
}

const THttpHeadVerdict& THttpHeadReader::Take(QByteArrayView bytes) {
    while (verdict_.State == TState::Incomplete && !bytes.isEmpty()) {
        // Nothing past the limit is taken: a head must end within it.
        const QByteArrayView piece = bytes.first(std::min(bytes.size(), kMaxHttpHeadBytes - taken_));
        const qsizetype end = piece.indexOf('\n');
        if (end < 0) {
            line_.append(piece);
            taken_ += piece.size();
            bytes = bytes.sliced(piece.size());
        } else {
            line_.append(piece.first(end));
            // The newline counts toward taken_, so Length includes the head's final line feed.
            taken_ += end + 1;
            bytes = bytes.sliced(end + 1);
            if (!TakeLine(line_)) {
                verdict_.State = TState::Bad;
            }
            line_.clear();
        }
        // A head whose final newline lands exactly on the limit is already Complete and skips this
        // check.
        if (verdict_.State == TState::Incomplete && taken_ >= kMaxHttpHeadBytes) {
            verdict_.State = TState::Bad;
        }
    }
    return verdict_;
}

bool THttpHeadReader::TakeLine(QByteArrayView line) {
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    if (!requestLineSeen_) {
        if (line.isEmpty()) {
            return true;  // empty lines before the request line are skipped
        }
        requestLineSeen_ = true;
        // http10_ is set even when IsRequestLine then refuses the line; the head is Bad in that
        // case anyway.
        http10_ = line.endsWith("HTTP/1.0");
        return IsRequestLine(line);
    }
    return line.isEmpty() ? Finish() : TakeField(line);
}

bool THttpHeadReader::TakeField(QByteArrayView line) {
    const qsizetype colon = line.indexOf(':');
    // Only lines with a colon past the first byte are counted; the line that pushes the count past
    // kMaxHttpHeadFields is refused.
    if (colon <= 0 || ++fields_ > kMaxHttpHeadFields) {
        return false;
    }
    // A name with a space or tab in it is also how folded lines and spaces before the colon show.
    const QByteArrayView name = line.first(colon);
    const QByteArrayView value = TrimOws(line.sliced(colon + 1));
    if (!std::all_of(name.begin(), name.end(), IsTokenChar) ||
        !std::all_of(value.begin(), value.end(), IsValueChar)) {
        return false;
    }
    if (SameName(name, "host")) {
        ++hosts_;
    } else if (SameName(name, "content-length")) {
        if (value.isEmpty() || value.size() > kMaxContentLengthDigits ||
            !std::all_of(value.begin(), value.end(), IsDigit)) {
            return false;
        }
        const qint64 length = value.toLongLong();
        // Repeated Content-Length fields must agree numerically: "5" and "005" both parse to 5 and
        // are accepted.
        if (contentLength_ >= 0 && length != contentLength_) {
            return false;
        }
        contentLength_ = length;
    } else if (SameName(name, "transfer-encoding")) {
        transferEncoding_ = true;
    } else if (SameName(name, "connection")) {
        // Options are trimmed and compared case-insensitively, so "keep-alive, , Close" sets both
        // flags; empty options match neither name.
        for (QByteArrayView rest = value; !rest.isEmpty();) {
            const qsizetype comma = rest.indexOf(',');
            const QByteArrayView option = TrimOws(comma < 0 ? rest : rest.first(comma));
            rest = comma < 0 ? QByteArrayView() : rest.sliced(comma + 1);
            close_ = close_ || SameName(option, "close");
            keepAlive_ = keepAlive_ || SameName(option, "keep-alive");
        }
    }
    return true;
}

bool THttpHeadReader::Finish() {
    // Refused here: several Host fields, no Host in HTTP/1.1, and Transfer-Encoding together with
    // Content-Length or in HTTP/1.0.
    if (hosts_ > 1 || (!http10_ && hosts_ == 0) || (transferEncoding_ && (contentLength_ >= 0 || http10_))) {
        return false;
    }
    verdict_.State = TState::Complete;
    verdict_.Length = taken_;
    verdict_.Http10 = http10_;
    // HTTP/1.1 stays open unless close was asked. HTTP/1.0 stays open only when keep-alive was
    // asked and close was not.
    verdict_.KeepAlive = !close_ && (!http10_ || keepAlive_);
    return true;
}

THttpHeadVerdict JudgeHttpHead(QByteArrayView received) {
    THttpHeadReader reader;
    return reader.Take(received);
}
