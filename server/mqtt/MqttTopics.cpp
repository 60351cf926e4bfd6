/*
 * Builds and parses what goes over MQTT. Device and variable names are escaped into single topic
 * levels. Values, device states and write results are written as compact JSON by hand. Write
 * payloads are parsed into requests, ISO 8601 times into epoch milliseconds, and a write's age is
 * checked against a limit. Set topics are checked and split into their two names. Both date
 * conversions count in 400-year eras of 146097 days, with years starting in March, so a leap day
 * is the last day of its year.
 */
#include "server/mqtt/MqttTopics.h"

#include "server/core/UnitOpcServerMain_Prj.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>

#include <array>
#include <cmath>

namespace {

void AppendNumber(QByteArray& out, int dataType, double value) {
    if (!std::isfinite(value)) {
        // NaN and the infinities print as null, so the payload stays valid JSON.
        out += "null";  // JSON has no infinities
        return;
    }
    out += ValueText(static_cast<std::int16_t>(dataType), value);
}

// Writes exactly `width` digits with leading zeros. Higher digits beyond the width are dropped, so
// 7 at width 2 gives "07".
void AppendDigits(QByteArray& out, std::int64_t value, int width) {
    std::array<char, 8> text{};
    for (int i = width - 1; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(text.data(), width);
}

void AppendJsonString(QByteArray& out, const QString& text) {
    // QJsonDocument escapes as JSON requires; the array's brackets are cut off.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    out += array.mid(1, array.size() - 2);
}

}  // namespace

// Works on UTF-8 bytes, so multibyte characters pass through unchanged. '%' is escaped too, so
// each escape can be told apart from a literal "%2F". For example "a/b" becomes "a%2Fb".
QByteArray EscapeTopicLevel(const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    QByteArray level;
    level.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        switch (c) {
            case '%':
                level += "%25";
                break;
            case '+':
                level += "%2B";
                break;
            case '#':
                level += "%23";
                break;
            case '/':
                level += "%2F";
                break;
            case '\0':
                level += "%00";
                break;
            case '$':
                // Only a leading '$' is escaped, because MQTT leaves topics starting with '$' to
                // the broker.
                level += i == 0 ? QByteArray("%24") : QByteArray("$");
                break;
            default:
                level += c;
        }
    }
    return level;
}

QByteArray IsoUtcText(std::int64_t epochMs) {
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    std::int64_t days = epochMs >= 0 ? epochMs / 86400000 : (epochMs - 86399999) / 86400000;
    const std::int64_t msOfDay = epochMs - days * 86400000;
    // 719468 moves day 0 from the epoch to the March-based start of year 0. For epoch 0: era 4,
    // dayOfEra 135080, yearOfEra 369, dayOfYear 306, mp 10, day 1, month 1 and year 1970.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    QByteArray out;
    out.reserve(24);
    AppendDigits(out, year, 4);
    out += '-';
    AppendDigits(out, month, 2);
    out += '-';
    AppendDigits(out, day, 2);
    out += 'T';
    AppendDigits(out, msOfDay / 3600000, 2);
    out += ':';
    AppendDigits(out, msOfDay / 60000 % 60, 2);
    out += ':';
    AppendDigits(out, msOfDay / 1000 % 60, 2);
    out += '.';
    AppendDigits(out, msOfDay % 1000, 3);
    out += 'Z';
    return out;
}

