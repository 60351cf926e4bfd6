#pragma once

// The MQTT publisher's side of the run-time core: what changed since the last look, as messages,
// and client writes with their results. Works on the caller's thread and takes the core lock only
// for the time of a copy, waited for in slices and given up once `stopping` is set.
//
// A variable is published when its value or quality differs from what was published last, so a
// publisher that falls behind sends each variable's newest value once instead of every update;
// write results are kept until they are taken, each with the client's id, response topic and
// correlation data.

#include "server/core/ServerContext.h"
#include "server/mqtt/MqttTopics.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

class TVekIOServer;
class TVekMain;
class TVekVarItem;

struct TMqttMessage {
    QByteArray Topic;
    QByteArray Payload;
    bool Retain = false;
};

// Where a client wants the result of its write: its MQTT 5 response topic (empty: the write's topic
// and "/result") and the correlation data to send with it.
struct TMqttReplyTo {
    QByteArray ResponseTopic;
    std::optional<QByteArray> Correlation;
};

// The result of a client's write, never retained.
struct TMqttResult {
    QByteArray Topic;
    QByteArray Payload;
    std::optional<QByteArray> Correlation;
    bool Ok = false;
};

class TMqttFeed {
  public:
    static constexpr std::int64_t kWriteTimeoutMs = 30000;

    // main outlives the feed. Builds the topic names under the core lock; with `stopping` set
    // before that, the feed has no devices. A write whose "ts" is more than writeMaxAgeSeconds old or
    // ahead of the wall clock is refused (0: any age).
    TMqttFeed(TVekMain& main, const QByteArray& prefix, bool retain, int writeMaxAgeSeconds,
              const std::atomic<bool>& stopping, std::int64_t writeTimeoutMs = kWriteTimeoutMs);

    // The values and device states that changed since the last call (everything after Republish),
    // appended to `out`; false when the lock was given up.
    bool Collect(std::vector<TMqttMessage>& out);
    // The next Collect publishes everything again (after a reconnect).
    void Republish();

    // A client's message on "<prefix>/<device>/<variable>/set": queues the write with a ticket and
    // returns nothing, or returns the result at once (bad payload, unknown or read-only variable, a
    // write too old or dated ahead, a response topic that cannot be one, stopping). Other topics
    // are ignored (nothing).
    std::optional<TMqttResult> Write(const QByteArray& topic, const QByteArray& payload,
                                     const TMqttReplyTo& replyTo = {});
    // Results of queued writes now known: the device's answer, a drop from a full queue, or, past
    // the time-out, a write never sent (taken out of its queue) or one sent and not acknowledged
    // that waits in the queue for the device to answer again (left there). A write in flight, or
    // in a serial or LAN cycle under way, is waited for until it is settled or queued again.
    void TakeResults(std::vector<TMqttResult>& out);
    // Queued writes whose result is not known yet.
    std::size_t WritesWaiting() const { return waiting_.size(); }

    // Told by the core (under its lock, any thread).
    void OnSettled(std::uint64_t ticket, TWriteOutcome outcome);

    QByteArray SetTopicFilter() const { return prefix_ + "/+/+/set"; }

  private:
    struct TVarTopic {
        TVekVarItem* Var = nullptr;
        QByteArray Topic;
        bool Published = false;
        std::optional<double> Value;  // none: the device had delivered none
        bool Good = false;
    };
    struct TDeviceTopics {
        QByteArray StateTopic;
        QByteArray State;  // the payload published last; empty: none yet
        std::vector<TVarTopic> Vars;
        QHash<QByteArray, std::size_t> VarByLevel;
    };
    // Where a write's result goes and the id it carries.
    struct TAnswer {
        QByteArray Topic;
        std::optional<QByteArray> Correlation;
        std::optional<QString> Id;

        TMqttResult With(const QString& error) const;
    };
    struct TWaiting {
        TAnswer Answer;
        std::int64_t Deadline = 0;
        const TVekIOServer* Owner = nullptr;  // the IO server whose queue took it
    };

    void BuildTopics();
    std::int64_t NowMs() const;
    // Queues a write to the target: nothing, or why it is refused at once.
    std::optional<QString> Queue(const TSetTopic& target,
                                 const std::variant<TWriteRequest, TWritePayloadProblem>& write,
                                 const TAnswer& answer);

    TVekMain& main_;
    const std::atomic<bool>& stopping_;
    QByteArray prefix_;
    bool retain_;
    int writeMaxAgeSeconds_;
    std::int64_t writeTimeoutMs_;
    std::vector<TDeviceTopics> devices_;
    QHash<QByteArray, std::size_t> deviceByLevel_;
    bool republish_ = true;

    std::uint64_t lastTicket_ = 0;
    std::map<std::uint64_t, TWaiting> waiting_;
    std::mutex settledLock_;
    std::deque<std::pair<std::uint64_t, TWriteOutcome>> settled_;  // under settledLock_
};
