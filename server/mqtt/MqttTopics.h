#pragma once

// Topic names and payloads of the MQTT publisher, without any I/O.
//
// Topics: "<prefix>/status" ("online", "offline"), "<prefix>/<device>/$state",
// "<prefix>/<device>/<variable>" and, from clients, "<prefix>/<device>/<variable>/set" answered on
// ".../set/result". A device or variable name is one topic level: its UTF-8 text with '%', '+',
// '#', '/' and NUL written as %25, %2B, %23, %2F and %00, and a leading '$' as %24 (levels that
// start with '$' are the publisher's own). An MQTT 5 client may name a response topic of its own
// for the result instead.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>

QByteArray EscapeTopicLevel(const QString& name);

// {"v": value, "q": "good"|"bad", "ts": ISO 8601 UTC with milliseconds}. A switch's value is true or
// false, a float's its shortest single-precision form; before the device delivered a value, "v"
// and "ts" are null.
QByteArray ValuePayload(int dataType, std::optional<double> value, bool good,
                        std::optional<std::int64_t> readEpochMs);
// "2026-12-14T18:41:03.250Z"
QByteArray IsoUtcText(std::int64_t epochMs);

// {"state": text, "error": text, "connected": bool}
QByteArray StatePayload(const QString& stateText, const QString& errorText, bool connected);

// {"ok": true} or {"ok": false, "error": text}, with the write's "id" last when it gave one.
QByteArray ResultPayload(const QString& error, const std::optional<QString>& id = std::nullopt);

// A client's write: a JSON number or boolean alone, or {"v": value} with an optional "id" (a string
// of at most kMaxWriteIdBytes bytes of UTF-8, echoed in the result) and an optional "ts" (the time
// the client issued it, see ParseIsoTime), in at most kMaxWritePayload bytes.
inline constexpr qsizetype kMaxWritePayload = 512;
inline constexpr qsizetype kMaxWriteIdBytes = 64;
struct TWriteRequest {
    double Value = 0;
    std::optional<QString> Id;
    std::optional<std::int64_t> IssuedMs;  // "ts" in milliseconds since 1970 UTC

    bool operator==(const TWriteRequest&) const = default;
};
// A payload that is no write: the problem, and the id when one could be read.
struct TWritePayloadProblem {
    QString Problem;
    std::optional<QString> Id;
};
std::variant<TWriteRequest, TWritePayloadProblem> ParseWritePayload(const QByteArray& payload);

// Milliseconds since 1970 UTC of an ISO 8601 date and time of the years 0000..9999 with seconds and
// its zone: "2026-12-14T18:41:03.250Z", "2026-12-14T20:41:03+02:00" (also +0200 or +02, a decimal
// comma, lower-case t and z); nothing for other text. Digits past the milliseconds are cut off.
std::optional<std::int64_t> ParseIsoTime(QByteArrayView text);

// Why a write issued at issuedMs is refused at nowMs (both since 1970) when it may be maxAgeSeconds
// old or ahead of the clock (0: any age); empty when it is not. Whole seconds count.
QString WriteAgeProblem(std::int64_t issuedMs, std::int64_t nowMs, int maxAgeSeconds);

// Whether a client's MQTT 5 response topic can take a result: not empty, no wildcard, no NUL.
bool IsTopicName(const QByteArray& topic);

// The device and variable levels of "<prefix>/<device>/<variable>/set"; nothing for another topic.
struct TSetTopic {
    QByteArray Device;
    QByteArray Variable;
};
std::optional<TSetTopic> ParseSetTopic(const QByteArray& prefix, const QByteArray& topic);
