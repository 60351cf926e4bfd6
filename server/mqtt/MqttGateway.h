#pragma once

// The MQTT publisher on a thread of its own, on libmosquitto's loop: connects to the broker (and
// again after losing it, backing off from 1 s to 60 s), publishes the values and device states the
// feed reports every kCollectMs, takes client writes and publishes their results. A broker that is
// away or slow holds up nothing but this thread: the core is only read under its lock for the time
// of a copy, and while the broker has not taken what was sent, values are not collected (the feed
// then sends each variable's newest value once it has).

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

class TMqttGateway {
  public:
    static constexpr int kLoopMs = 20;
    static constexpr int kCollectMs = 100;
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kFirstBackOffMs = 1000;
    static constexpr int kLastBackOffMs = 60000;
    static constexpr std::uint64_t kMaxUnconfirmed = 20000;  // messages handed over, not yet sent
    static constexpr int kStopFlushMs = 1000;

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
    bool NewClient(QString* why);
    void Attempt();
    void Failed(const QString& reason);
    void Pass();
    void Publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain);
    void PublishResult(const TMqttResult& result);
    void Flush();
    // This gateway's flag and the metrics' together.
    void SetConnected(bool connected);
    std::int64_t NowMs() const;

    static void OnConnect(mosquitto* client, void* self, int rc);
    static void OnDisconnect(mosquitto* client, void* self, int rc);
    static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);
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
