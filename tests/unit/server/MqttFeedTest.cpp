// The MQTT publisher's view of a server core driven step by step: what it publishes when, and the
// results of writes through it.

#include "server/mqtt/MqttFeed.h"
#include "unit/server/ServerCoreFixture.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <bit>
#include <map>

using namespace servercore;  // NOLINT(google-build-using-namespace)

namespace {

// The write time-out handed to the feed. The tests advance clock_ to one millisecond short of it
// and then onto it, so a write that was never sent is answered exactly when 30000 ms have passed.
constexpr std::int64_t kTimeoutMs = 30000;
// The feed's age limit for a write's "ts". A write 600 s old exceeds it; a feed built with 0
// instead takes any age.
constexpr int kMaxAgeSeconds = 60;

// Works for both TMqttMessage and TMqttResult, since it uses only Topic and Payload. A topic that
// shows up twice in one batch fails the test, and the later payload wins in the map.
template <class Message>
std::map<QByteArray, QByteArray> ByTopic(const std::vector<Message>& messages) {
    std::map<QByteArray, QByteArray> out;
    for (const Message& m : messages) {
        EXPECT_FALSE(out.contains(m.Topic)) << "once per collect: " << m.Topic.toStdString();
        out[m.Topic] = m.Payload;
    }
    return out;
}

// Messages of the device "Pump/1" (the other one keeps trying to log in meanwhile).
std::size_t Pumps(const std::map<QByteArray, QByteArray>& messages) {
    // "Pump/1" appears in topics with its slash encoded as %2F. The prefix therefore matches only
    // that device's messages, and those of 10000000016 are left out.
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(), [](const auto& m) { return m.first.startsWith("p/Pump%2F1/"); }));
}

// QJsonDocument yields an empty object for a payload that is not a JSON object. A missing key then
// compares as undefined instead of failing the call.
QJsonObject Json(const QByteArray& payload) {
    return QJsonDocument::fromJson(payload).object();
}

class MqttFeedCore : public ServerCore {
  protected:
    // Device "Pump/1" with v1 (switch), "a/b" (integer), v3 (float), v4 (hidden), v5 (read-only)
    // and a device that is never reached.
    void SetUp() override {
        ServerCore::SetUp();
        // The configuration is written before Boot so that the booted main object reads it.
        // Vars[1] becomes "a/b", Vars[3] (v4) is hidden and Vars[4] (v5) is made read-only with RW
        // = 1.
        WriteConfig([](TOpcCfgFile& cfg) {
            AddDevice(cfg, "10000000008", 5);
            cfg.Projects.back()->DispName = QStringLiteral("Pump/1");
            TOpcIOServerCfg& io = *cfg.Projects.back()->IOServers.back();
            io.Vars[1].Name = QStringLiteral("a/b");
            io.Vars[3].Hide = true;
            io.Vars[4].RW = 1;
            // The second device has no display name, so its topics use its device name.
            AddDevice(cfg, "10000000016", 2);
        });
        Boot();
        // Created after Boot because it takes the booted main object. It shares stopping_ with the
        // fixture and uses the prefix "p", the age limit and the write time-out above.
        feed_ = std::make_unique<TMqttFeed>(*main_, "p", true, kMaxAgeSeconds, stopping_, kTimeoutMs);
        // Routes each settled write's ticket and outcome to the feed. This is how the
        // acknowledgements and refusals in the tests below become results.
        main_->SetWriteSettled(
            [this](std::uint64_t ticket, TWriteOutcome outcome) { feed_->OnSettled(ticket, outcome); });
    }
    // The callback refers to feed_, so it is cleared before the fixture goes away and the main
    // object stops calling into the feed.
    void TearDown() override { main_->SetWriteSettled({}); }