// dataType 1 prints the value as a JSON boolean, any non-zero being true. For example (1, 2.0,
// true, none) gives {"v":true,"q":"good","ts":null}.
QByteArray ValuePayload(int dataType, std::optional<double> value, bool good,
                        std::optional<std::int64_t> readEpochMs) {
    QByteArray out;
    out.reserve(64);
    out += "{\"v\":";
    if (!value) {
        out += "null";
    } else if (dataType == 1) {
        out += *value != 0.0 ? "true" : "false";
    } else {
        AppendNumber(out, dataType, *value);
    }
    out += good ? ",\"q\":\"good\",\"ts\":" : ",\"q\":\"bad\",\"ts\":";
    if (readEpochMs) {
        out += '"';
        out += IsoUtcText(*readEpochMs);
        out += '"';
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

// Both texts go through the JSON escaping, so quotes or control characters in a device's error
// keep the payload valid.
QByteArray StatePayload(const QString& stateText, const QString& errorText, bool connected) {
    QByteArray out = "{\"state\":";
    AppendJsonString(out, stateText);
    out += ",\"error\":";
    AppendJsonString(out, errorText);
    out += connected ? ",\"connected\":true}" : ",\"connected\":false}";
    return out;
}

// An empty error means success: ResultPayload("", none) gives {"ok":true}.
QByteArray ResultPayload(const QString& error, const std::optional<QString>& id) {
    QByteArray out = error.isEmpty() ? QByteArray("{\"ok\":true") : QByteArray("{\"ok\":false,\"error\":");
    if (!error.isEmpty()) {
        AppendJsonString(out, error);
    }
    if (id) {
        out += ",\"id\":";
        AppendJsonString(out, *id);
    }
    out += '}';
    return out;
}

namespace {

// The value of a write's "v" (or of the whole payload): a finite number or a boolean.
std::optional<double> WriteValue(const QJsonValue& value) {
    // A boolean becomes 1 or 0. A string, null, array or object is no value.
    if (value.isBool()) {
        return value.toBool() ? 1.0 : 0.0;
    }
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        return std::nullopt;
    }
    return value.toDouble();
}

// The members of {"v": ..., "id": ..., "ts": ...} in turn: the id first, so that the other
// problems can name it.
std::variant<TWriteRequest, TWritePayloadProblem> ParseWriteObject(const QJsonObject& object) {
    TWriteRequest request;
    // The id is read first, so every later problem can be reported with the id attached.
    if (const auto id = object.constFind(QLatin1String("id")); id != object.constEnd()) {
        if (!id->isString()) {
            return TWritePayloadProblem{QStringLiteral("the id is not a string"), {}};
        }
        if (id->toString().toUtf8().size() > kMaxWriteIdBytes) {
            return TWritePayloadProblem{
                QStringLiteral("the id is longer than %1 bytes").arg(kMaxWriteIdBytes), {}};
        }
        request.Id = id->toString();
    }
    // Any key other than "v", "id" or "ts" rejects the whole write.
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (member.key() != QLatin1String("v") && member.key() != QLatin1String("id") &&
            member.key() != QLatin1String("ts")) {
            return TWritePayloadProblem{
                QStringLiteral("the payload's object holds other keys than \"v\", \"id\" and \"ts\""),
                request.Id};
        }
    }
    const auto value = object.constFind(QLatin1String("v"));
    if (value == object.constEnd()) {
        return TWritePayloadProblem{QStringLiteral("the payload's object has no \"v\""), request.Id};
    }
    const std::optional<double> number = WriteValue(*value);
    if (!number) {
        return TWritePayloadProblem{QStringLiteral("the value is not a number"), request.Id};
    }
    request.Value = *number;
    if (const auto ts = object.constFind(QLatin1String("ts")); ts != object.constEnd()) {
        // A "ts" that is present but not a string is reported the same way as a badly formed one.
        request.IssuedMs = ts->isString() ? ParseIsoTime(ts->toString().toUtf8()) : std::nullopt;
        if (!request.IssuedMs) {
            return TWritePayloadProblem{
                QStringLiteral("the ts is not an ISO 8601 time with its zone, such as "
                               "\"2026-12-14T18:41:03.250Z\""),
                request.Id};
        }
    }
    return request;
}

}  // namespace

std::variant<TWriteRequest, TWritePayloadProblem> ParseWritePayload(const QByteArray& payload) {
    // The size is checked before trimming, so surrounding whitespace counts toward the limit.
    if (payload.size() > kMaxWritePayload) {
        return TWritePayloadProblem{
            QStringLiteral("the payload is longer than %1 bytes").arg(kMaxWritePayload), {}};
    }
    // Wrapped in an array, a bare number or boolean parses as JSON too.
    QJsonParseError error{};
    // For example, 42 becomes [42] and parses. "1,2" gives two elements and an empty payload gives
    // none, so both are refused.
    const QJsonDocument document = QJsonDocument::fromJson("[" + payload.trimmed() + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        return TWritePayloadProblem{QStringLiteral("the payload is neither a number nor {\"v\": number}"),
                                    {}};
    }
    const QJsonValue value = document.array().at(0);
    if (value.isObject()) {
        return ParseWriteObject(value.toObject());
    }
    const std::optional<double> number = WriteValue(value);
    if (!number) {
        return TWritePayloadProblem{QStringLiteral("the value is not a number"), {}};
    }
    // A bare value carries no id and no time, so it is never checked for age.
    return TWriteRequest{*number, std::nullopt, std::nullopt};
}

