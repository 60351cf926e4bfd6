// Topic names and payloads of the MQTT publisher.

#include "server/mqtt/MqttTopics.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <random>

// '/', '+', '#' and '%' become escapes, so a name stays within one level. '%' itself becomes %25,
// so a name that reads "%2F" cannot pass for an escaped slash. '$' is escaped only at the start,
// where MQTT reserves it for broker topics. NUL, which MQTT forbids in topic names, is escaped
// too. Spaces and non-ASCII text pass as UTF-8.
TEST(MqttTopics, NamesAreEscapedWithinTheirLevel) {
    const struct {
        QString name;
        QByteArray level;
    } cases[] = {
        {QStringLiteral("Temp"), "Temp"},
        {QStringLiteral("Flow/h"), "Flow%2Fh"},
        {QStringLiteral("a+b#c"), "a%2Bb%23c"},
        {QStringLiteral("100%"), "100%25"},
        {QStringLiteral("%2F"), "%252F"},  // an escape's own text stays apart from an escape
        {QStringLiteral("$state"), "%24state"},
        {QStringLiteral("cost$"), "cost$"},
        {QString(QChar(0)) + QStringLiteral("x"), "%00x"},
        {QStringLiteral("泵站 1"), QStringLiteral("泵站 1").toUtf8()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeTopicLevel(c.name), c.level) << c.name.toStdString();
    }
}