    // Also checks that Collect reports success and that every message is retained.
    std::map<QByteArray, QByteArray> Collect() {
        std::vector<TMqttMessage> messages;
        EXPECT_TRUE(feed_->Collect(messages));
        for (const TMqttMessage& m : messages) {
            EXPECT_TRUE(m.Retain);
        }
        return ByTopic(messages);
    }
    // Keyed by topic, so two results on one topic would fail. AllResults keeps them all for tests
    // where that happens.
    std::map<QByteArray, QByteArray> Results() { return ByTopic(AllResults()); }
    std::vector<TMqttResult> AllResults() {
        std::vector<TMqttResult> results;
        feed_->TakeResults(results);
        return results;
    }
    // Steps until a read leaves and answers it.
    void AnswerAllReads(std::uint32_t integer, float real) {
        // Counts the reads sent before stepping. The loop then runs until a new read leaves,
        // giving up after 100 steps.
        const std::size_t before = Sent(ptIORead).size();
        for (int i = 0; i < 100 && Sent(ptIORead).size() == before; ++i) {
            Step();
        }
        ASSERT_GT(Sent(ptIORead).size(), before);
        // Id 3 (v3) gets the float's bits and id 1 (v1, the switch) gets 1. Every other id gets
        // the integer. AnswerAllReads(42, 2.5F) thus makes a/b and v5 read 42 and v3 read 2.5.
        AnswerRead(Sent(ptIORead).back(), [&](int id) {
            return id == 3 ? std::bit_cast<std::uint32_t>(real) : id == 1 ? 1u : integer;
        });
    }

    std::atomic<bool> stopping_{false};
    std::unique_ptr<TMqttFeed> feed_;
};

TEST_F(MqttFeedCore, PublishesWhatChangedOnceAndEverythingAfterARepublish) {
    // Before any answer: states, and every visible variable with bad quality and no time.
    std::map<QByteArray, QByteArray> first = Collect();
    // The eight are: two $state topics; v1, a/b, v3 and v5 of Pump/1 (v4 is hidden); and v1 and v2
    // of 10000000016.
    EXPECT_EQ(first.size(), 2u + 4u + 2u) << "two states, four visible variables of Pump/1, two of the other";
    EXPECT_EQ(Json(first["p/Pump%2F1/$state"])["connected"], QJsonValue(false));
    EXPECT_EQ(first["p/Pump%2F1/a%2Fb"], R"({"v":null,"q":"bad","ts":null})")
        << "no value before the first read";
    EXPECT_FALSE(first.contains("p/Pump%2F1/v4")) << "hidden";
    EXPECT_TRUE(first.contains("p/10000000016/v1")) << "no display name: the device name";
    // A second collect with no new data publishes nothing.
    EXPECT_TRUE(Collect().empty()) << "nothing changed";

    TVekIOServer& io = Connect(/*maxReadIds=*/8, 3, 8, /*varCount=*/5);
    AnswerAllReads(42, 2.5F);
    std::map<QByteArray, QByteArray> connected = Collect();
    EXPECT_EQ(Json(connected["p/Pump%2F1/$state"])["connected"], QJsonValue(true));
    const QJsonObject ab = Json(connected["p/Pump%2F1/a%2Fb"]);
    EXPECT_EQ(ab["v"].toInt(), 42);
    EXPECT_EQ(ab["q"].toString(), QStringLiteral("good"));
    EXPECT_TRUE(ab["ts"].isString());
    EXPECT_EQ(Json(connected["p/Pump%2F1/v3"])["v"].toDouble(), 2.5);
    EXPECT_EQ(Pumps(connected), 5u) << "the state and the four visible variables";

    // Only what changed; the same value read again is not sent again.
    io.ForceRefresh = 1;
    // Against the previous answer only a/b and v5 move, from 42 to 43. v1 stays 1 and v3 stays
    // 2.5, so two variable messages follow.
    AnswerAllReads(43, 2.5F);
    std::map<QByteArray, QByteArray> next = Collect();
    ASSERT_EQ(Pumps(next), 2u) << "a/b and v5 changed";
    EXPECT_EQ(Json(next["p/Pump%2F1/a%2Fb"])["v"].toInt(), 43);

    // After this, the next collect sends all eight topics again, changed or not.
    feed_->Republish();
    EXPECT_EQ(Collect().size(), 8u);
}

