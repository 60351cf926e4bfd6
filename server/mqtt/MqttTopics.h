#pragma once

// Topic names and payloads of the MQTT publisher, without any I/O.
//
// Topics: "<prefix>/status" ("online", "offline"), "<prefix>/<device>/$state",
// "<prefix>/<device>/<variable>" and, from clients, "<prefix>/<device>/<variable>/set" answered on
// ".../set/result". A device or variable name is one topic level: its UTF-8 text with '%', '+',
// '#', '/' and NUL written as %25, %2B, %23, %2F and %00, and a leading '$' as %24 (levels that
// start with '$' are the publisher's own).

#include <QByteArray>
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

// {"ok": true} or {"ok": false, "error": text}
QByteArray ResultPayload(const QString& error);

// The value of a write: a JSON number or boolean, alone or as {"v": ...}, in at most
// kMaxWritePayload bytes; else the problem.
inline constexpr qsizetype kMaxWritePayload = 256;
std::variant<double, QString> ParseWritePayload(const QByteArray& payload);

// The device and variable levels of "<prefix>/<device>/<variable>/set"; nothing for another topic.
struct TSetTopic {
    QByteArray Device;
    QByteArray Variable;
};
std::optional<TSetTopic> ParseSetTopic(const QByteArray& prefix, const QByteArray& topic);