// -1 must give the last millisecond of the previous second, not round toward zero. The random part
// compares 2000 times with QDateTime, and the fixed seed makes each run the same.
TEST(MqttTopics, TimestampsAreIsoUtcWithMilliseconds) {
    EXPECT_EQ(IsoUtcText(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(IsoUtcText(951782400123), "2000-02-29T00:00:00.123Z");
    EXPECT_EQ(IsoUtcText(-1), "1969-12-31T23:59:59.999Z");
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> within(-2208988800000, 7258118400000);  // 1900..2200
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t ms = within(random);
        ASSERT_EQ(IsoUtcText(ms),
                  QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1())
            << ms;
    }
}

// Quality maps to "good" or "bad", and a missing timestamp gives "ts":null. A missing value and
// NaN both give "v":null.
TEST(MqttTopics, ValuePayloadsByType) {
    EXPECT_EQ(ValuePayload(1, 1, true, 0), R"({"v":true,"q":"good","ts":"1970-01-01T00:00:00.000Z"})");
    EXPECT_EQ(ValuePayload(1, 0, false, std::nullopt), R"({"v":false,"q":"bad","ts":null})");
    EXPECT_EQ(ValuePayload(2, -1234, true, std::nullopt), R"({"v":-1234,"q":"good","ts":null})");
    // A float is an IEEE single on the link: its shortest single-precision text.
    EXPECT_EQ(ValuePayload(3, static_cast<float>(21.7), true, std::nullopt),
              R"({"v":21.7,"q":"good","ts":null})");
    EXPECT_EQ(ValuePayload(3, std::numeric_limits<double>::quiet_NaN(), false, std::nullopt),
              R"({"v":null,"q":"bad","ts":null})");
    // Before the device delivered a value there is none, whatever the type.
    EXPECT_EQ(ValuePayload(1, std::nullopt, false, std::nullopt), R"({"v":null,"q":"bad","ts":null})");
    // Parsed back rather than compared as text, since the quotes in the state must come out
    // JSON-escaped.
    const QJsonObject state =
        QJsonDocument::fromJson(StatePayload(QStringLiteral("运行 \"ok\""), QStringLiteral("无"), true))
            .object();
    EXPECT_EQ(state["state"].toString(), QStringLiteral("运行 \"ok\""));
    EXPECT_EQ(state["connected"], QJsonValue(true));
}

TEST(MqttTopics, ResultPayloadsEchoTheId) {
    // A null id leaves "id" out, while an empty but non-null id is echoed as "". A non-empty error
    // makes "ok" false.
    EXPECT_EQ(ResultPayload(QString()), R"({"ok":true})");
    EXPECT_EQ(ResultPayload(QString(), QStringLiteral("w-1")), R"({"ok":true,"id":"w-1"})");
    EXPECT_EQ(ResultPayload(QStringLiteral("refused"), QStringLiteral("")),
              R"({"ok":false,"error":"refused","id":""})");
    const QJsonObject quoted =
        QJsonDocument::fromJson(ResultPayload(QStringLiteral("a \"b\""), QStringLiteral("泵 \"7\"\n")))
            .object();
    EXPECT_EQ(quoted["error"].toString(), QStringLiteral("a \"b\""));
    EXPECT_EQ(quoted["id"].toString(), QStringLiteral("泵 \"7\"\n"));
    EXPECT_EQ(quoted["ok"], QJsonValue(false));
}

TEST(MqttTopics, WritePayloads) {
    constexpr std::int64_t kTs = 1797273663250;                                  // 2026-12-14T18:41:03.250Z
    const QString longestId = QString(21, QChar(0x6CF5)) + QStringLiteral("x");  // 3 x 21 + 1 bytes
    // Each payload and the request it parses to: value, id and issued time. The longest id is
    // exactly 64 bytes and is taken; one byte more is refused below. "true" gives 1 and an empty
    // id gives a null one. The offsets +02:00 and -05:30 land on the same UTC millisecond, and a
    // time without a fraction lands 250 ms earlier.
    const struct {
        QByteArray payload;
        TWriteRequest request;
    } taken[] = {
        // Plain numbers, booleans and {"v": ...}, as they always were.
        {"77", {77, {}, {}}},
        {" -1.5\n", {-1.5, {}, {}}},
        {R"({"v": 2})", {2, {}, {}}},
        {"true", {1, {}, {}}},
        {R"({"v":false})", {0, {}, {}}},
        // Ids.
        {R"({"v": 5, "id": "a-1"})", {5, QStringLiteral("a-1"), {}}},
        {R"({"id": "", "v": true})", {1, QString(), {}}},
        {R"({"v":1,"id":")" + longestId.toUtf8() + R"("})", {1, longestId, {}}},
        {R"({"v":1,"id":"\u0001\u0002"})", {1, QStringLiteral("\u0001\u0002"), {}}},
        // Times.
        {R"({"v":3,"ts":"2026-12-14T18:41:03.250Z"})", {3, {}, kTs}},
        {R"({"v":3,"ts":"2026-12-14T20:41:03.250+02:00","id":"f"})", {3, QStringLiteral("f"), kTs}},
        {R"({"v":3,"ts":"2026-12-14T13:11:03.25-05:30"})", {3, {}, kTs}},
        {R"({"v":3,"ts":"2026-12-14T18:41:03Z"})", {3, {}, kTs - 250}},
    };
    for (const auto& c : taken) {
        const auto parsed = ParseWritePayload(c.payload);
        // The streamed message is built only when the assertion fails, that is when parsed holds a
        // problem, so the std::get there finds one.
        ASSERT_TRUE(std::holds_alternative<TWriteRequest>(parsed))
            << c.payload.toStdString() << ": "
            << std::get<TWritePayloadProblem>(parsed).Problem.toStdString();
        EXPECT_EQ(std::get<TWriteRequest>(parsed), c.request) << c.payload.toStdString();
    }

    // A refused payload names its id only if one was read. An id that is too long or not a string
    // gives none, but once a string id is read, later problems still carry it so the result can
    // echo it. 1e999 overflows and is no number. The 601-byte payload would be a number after
    // trimming, yet its length refuses it.
    const struct {
        QByteArray payload;
        std::optional<QString> id;  // the id the refusal names
        const char* problem;        // a part of the refusal
    } refused[] = {
        {"", {}, "neither a number"},
        {"abc", {}, "neither a number"},
        {"1,2", {}, "neither a number"},
        {"[1]", {}, "not a number"},
        {R"("5")", {}, "not a number"},
        {R"({"v":1,"x":2})", {}, "other keys"},
        {R"({"x":1})", {}, "other keys"},
        {"1e999", {}, "neither a number"},
        {"null", {}, "not a number"},
        {QByteArray(600, ' ') + "1", {}, "longer than 512 bytes"},
        // Ids that are none, not echoed.
        {R"({"v":1,"id":")" + QByteArray(kMaxWriteIdBytes + 1, 'x') + R"("})",
         {},
         "the id is longer than 64 bytes"},
        {R"({"v":1,"id":7})", {}, "the id is not a string"},
        {R"({"v":1,"id":null})", {}, "the id is not a string"},
        {R"({"v":1,"id":["a"]})", {}, "the id is not a string"},
        // Refused with the id read.
        {R"({"v":"on","id":"b"})", QStringLiteral("b"), "the value is not a number"},
        {R"({"id":"c"})", QStringLiteral("c"), "has no \"v\""},
        {R"({"v":1,"id":"d","x":0})", QStringLiteral("d"), "other keys"},
        {R"({"v":1,"id":"e","ts":"yesterday"})", QStringLiteral("e"), "the ts is not an ISO 8601 time"},
        {R"({"v":3,"ts":"2026-12-14T18:41:03"})", {}, "the ts is not"},  // no zone
        {R"({"v":3,"ts":"2026-02-30T18:41:03Z"})", {}, "the ts is not"},
        {R"({"v":3,"ts":1797273663})", {}, "the ts is not"},
        {R"({"v":3,"ts":null})", {}, "the ts is not"},
    };
    for (const auto& c : refused) {
        const auto parsed = ParseWritePayload(c.payload);
        ASSERT_TRUE(std::holds_alternative<TWritePayloadProblem>(parsed)) << c.payload.toStdString();
        const TWritePayloadProblem& problem = std::get<TWritePayloadProblem>(parsed);
        EXPECT_TRUE(problem.Problem.contains(QLatin1String(c.problem)))
            << c.payload.toStdString() << ": " << problem.Problem.toStdString();
        // nullopt means the refusal echoes no id.
        EXPECT_EQ(problem.Id, c.id) << c.payload.toStdString();
    }
}

// A worked case: "1970-01-01T01:00:00+01:00" is 01:00 local minus one hour, so 0 ms. Taken:
// lowercase t and z, offsets with or without a colon or as hours alone, a comma fraction, digits
// beyond the millisecond cut off, second 60, and years 0000 to 9999. Refused: no zone, a space
// separator, no seconds, a one-digit month, an empty fraction, trailing text, offsets of 24 hours
// or 60 minutes, impossible dates such as the 1900 leap day, hour 24, and a signed year.
TEST(MqttTopics, IsoTimesWithTheirZones) {
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01t00:00:00.001z", 1},
        {"1970-01-01T01:00:00+01:00", 0},
        {"1970-01-01T01:00:00+0100", 0},
        {"1970-01-01T01:00:00+01", 0},
        {"1969-12-31T23:00:00-01:00", 0},
        {"1969-12-31T23:59:59.999Z", -1},
        {"1970-01-01T00:00:00,5Z", 500},
        {"1970-01-01T00:00:00.123456789Z", 123},  // cut off, not rounded
        {"2000-02-29T00:00:00.123Z", 951782400123},
        {"2016-12-31T23:59:60Z", 1483228800000},  // a leap second counts as the next one
        {"0000-01-01T00:00:00Z", -62167219200000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        {"1970-01-01T00:00:00", std::nullopt},
        {"1970-01-01 00:00:00Z", std::nullopt},
        {"1970-01-01T00:00Z", std::nullopt},
        {"1970-1-01T00:00:00Z", std::nullopt},
        {"1970-01-01T00:00:00.Z", std::nullopt},
        {"1970-01-01T00:00:00Z ", std::nullopt},
        {"1970-01-01T00:00:00+1:00", std::nullopt},
        {"1970-01-01T00:00:00+24:00", std::nullopt},
        {"1970-01-01T00:00:00+01:60", std::nullopt},
        {"1970-01-01T00:00:00+01:", std::nullopt},
        {"1970-13-01T00:00:00Z", std::nullopt},
        {"1970-00-01T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2023-04-31T00:00:00Z", std::nullopt},
        {"2023-04-30T24:00:00Z", std::nullopt},
        {"2023-04-30T23:60:00Z", std::nullopt},
        {"2023-04-30T23:59:61Z", std::nullopt},
        {"+2023-04-30T23:59:59Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIsoTime(c.text), c.ms) << c.text;
    }
    // Whatever IsoUtcText writes reads back.
    std::mt19937_64 random(11);
    // The range spans years 0000 to 9999, the same bounds as the fixed cases above.
    std::uniform_int_distribution<std::int64_t> within(-62167219200000, 253402300799999);
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t ms = within(random);
        ASSERT_EQ(ParseIsoTime(IsoUtcText(ms)), ms) << IsoUtcText(ms).toStdString();
    }
}

// Age is counted in whole seconds, cut off. 60999 ms is 60 s and is taken with a limit of 60,
// while 61000 ms is 61 s, over the limit. The same holds for a write dated ahead, and a limit of 0
// takes any age.
TEST(MqttTopics, AWriteMayBeAsOldOrAsFarAheadAsTheLimit) {
    constexpr std::int64_t kNow = 1797273663250;
    const struct {
        std::int64_t issued;
        int maxAge;
        const char* problem;  // empty: taken
    } cases[] = {
        {kNow, 60, ""},
        {kNow - 60999, 60, ""},
        {kNow - 61000, 60, "the write is 61 s old, older than 60 s"},
        {kNow - 3600000, 60, "the write is 3600 s old, older than 60 s"},
        {kNow + 60999, 60, ""},
        {kNow + 61000, 60, "the write is dated 61 s ahead of the server's clock, more than 60 s"},
        {kNow - 3600000, 0, ""},  // no limit
        {kNow + 3600000, 0, ""},
        {kNow - 2000, 1, "the write is 2 s old, older than 1 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WriteAgeProblem(c.issued, kNow, c.maxAge), QString::fromUtf8(c.problem))
            << c.issued - kNow << " ms, " << c.maxAge << " s";
    }
}

TEST(MqttTopics, ResponseTopicsAreTopicNames) {
    // A topic name for publishing is non-empty and has no '+', '#' or NUL. Leading or trailing
    // slashes and a leading '$' are allowed.
    for (const QByteArray topic : {"r", "a/b/c", "clients/泵/reply", "/x/", "$x"}) {
        EXPECT_TRUE(IsTopicName(topic)) << topic.toStdString();
    }
    for (const QByteArray& topic :
         {QByteArray(), QByteArray("a/+/b"), QByteArray("a/#"), QByteArray("a\0b", 3)}) {
        EXPECT_FALSE(IsTopicName(topic)) << topic.toStdString();
    }
}

TEST(MqttTopics, SetTopicsAreThreeLevelsUnderThePrefix) {
    // A set topic is exactly the prefix, device, variable and "set". The levels come back still
    // escaped, so the device is "Pump%2F1", not a name with a slash.
    const std::optional<TSetTopic> set = ParseSetTopic("vek/host", "vek/host/Pump%2F1/Temp/set");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->Device, "Pump%2F1");
    EXPECT_EQ(set->Variable, "Temp");
    // Refused: no "set", an extra level, a prefix matched only as text ("hostX"), an empty device
    // level, another prefix and another last level.
    for (const QByteArray topic :
         {"vek/host/Pump/Temp", "vek/host/Pump/Temp/set/result", "vek/hostX/Pump/Temp/set",
          "vek/host//Temp/set", "other/Pump/Temp/set", "vek/host/Pump/Temp/get"}) {
        EXPECT_FALSE(ParseSetTopic("vek/host", topic).has_value()) << topic.toStdString();
    }
}