TEST_F(MqttFeedCore, AWriteIsAnsweredByTheDevicesAcknowledgementOrRefusal) {
    Connect(8, 3, 8, 5);
    AnswerAllReads(42, 2.5F);
    Collect();
    // No result means the write was queued. A result would mean it was answered at once.
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", "7").has_value()) << "queued";
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/v3/set", R"({"v": 1.5})").has_value());
    EXPECT_EQ(feed_->WritesWaiting(), 2u);
    Step(8);
    // Both queued writes leave in a single IO write packet.
    ASSERT_EQ(Sent(ptIOWrite).size(), 1u);
    EXPECT_TRUE(Results().empty()) << "sent, not answered";
    EXPECT_FALSE(Collect().contains("p/Pump%2F1/a%2Fb")) << "a write not acknowledged is no value";
    // The one acknowledgement settles both writes. Each gets an ok result, and the written value
    // is only then published with good quality.
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    const std::map<QByteArray, QByteArray> acknowledged = Results();
    EXPECT_EQ(acknowledged.at("p/Pump%2F1/a%2Fb/set/result"), R"({"ok":true})");
    EXPECT_EQ(acknowledged.at("p/Pump%2F1/v3/set/result"), R"({"ok":true})");
    std::map<QByteArray, QByteArray> values = Collect();
    EXPECT_EQ(Json(values["p/Pump%2F1/a%2Fb"])["v"].toInt(), 7);
    EXPECT_EQ(Json(values["p/Pump%2F1/a%2Fb"])["q"].toString(), QStringLiteral("good"));

    // A refused write is never published: the device's value stays.
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", "777").has_value());
    Step(8);
    // Until the device answers, the unacknowledged 777 is not published.
    EXPECT_TRUE(Collect().empty());
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptDevNAK));
    EXPECT_EQ(Json(Results().at("p/Pump%2F1/a%2Fb/set/result"))["error"].toString(),
              QStringLiteral("the device refused the write"));
    // After the refusal the published a/b stays 7, so there is still nothing to collect.
    EXPECT_TRUE(Collect().empty());
    EXPECT_EQ(feed_->WritesWaiting(), 0u);

    // Answered at once, nothing queued.
    const struct {
        QByteArray topic;
        QByteArray payload;
        QString error;
    } refused[] = {
        {"p/Pump%2F1/v5/set", "1", QStringLiteral("the variable is read-only")},
        {"p/Pump%2F1/v4/set", "1", QStringLiteral("unknown device or variable")},  // hidden
        {"p/Nobody/v1/set", "1", QStringLiteral("unknown device or variable")},
        {"p/Pump%2F1/v1/set", "on", QStringLiteral("the payload is neither a number nor {\"v\": number}")},
        // What the variable cannot hold exactly.
        {"p/Pump%2F1/a%2Fb/set", "1.7", QStringLiteral("the variable holds whole numbers only")},
        {"p/Pump%2F1/a%2Fb/set", "3000000000", QStringLiteral("the value is out of the variable's range")},
        {"p/Pump%2F1/v3/set", "1e300", QStringLiteral("the value is out of the variable's range")},
        {"p/Pump%2F1/v1/set", "0.5", QStringLiteral("a switch takes false or true, 0 or 1")},
        {"p/Pump%2F1/v1/set", "2", QStringLiteral("a switch takes false or true, 0 or 1")},
    };
    // Each case is answered at once on the write topic plus "/result". It is never queued, which
    // the empty queue checked after the loop confirms.
    for (const auto& r : refused) {
        const std::optional<TMqttResult> result = feed_->Write(r.topic, r.payload);
        ASSERT_TRUE(result.has_value()) << r.topic.toStdString();
        EXPECT_EQ(result->Topic, r.topic + "/result");
        EXPECT_FALSE(result->Ok);
        EXPECT_EQ(Json(result->Payload)["error"].toString(), r.error);
    }
    // A topic that does not end in "/set" yields no result and queues nothing.
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/v1/get", "1").has_value()) << "not a write topic: ignored";
    EXPECT_TRUE(Prj().IO(0).WriteQueue.empty());
}

