#pragma once

// The MQTT publisher's side of the run-time core: what changed since the last look, as messages,
// and client writes with their results. Works on the caller's thread and takes the core lock only
// for the time of a copy, waited for in slices and given up once `stopping` is set.
//
// A variable is published when its value or quality differs from what was published last, so a
// publisher that falls behind sends each variable's newest value once instead of every update;
// write results are kept until they are taken.

#include "server/core/ServerContext.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

class TVekMain;
class TVekVarItem;

struct TMqttMessage {
    QByteArray Topic;
    QByteArray Payload;
    bool Retain = false;
};

class TMqttFeed {
  public:
    static constexpr std::int64_t kWriteTimeoutMs = 30000;

    // main outlives the feed. Builds the topic names under the core lock; with `stopping` set
    // before that, the feed has no devices.
    TMqttFeed(TVekMain& main, const QByteArray& prefix, bool retain, const std::atomic<bool>& stopping,
              std::int64_t writeTimeoutMs = kWriteTimeoutMs);

    // The values and device states that changed since the last call (everything after Republish),
    // appended to `out`; false when the lock was given up.
    bool Collect(std::vector<TMqttMessage>& out);
    // The next Collect publishes everything again (after a reconnect).
    void Republish();

    // A client's message on "<prefix>/<device>/<variable>/set": queues the write with a ticket and
    // returns nothing, or returns the result at once (bad payload, unknown or read-only variable,
    // stopping). Other topics are ignored (nothing).
    std::optional<TMqttMessage> Write(const QByteArray& topic, const QByteArray& payload);
    // Results of queued writes now known: the device's answer, a drop from a full queue, or, past
    // the time-out, a write still unsent (taken out of its queue). Writes already sent are waited
    // for: the link retries them or puts them back in the queue.
    void TakeResults(std::vector<TMqttMessage>& out);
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
    struct TWaiting {
        QByteArray ResultTopic;
        std::int64_t Deadline = 0;
    };

    void BuildTopics();
    std::int64_t NowMs() const;
    TMqttMessage Result(const QByteArray& setTopic, const QString& error) const;

    TVekMain& main_;
    const std::atomic<bool>& stopping_;
    QByteArray prefix_;
    bool retain_;
    std::int64_t writeTimeoutMs_;
    std::vector<TDeviceTopics> devices_;
    QHash<QByteArray, std::size_t> deviceByLevel_;
    bool republish_ = true;

    std::uint64_t lastTicket_ = 0;
    std::map<std::uint64_t, TWaiting> waiting_;
    std::mutex settledLock_;
    std::deque<std::pair<std::uint64_t, TWriteOutcome>> settled_;  // under settledLock_
};
