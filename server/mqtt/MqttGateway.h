#pragma once

// The MQTT publisher on a thread of its own, on libmosquitto's loop: connects to the broker (and
// again after losing it, backing off from 1 s to 60 s), publishes the values and device states the
// feed reports every kCollectMs, takes client writes and publishes their results (to an MQTT 5
// client's response topic, with its correlation data, when it gives them). A broker that is away or
// slow holds up nothing but this thread: the core is only read under its lock for the time of a
// copy, and while the broker has not taken what was sent, values are not collected (the feed then
// sends each variable's newest value once it has).
//
// It speaks MQTT 5 unless the settings ask for 3.1.1; a broker that refuses the protocol version of
// MQTT 5 is spoken to in 3.1.1 from then on (said once in the log). Either way the session lasts:
// the broker keeps the subscription and the writes published while the publisher is away.

#include "server/mqtt/MqttSettings.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

class TVekMain;
class TMqttFeed;
struct TMqttResult;
struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
using mosquitto_property = struct mqtt5__property;

class TMqttGateway {
  public:
    static constexpr int kLoopMs = 20;
    static constexpr int kCollectMs = 100;
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kFirstBackOffMs = 1000;
    static constexpr int kLastBackOffMs = 60000;
    static constexpr std::uint64_t kMaxUnconfirmed = 20000;  // messages handed over, not yet sent
    static constexpr int kStopFlushMs = 1000;
    // How long an MQTT 5 broker keeps the session after a disconnect (3.1.1 has no end): a day,
    // enough for a restart, an update or a night's outage, while a server taken away for good does
    // not leave its subscription and queued writes at the broker for ever. A write kept longer
    // would be refused as stale anyway when it carries a "ts" (WriteMaxAge is at most a day).
    static constexpr std::uint32_t kSessionExpirySeconds = 86400;

    // main outlives this object.
    explicit TMqttGateway(TVekMain& main);
    ~TMqttGateway();
    TMqttGateway(const TMqttGateway&) = delete;
    TMqttGateway& operator=(const TMqttGateway&) = delete;

    // Starts the thread, which connects in the background; false, with the reason in why, when the
    // settings cannot be used (the broker being away is no reason: it is tried again).
    bool Start(const TMqttSettings& settings, QString* why);
    // Says "offline", disconnects and joins the thread; at most about kStopFlushMs more than a
    // connection attempt in progress.
    void Stop();

    bool Connected() const { return connected_.load(); }

  private:
    enum class TState { Down, Connecting, Up };

    void Run();
    // A client of the protocol level, or nothing with the reason in why.
    mosquitto* NewClient(int protocol, QString* why);
    void Attempt();
    void Failed(const QString& reason);
    // After a broker refused MQTT 5: a 3.1.1 client in place of the old one, tried at once.
    void FallBack();
    void Pass();
    // correlation: MQTT 5 correlation data to send along, or null.
    void Publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain,
                 const QByteArray* correlation = nullptr);
    void PublishResult(const TMqttResult& result);
    void Flush();
    // This gateway's flag and the metrics' together.
    void SetConnected(bool connected);
    std::int64_t NowMs() const;

    static void OnConnect(mosquitto* client, void* self, int rc, int flags,
                          const mosquitto_property* properties);
    static void OnDisconnect(mosquitto* client, void* self, int rc);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message,
                          const mosquitto_property* properties);
    static void OnPublish(mosquitto* client, void* self, int mid);

    TVekMain& main_;
    TMqttSettings settings_;
    QByteArray prefix_;
    QByteArray statusTopic_;  // "online", "offline" and the will
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::thread thread_;

    // The thread's own.
    std::unique_ptr<TMqttFeed> feed_;
    mosquitto* client_ = nullptr;
    int protocol_ = kMqttProtocol5;  // the settings', or 3.1.1 after the broker refused 5
    bool fallBack_ = false;          // the broker refused MQTT 5 just now
    TState state_ = TState::Down;
    bool everConnected_ = false;
    bool attempted_ = false;
    std::int64_t stateSince_ = 0;
    std::int64_t nextAttempt_ = 0;
    std::int64_t nextCollect_ = 0;
    int backOffMs_ = kFirstBackOffMs;
    QString lastReason_;
    std::uint64_t handedOver_ = 0;
    std::uint64_t confirmed_ = 0;
};