TEST_F(MqttFeedCore, ASilentDeviceOfARunningProjectIsShownWithItsFault) {
    Connect(8, 3, 8, 5);
    AnswerAllReads(42, 2.5F);
    // While the device answers, the state's error field carries this no-fault text.
    EXPECT_EQ(Json(Collect()["p/Pump%2F1/$state"])["error"].toString(), QStringLiteral("(无)"));
    // The device stops answering while the project stays logged in at its data server.
    for (int i = 0; i < 1000 && Prj().IO(0).IOError == neNone; ++i) {
        Step();
    }
    ASSERT_EQ(Prj().IO(0).IOError, neComm);
    // The project's link is still running. The fault belongs to the IO server, yet the state shows
    // the device as not connected with the communication-fault text.
    ASSERT_EQ(Prj().NetState, nsRunning);
    const QJsonObject state = Json(Collect()["p/Pump%2F1/$state"]);
    EXPECT_EQ(state["state"].toString(), IOStateText(isError));
    EXPECT_EQ(state["error"].toString(), QStringLiteral("通讯故障"));
    EXPECT_EQ(state["connected"], QJsonValue(false));
}

TEST_F(MqttFeedCore, AWriteToADeviceThatDoesNotCommunicateIsTakenBackAfterTheTimeOut) {
    // Project 1 is 10000000016. It is never connected here, so its write can only wait in the
    // queue.
    TVekIOServer& away = Prj(1).IO(0);
    EXPECT_FALSE(feed_->Write("p/10000000016/v2/set", "9").has_value());
    ASSERT_EQ(away.WriteQueue.size(), 1u);
    clock_.Advance(kTimeoutMs - 1);
    EXPECT_TRUE(Results().empty());
    // Advancing the clock alone is enough for the next Results to hold the time-out; no Step is
    // needed.
    clock_.Advance(1);
    const std::map<QByteArray, QByteArray> results = Results();
    EXPECT_EQ(Json(results.at("p/10000000016/v2/set/result"))["error"].toString(),
              QStringLiteral("the device did not communicate within 30 s: the write was not sent"));
    // Taking the write back empties the queue, and the variable's WriteCnt stays 0.
    EXPECT_TRUE(away.WriteQueue.empty()) << "told not sent: it never will be";
    EXPECT_EQ(away.VarItems[1]->WriteCnt, 0);

    // A write already sent is waited for past the time-out: the device may still take it.
    Connect(8, 3, 8, 5);
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", "5").has_value());
    Step(8);
    ASSERT_EQ(Sent(ptIOWrite).size(), 1u);
    // Past the time-out by a full second, yet with no result, because this write had already been
    // sent.
    clock_.Advance(kTimeoutMs + 1000);
    EXPECT_TRUE(Results().empty());
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    EXPECT_EQ(Results().at("p/Pump%2F1/a%2Fb/set/result"), R"({"ok":true})");
}

// The device took the write (its acknowledgements were lost on the way back): past the time-out the
// client hears that it was sent and not acknowledged, never that it was not sent, and the write stays
// queued and goes again once the device answers.
TEST_F(MqttFeedCore, AWriteSentButNotAcknowledgedIsNeverReportedAsNotSent) {
    TVekIOServer& io = Connect(8, 3, 8, 5);
    AnswerAllReads(42, 2.5F);
    Collect();
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", R"({"v": 5, "id": "w"})").has_value());
    // No reads or writes are answered, so the write is sent again until the IO server falls into
    // its error state.
    for (int i = 0; i < 1000 && io.IOState != isError; ++i) {
        Step();
    }
    ASSERT_EQ(io.IOState, isError) << "the device stopped answering";
    EXPECT_GT(Sent(ptIOWrite).size(), 1u) << "sent again before the IO server failed";
    // At the time-out the client hears "sent but not acknowledged". The feed then stops waiting,
    // but the write stays in the queue.
    clock_.Advance(kTimeoutMs);
    const std::vector<TMqttResult> results = AllResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Payload,
              R"({"ok":false,"error":"the write was sent but the device did not acknowledge it within 30 s; )"
              R"(it is sent again when the device answers","id":"w"})");
    EXPECT_EQ(feed_->WritesWaiting(), 0u);
    ASSERT_EQ(io.WriteQueue.size(), 1u) << "not taken back";

    // The device answers again: the write goes once more, and its value is the device's.
    Step(io.RetryTicks);
    ASSERT_EQ(Last().Type(), ptQueryIOClient);
    FeedDeviceList({{kRemote, "Main"}});
    FeedConnectAck(8, 3, 5, 8);
    const std::size_t before = Sent(ptIOWrite).size();
    Step(8);
    ASSERT_EQ(Sent(ptIOWrite).size(), before + 1);
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    // The feed has already reported on this write, so the late acknowledgement adds no second
    // result.
    EXPECT_TRUE(AllResults().empty()) << "one result per write";
    EXPECT_EQ(Json(Collect()["p/Pump%2F1/a%2Fb"])["v"].toInt(), 5);
}

