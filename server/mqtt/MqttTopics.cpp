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
        out += "null";  // JSON has no infinities
        return;
    }
    out += ValueText(static_cast<std::int16_t>(dataType), value);
}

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

QByteArray StatePayload(const QString& stateText, const QString& errorText, bool connected) {
    QByteArray out = "{\"state\":";
    AppendJsonString(out, stateText);
    out += ",\"error\":";
    AppendJsonString(out, errorText);
    out += connected ? ",\"connected\":true}" : ",\"connected\":false}";
    return out;
}

QByteArray ResultPayload(const QString& error) {
    if (error.isEmpty()) {
        return "{\"ok\":true}";
    }
    QByteArray out = "{\"ok\":false,\"error\":";
    AppendJsonString(out, error);
    out += '}';
    return out;
}

std::variant<double, QString> ParseWritePayload(const QByteArray& payload) {
    if (payload.size() > kMaxWritePayload) {
        return QStringLiteral("the payload is longer than %1 bytes").arg(kMaxWritePayload);
    }
    // Wrapped in an array, a bare number or boolean parses as JSON too.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson("[" + payload.trimmed() + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        return QStringLiteral("the payload is neither a number nor {\"v\": number}");
    }
    QJsonValue value = document.array().at(0);
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        if (object.size() != 1 || !object.contains(QStringLiteral("v"))) {
            return QStringLiteral("the payload's object holds other keys than \"v\"");
        }
        value = object.value(QStringLiteral("v"));
    }
    if (value.isBool()) {
        return value.toBool() ? 1.0 : 0.0;
    }
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        return QStringLiteral("the value is not a number");
    }
    return value.toDouble();
}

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