namespace {

// Reads `count` decimal digits at `at`, moving past them.
std::optional<int> Digits(QByteArrayView text, qsizetype& at, int count) {
    // On any failure `at` is left where it was.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

// Whether the next character is c, moving past it when it is.
bool Take(QByteArrayView text, qsizetype& at, char c) {
    if (at < text.size() && text[at] == c) {
        ++at;
        return true;
    }
    return false;
}

int DaysInMonth(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Called only after month is known to be 1..12, because the || in ParseIsoTime stops at the
    // range test first. The index therefore stays inside kDays.
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t DaysSinceEpoch(std::int64_t year, std::int64_t month, std::int64_t day) {
    // January and February count as months of the year before, so a leap day falls at the end of a
    // March-based year. For the epoch's first day this gives year 1969, dayOfYear 306, dayOfEra
    // 135080, and 0 in all.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The zone at `at` to the end: Z, or +/- hours with minutes (HH:MM, HHMM) or without (HH); its
// offset from UTC in minutes.
std::optional<int> ZoneMinutes(QByteArrayView text, qsizetype at) {
    if (Take(text, at, 'Z') || Take(text, at, 'z')) {
        return at == text.size() ? std::optional<int>(0) : std::nullopt;
    }
    const bool east = Take(text, at, '+');
    if (!east && !Take(text, at, '-')) {
        return std::nullopt;
    }
    const std::optional<int> hours = Digits(text, at, 2);
    std::optional<int> minutes = 0;
    // Minutes are optional only at the end of the text. For example "+05" gives 300, "-0200" gives
    // -120 and "+05:30" gives 330, while "+05:3" fails.
    if (at < text.size()) {
        Take(text, at, ':');
        minutes = Digits(text, at, 2);
    }
    if (!hours || !minutes || *hours > 23 || *minutes > 59 || at != text.size()) {
        return std::nullopt;
    }
    return (east ? 1 : -1) * (*hours * 60 + *minutes);
}

}  // namespace

std::optional<std::int64_t> ParseIsoTime(QByteArrayView text) {
    qsizetype at = 0;
    const std::optional<int> year = Digits(text, at, 4);
    const bool dash1 = Take(text, at, '-');
    const std::optional<int> month = Digits(text, at, 2);
    const bool dash2 = Take(text, at, '-');
    const std::optional<int> day = Digits(text, at, 2);
    const bool t = Take(text, at, 'T') || Take(text, at, 't');
    const std::optional<int> hour = Digits(text, at, 2);
    const bool colon1 = Take(text, at, ':');
    const std::optional<int> minute = Digits(text, at, 2);
    const bool colon2 = Take(text, at, ':');
    const std::optional<int> second = Digits(text, at, 2);
    if (!year || !dash1 || !month || !dash2 || !day || !t || !hour || !colon1 || !minute || !colon2 ||
        !second || *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60) {  // 60: a leap second
        return std::nullopt;
    }
    int milliseconds = 0;
    if (Take(text, at, '.') || Take(text, at, ',')) {
        const qsizetype first = at;
        // Only the first three digits count, because scale reaches 0 after them. For example ".25"
        // gives 250 ms and ".1234" gives 123.
        for (int scale = 100; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
            milliseconds += (text[at] - '0') * scale;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    const std::optional<int> zone = ZoneMinutes(text, at);
    if (!zone) {
        return std::nullopt;
    }
    const std::int64_t seconds = DaysSinceEpoch(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                                 *second - std::int64_t{*zone} * 60;
    return seconds * 1000 + milliseconds;
}

// A maximum of 0 or less turns the check off.
QString WriteAgeProblem(std::int64_t issuedMs, std::int64_t nowMs, int maxAgeSeconds) {
    if (maxAgeSeconds <= 0) {
        return QString();
    }
    // The age is rounded toward zero in whole seconds. With a limit of 60, 60999 ms passes and
    // 61000 ms does not; -61500 ms counts as 61 s ahead and fails.
    const std::int64_t ageSeconds = (nowMs - issuedMs) / 1000;
    if (ageSeconds > maxAgeSeconds) {
        return QStringLiteral("the write is %1 s old, older than %2 s").arg(ageSeconds).arg(maxAgeSeconds);
    }
    if (-ageSeconds > maxAgeSeconds) {
        return QStringLiteral("the write is dated %1 s ahead of the server's clock, more than %2 s")
            .arg(-ageSeconds)
            .arg(maxAgeSeconds);
    }
    return QString();
}

// MQTT forbids wildcards and NUL in a topic name, and a topic name holds at most 65535 bytes.
bool IsTopicName(const QByteArray& topic) {
    return !topic.isEmpty() && topic.size() <= 65535 && !topic.contains('+') && !topic.contains('#') &&
           !topic.contains('\0');
}

// With prefix "vek/h", the topic "vek/h/dev/var/set" gives "dev" and "var" as they stand, still
// escaped. Topics with more or fewer levels, an empty name, or a last level other than "set" are
// refused.
std::optional<TSetTopic> ParseSetTopic(const QByteArray& prefix, const QByteArray& topic) {
    if (!topic.startsWith(prefix + '/')) {
        return std::nullopt;
    }
    const QList<QByteArray> levels = topic.mid(prefix.size() + 1).split('/');
    if (levels.size() != 3 || levels[2] != "set" || levels[0].isEmpty() || levels[1].isEmpty()) {
        return std::nullopt;
    }
    return TSetTopic{levels[0], levels[1]};
}