TEST_F(MqttFeedCore, EachResultCarriesTheIdOfItsWrite) {
    Connect(8, 3, 8, 5);
    AnswerAllReads(42, 2.5F);
    // Two quick writes to one variable, answered together.
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", R"({"v": 1, "id": "first"})").has_value());
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", R"({"v": 2, "id": "second"})").has_value());
    // Both writes to a/b leave in one packet, and one acknowledgement settles both. Each result
    // still carries the id of its own write.
    Step(8);
    ASSERT_EQ(Sent(ptIOWrite).size(), 1u);
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    std::vector<TMqttResult> results = AllResults();
    ASSERT_EQ(results.size(), 2u);
    // Sorting by payload makes the check independent of the order the results come in. "first"
    // sorts before "second".
    std::sort(results.begin(), results.end(),
              [](const auto& a, const auto& b) { return a.Payload < b.Payload; });
    EXPECT_EQ(results[0].Payload, R"({"ok":true,"id":"first"})");
    EXPECT_EQ(results[1].Payload, R"({"ok":true,"id":"second"})");
    for (const TMqttResult& r : results) {
        EXPECT_EQ(r.Topic, "p/Pump%2F1/a%2Fb/set/result");
        EXPECT_TRUE(r.Ok);
        // No response topic or correlation was given, so the results carry none.
        EXPECT_FALSE(r.Correlation.has_value());
    }

    // Refused by the device.
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", R"({"v": 3, "id": "nak"})").has_value());
    Step(8);
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptDevNAK));
    results = AllResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Payload, R"({"ok":false,"error":"the device refused the write","id":"nak"})");
    EXPECT_FALSE(results[0].Ok);

    // Refused at once.
    const struct {
        QByteArray topic;
        QByteArray payload;
        QByteArray result;
    } refused[] = {
        {"p/Pump%2F1/v5/set", R"({"v":1,"id":"ro"})",
         R"({"ok":false,"error":"the variable is read-only","id":"ro"})"},
        {"p/Nobody/v1/set", R"({"v":1,"id":"who"})",
         R"({"ok":false,"error":"unknown device or variable","id":"who"})"},
        {"p/Pump%2F1/v1/set", R"({"v":2,"id":"sw"})",
         R"({"ok":false,"error":"a switch takes false or true, 0 or 1","id":"sw"})"},
        {"p/Pump%2F1/v1/set", R"({"v":"on","id":"bad"})",
         R"({"ok":false,"error":"the value is not a number","id":"bad"})"},
        {"p/Pump%2F1/v1/set", R"({"v":1,"id":5})", R"({"ok":false,"error":"the id is not a string"})"},
    };
    // The last case's id is a number, so its error has no id field.
    for (const auto& r : refused) {
        const std::optional<TMqttResult> result = feed_->Write(r.topic, r.payload);
        ASSERT_TRUE(result.has_value()) << r.payload.toStdString();
        EXPECT_EQ(result->Payload, r.result);
    }
    EXPECT_EQ(feed_->WritesWaiting(), 0u);
}

