// Topic names and payloads of the MQTT publisher.

#include "server/mqtt/MqttTopics.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <random>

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
    const QJsonObject state =
        QJsonDocument::fromJson(StatePayload(QStringLiteral("运行 \"ok\""), QStringLiteral("无"), true))
            .object();
    EXPECT_EQ(state["state"].toString(), QStringLiteral("运行 \"ok\""));
    EXPECT_EQ(state["connected"], QJsonValue(true));
    EXPECT_EQ(ResultPayload(QString()), R"({"ok":true})");
    EXPECT_EQ(QJsonDocument::fromJson(ResultPayload(QStringLiteral("a \"b\""))).object()["error"].toString(),
              QStringLiteral("a \"b\""));
}

TEST(MqttTopics, WritePayloads) {
    const struct {
        QByteArray payload;
        std::optional<double> value;  // none: refused
    } cases[] = {
        {"77", 77},
        {" -1.5\n", -1.5},
        {R"({"v": 2})", 2},
        {"true", 1},
        {R"({"v":false})", 0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1,2", std::nullopt},
        {"[1]", std::nullopt},
        {R"("5")", std::nullopt},
        {R"({"v":1,"x":2})", std::nullopt},
        {R"({"x":1})", std::nullopt},
        {"1e999", std::nullopt},
        {"null", std::nullopt},
        {QByteArray(300, ' ') + "1", std::nullopt},  // longer than a write needs
    };
    for (const auto& c : cases) {
        const std::variant<double, QString> parsed = ParseWritePayload(c.payload);
        if (c.value) {
            ASSERT_TRUE(std::holds_alternative<double>(parsed)) << c.payload.toStdString();
            EXPECT_EQ(std::get<double>(parsed), *c.value) << c.payload.toStdString();
        } else {
            ASSERT_TRUE(std::holds_alternative<QString>(parsed)) << c.payload.toStdString();
            EXPECT_FALSE(std::get<QString>(parsed).isEmpty());
        }
    }
}

TEST(MqttTopics, SetTopicsAreThreeLevelsUnderThePrefix) {
    const std::optional<TSetTopic> set = ParseSetTopic("vek/host", "vek/host/Pump%2F1/Temp/set");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->Device, "Pump%2F1");
    EXPECT_EQ(set->Variable, "Temp");
    for (const QByteArray topic :
         {"vek/host/Pump/Temp", "vek/host/Pump/Temp/set/result", "vek/hostX/Pump/Temp/set",
          "vek/host//Temp/set", "other/Pump/Temp/set", "vek/host/Pump/Temp/get"}) {
        EXPECT_FALSE(ParseSetTopic("vek/host", topic).has_value()) << topic.toStdString();
    }
}
