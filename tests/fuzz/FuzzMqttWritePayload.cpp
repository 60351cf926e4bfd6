// Feeds arbitrary bytes to the MQTT publisher's reading of a client's write (a "/set" payload) and
// of a write's time. A write taken has a finite value, an id of at most 64 bytes and a time that
// reads back from its own text; written again as {"v", "id", "ts"} it fits the payload limit and is
// taken the same. A refusal names its problem and, when it names an id, one of at most 64 bytes
// that its result payload carries. Any time taken from the bytes alone reads back from its text.

#include "server/mqtt/MqttTopics.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>

namespace {

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z: the years IsoUtcText writes in 4 digits.
constexpr std::int64_t kFirstMs = -62167219200000;
constexpr std::int64_t kLastMs = 253402300799999;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void CheckTime(std::int64_t ms) {
    if (ms >= kFirstMs && ms <= kLastMs) {
        Check(ParseIsoTime(IsoUtcText(ms)) == ms);
    }
}

QByteArray JsonString(const QString& text) {
    const QByteArray object = QJsonDocument(QJsonObject{{"s", text}}).toJson(QJsonDocument::Compact);
    return object.mid(5, object.size() - 6);  // {"s":...}
}

void CheckTaken(const TWriteRequest& request) {
    Check(std::isfinite(request.Value));
    QByteArray again = "{\"v\":" + QByteArray::number(request.Value, 'g', 17);
    if (request.Id) {
        Check(request.Id->toUtf8().size() <= kMaxWriteIdBytes);
        again += ",\"id\":" + JsonString(*request.Id);
    }
    if (request.IssuedMs) {
        CheckTime(*request.IssuedMs);
        if (*request.IssuedMs < kFirstMs || *request.IssuedMs > kLastMs) {
            return;  // an offset took it out of the years that IsoUtcText writes
        }
        again += ",\"ts\":\"" + IsoUtcText(*request.IssuedMs) + '"';
    }
    again += '}';
    Check(again.size() <= kMaxWritePayload);
    const auto parsed = ParseWritePayload(again);
    Check(std::holds_alternative<TWriteRequest>(parsed) && std::get<TWriteRequest>(parsed) == request);
}

void CheckRefused(const TWritePayloadProblem& refusal) {
    Check(!refusal.Problem.isEmpty());
    const QJsonObject result = QJsonDocument::fromJson(ResultPayload(refusal.Problem, refusal.Id)).object();
    Check(result.value(QStringLiteral("error")).toString() == refusal.Problem);
    if (refusal.Id) {
        Check(refusal.Id->toUtf8().size() <= kMaxWriteIdBytes);
        Check(result.value(QStringLiteral("id")).toString() == *refusal.Id);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto parsed = ParseWritePayload(bytes);
    if (const TWriteRequest* request = std::get_if<TWriteRequest>(&parsed)) {
        CheckTaken(*request);
    } else {
        CheckRefused(std::get<TWritePayloadProblem>(parsed));
    }
    if (const std::optional<std::int64_t> ms = ParseIsoTime(bytes)) {
        CheckTime(*ms);
    }
    return 0;
}