TEST_F(MqttFeedCore, ResultsGoToTheResponseTopicWithTheCorrelationData) {
    Connect(8, 3, 8, 5);
    AnswerAllReads(42, 2.5F);
    // The explicit length keeps the leading zero bytes, making 7 bytes of correlation data.
    const QByteArray correlation("\x00\x01req-7", 7);
    EXPECT_FALSE(
        feed_->Write("p/Pump%2F1/a%2Fb/set", R"({"v":4,"id":"r"})", {"clients/c1/reply", correlation})
            .has_value());
    // An empty response topic falls back to the usual result topic, but the correlation data still
    // travels with it.
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/v3/set", "4", {QByteArray(), QByteArray("c2")}).has_value());
    Step(8);
    Prj().OnReceive(linktest::Harness::Reply(Sent(ptIOWrite).back(), ptIOWriteACK));
    std::vector<TMqttResult> results = AllResults();
    ASSERT_EQ(results.size(), 2u);
    // "clients/..." sorts before "p/...", so the response topic is at index 0.
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.Topic < b.Topic; });
    EXPECT_EQ(results[0].Topic, "clients/c1/reply");
    EXPECT_EQ(results[0].Correlation, correlation);
    EXPECT_EQ(results[0].Payload, R"({"ok":true,"id":"r"})");
    EXPECT_EQ(results[1].Topic, "p/Pump%2F1/v3/set/result") << "no response topic: the usual one";
    EXPECT_EQ(results[1].Correlation, QByteArray("c2"));

    // Refused at once: to the response topic too, unless it cannot be one.
    std::optional<TMqttResult> result =
        feed_->Write("p/Pump%2F1/v5/set", "1", {"clients/c1/reply", QByteArray("c3")});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Topic, "clients/c1/reply");
    EXPECT_EQ(result->Correlation, QByteArray("c3"));
    // A response topic with a wildcard cannot be published to. The refusal goes to the usual
    // result topic, still carrying the correlation data and the write's id.
    result =
        feed_->Write("p/Pump%2F1/a%2Fb/set", R"({"v":1,"id":"w"})", {"clients/+/reply", QByteArray("c4")});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Topic, "p/Pump%2F1/a%2Fb/set/result");
    EXPECT_EQ(result->Correlation, QByteArray("c4"));
    EXPECT_EQ(Json(result->Payload)["error"].toString(),
              QStringLiteral("the response topic is not a topic name (no + or # may be in it)"));
    EXPECT_EQ(Json(result->Payload)["id"].toString(), QStringLiteral("w"));
    EXPECT_TRUE(Prj().IO(0).WriteQueue.empty());
}

TEST_F(MqttFeedCore, AStaleWriteIsRefusedBeforeAnythingIsQueued) {
    Connect(8, 3, 8, 5);
    AnswerAllReads(42, 2.5F);
    // The "ts" fields are built from the wall clock, not from clock_.
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    const auto payload = [](std::int64_t ts) {
        return R"({"v":9,"id":"t","ts":")" + IsoUtcText(ts) + R"("})";
    };
    // Ten minutes either way, so that the test's own time does not count.
    std::optional<TMqttResult> result = feed_->Write("p/Pump%2F1/a%2Fb/set", payload(now - 600000));
    ASSERT_TRUE(result.has_value());
    const QJsonObject old = Json(result->Payload);
    EXPECT_TRUE(old["error"].toString().startsWith(QStringLiteral("the write is 60")))
        << result->Payload.toStdString();
    EXPECT_TRUE(old["error"].toString().endsWith(QStringLiteral(" s old, older than 60 s")));
    EXPECT_EQ(old["id"].toString(), QStringLiteral("t"));
    result = feed_->Write("p/Pump%2F1/a%2Fb/set", payload(now + 600000));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(
        Json(result->Payload)["error"].toString().contains(QStringLiteral("ahead of the server's clock")));
    EXPECT_EQ(feed_->WritesWaiting(), 0u);
    EXPECT_TRUE(Prj().IO(0).WriteQueue.empty()) << "nothing queued";

    // A write stamped now passes and is queued.
    EXPECT_FALSE(feed_->Write("p/Pump%2F1/a%2Fb/set", payload(now)).has_value()) << "a fresh one is queued";
    EXPECT_EQ(Prj().IO(0).WriteQueue.size(), 1u);

    // Without a limit any age goes.
    TMqttFeed unlimited(*main_, "p", true, 0, stopping_, kTimeoutMs);
    EXPECT_FALSE(unlimited.Write("p/Pump%2F1/a%2Fb/set", payload(now - 86400000)).has_value());
    EXPECT_EQ(Prj().IO(0).WriteQueue.size(), 2u);
}

}  // namespace
