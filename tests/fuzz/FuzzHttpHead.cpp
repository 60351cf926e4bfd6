// Feeds arbitrary bytes to the status listener's head rules as the start of one request. The verdict
// must not depend on how the bytes are cut into pieces; a complete head ends with a line end within
// the limit, is judged the same on its own bytes and incomplete without its last one; an incomplete
// head stays below the limit; a bad one stays bad whatever follows.
// Input: one byte that chooses the sizes of the pieces (1 to 16 bytes, in turn), then the bytes.

#include "server/http/HttpHead.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using TState = THttpHeadVerdict::TState;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void CheckComplete(QByteArrayView bytes, const THttpHeadVerdict& verdict) {
    Check(verdict.Length > 0 && verdict.Length <= std::min(bytes.size(), kMaxHttpHeadBytes));
    Check(bytes[verdict.Length - 1] == '\n');
    Check(JudgeHttpHead(bytes.first(verdict.Length)) == verdict);
    Check(JudgeHttpHead(bytes.first(verdict.Length - 1)).State == TState::Incomplete);
    Check(!verdict.Http10 || bytes.first(verdict.Length).contains("HTTP/1.0"));
    // Whatever follows the head is not looked at.
    QByteArray longer = bytes.first(verdict.Length).toByteArray();
    longer.append("\x01 :\r\n", 5);
    Check(JudgeHttpHead(longer) == verdict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const unsigned pieces = data[0];
    const QByteArrayView bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const THttpHeadVerdict whole = JudgeHttpHead(bytes);

    // The same bytes in pieces: once complete or bad, the verdict stays.
    THttpHeadReader reader;
    qsizetype at = 0;
    for (unsigned turn = 0; at < bytes.size(); ++turn) {
        const qsizetype piece = std::min<qsizetype>(bytes.size() - at, ((pieces >> (turn % 8)) & 0x0F) + 1);
        const THttpHeadVerdict before = reader.Verdict();
        const THttpHeadVerdict& after = reader.Take(bytes.sliced(at, piece));
        Check(before.State == TState::Incomplete || after == before);
        at += piece;
    }
    Check(reader.Verdict() == whole);

    switch (whole.State) {
        case TState::Complete:
            CheckComplete(bytes, whole);
            break;
        case TState::Incomplete:
            Check(bytes.size() < kMaxHttpHeadBytes);
            break;
        case TState::Bad: {
            QByteArray longer = bytes.toByteArray();
            longer.append("\r\n\r\n");
            Check(JudgeHttpHead(longer).State == TState::Bad);
            break;
        }
    }
    return 0;
}
