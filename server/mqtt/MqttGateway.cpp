/*
 * Runs the MQTT client on a thread of its own. Start checks the settings, builds the libmosquitto
 * client and the feed, and starts Run. Run drives a Down, Connecting, Up state machine with a
 * growing back-off. Each mosquitto_loop call does the network I/O and fires the static callbacks
 * on this same thread, which get the gateway back from the client's user pointer. While Up, Pass
 * publishes write results and the values the feed collects. Stop sets stopping_, unhooks the write
 * callback and joins; Run then says "offline", disconnects and destroys the client and the feed on
 * its own thread.
 */
#include "server/mqtt/MqttGateway.h"

#include "platform/ServiceManager.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/mqtt/MqttFeed.h"
#include "server/mqtt/MqttMetrics.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Used both for the real connection and for the refused connect that stores the CONNECT
// properties.
constexpr int kKeepAliveSeconds = 30;

// Initialises libmosquitto once per process, however many gateways start.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A libmosquitto result as text; a system error by its errno.
QString ErrorText(int rc) {
    // errno is read here, right after the failing call, before anything else can overwrite it.
    return rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(strerror(errno))
                                : QString::fromUtf8(mosquitto_strerror(rc));
}

void Log(platform::LogPriority priority, const QString& text) {
    platform::ServiceLog(priority, QStringLiteral("VekOpcServer: MQTT ") + text);
}

// libmosquitto 2.0 sends CONNECT properties only when they are given to the blocking
// mosquitto_connect_bind_v5, which keeps them for every later connection of the client, the
// asynchronous ones included. Given a port that cannot be, it refuses before any I/O, keeping them.
int KeepSessionExpiry(mosquitto* client, std::uint32_t seconds) {
    mosquitto_property* properties = nullptr;
    int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, seconds);
    if (rc == MOSQ_ERR_SUCCESS) {
        // Port -1 makes the call fail with MOSQ_ERR_INVAL without any I/O.
        rc = mosquitto_connect_bind_v5(client, "localhost", -1, kKeepAliveSeconds, nullptr, properties);
        // That expected refusal counts as success; any other error code is passed on.
        rc = rc == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : rc;
    }
    mosquitto_property_free_all(&properties);
    return rc;
}

// An MQTT 5 message's response topic and correlation data (none in 3.1.1).
TMqttReplyTo ReplyToOf(const mosquitto_property* properties) {
    TMqttReplyTo replyTo;
    char* topic = nullptr;
    // false: search the properties from the start, not from after a previous match.
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &topic, false) != nullptr) {
        replyTo.ResponseTopic = QByteArray(topic);
        std::free(topic);
    }
    void* data = nullptr;
    std::uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length, false) !=
        nullptr) {
        // Correlation data is binary and may hold zero bytes, so its length is used rather than a
        // terminator.
        replyTo.Correlation = QByteArray(static_cast<const char*>(data), length);
        std::free(data);
    }
    return replyTo;
}

}  // namespace

// A function-local static: built on first use, and its initialisation is thread-safe under C++11.
TMqttMetrics& MqttMetrics() {
    static TMqttMetrics metrics;
    return metrics;
}

TMqttGateway::TMqttGateway(TVekMain& main) : main_(main) {}

TMqttGateway::~TMqttGateway() {
    Stop();
}

// steady_clock cannot jump with wall-clock changes, so these times are used only for differences
// and deadlines.
std::int64_t TMqttGateway::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// While the thread runs, a second Start returns true and leaves the running settings as they are.
bool TMqttGateway::Start(const TMqttSettings& settings, QString* why) {
    if (thread_.joinable()) {
        return true;
    }
    const QString problem = MqttSettingsProblem(settings);
    if (!problem.isEmpty()) {
        *why = problem;
        return false;
    }
    // Checked here so that an unreadable CA file fails Start, instead of failing every connection
    // attempt.
    if (!settings.CaFile.isEmpty() && !QFileInfo(settings.CaFile).isReadable()) {
        *why = QStringLiteral("the CA file %1 cannot be read").arg(settings.CaFile);
        return false;
    }
    settings_ = settings;
    // statusTopic_ must be set before NewClient, which registers it as the will topic.
    prefix_ = EffectiveTopicPrefix(settings).toUtf8();
    statusTopic_ = prefix_ + "/status";
    InitLibrary();
    protocol_ = settings.Protocol;
    client_ = NewClient(protocol_, why);
    if (client_ == nullptr) {
        return false;
    }
    // Reset so that a gateway stopped earlier can run again.
    stopping_ = false;
    feed_ = std::make_unique<TMqttFeed>(main_, prefix_, settings_.Retain, settings_.WriteMaxAge, stopping_);
    // The lambda holds the feed's raw pointer. Stop clears this hook before the join, because Run
    // frees the feed as it ends.
    main_.SetWriteSettled([feed = feed_.get()](std::uint64_t ticket, TWriteOutcome outcome) {
        feed->OnSettled(ticket, outcome);
    });
    // Started last, so the thread sees every field set above.
    thread_ = std::thread([this] { Run(); });
    MqttMetrics().Enabled = true;
    return true;
}

// On every failure after mosquitto_new, fail destroys the half-built client, so nothing is left
// behind.
mosquitto* TMqttGateway::NewClient(int protocol, QString* why) {
    const QByteArray clientId = EffectiveClientId(settings_).toUtf8();
    // A lasting session: the broker keeps the subscription and the writes sent meanwhile.
    mosquitto* client = mosquitto_new(clientId.constData(), false, this);
    if (client == nullptr) {
        *why = QStringLiteral("the MQTT client cannot be made");
        return nullptr;
    }
    const bool v5 = protocol == kMqttProtocol5;
    // Set before any connect, because the protocol level decides what CONNECT sends.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    const auto fail = [client, why](const QString& what, int rc) {
        *why = what + QStringLiteral(": ") + ErrorText(rc);
        mosquitto_destroy(client);
        return nullptr;
    };
    if (v5) {
        // In MQTT 5 a session ends with the connection unless CONNECT gives it an expiry.
        const int rc = KeepSessionExpiry(client, kSessionExpirySeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail(QStringLiteral("the session expiry cannot be set"), rc);
        }
    }
    if (!settings_.Username.isEmpty()) {
        const QByteArray user = settings_.Username.toUtf8();
        const QByteArray password = settings_.Password.toUtf8();
        const int rc = mosquitto_username_pw_set(client, user.constData(),
                                                 password.isEmpty() ? nullptr : password.constData());
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail(QStringLiteral("the user name cannot be used"), rc);
        }
    }
    if (!settings_.CaFile.isEmpty()) {
        // Only a CA is given, so the broker's certificate is checked but the client sends none.
        const int rc = mosquitto_tls_set(client, settings_.CaFile.toLocal8Bit().constData(), nullptr, nullptr,
                                         nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return fail(QStringLiteral("TLS with the CA file %1 cannot be set up").arg(settings_.CaFile), rc);
        }
    }
    // 7 is the length of "offline". The will is QoS 1 and retained, so after an unexpected loss
    // the status topic reads "offline".
    const int rc = mosquitto_will_set(client, statusTopic_.constData(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        return fail(QStringLiteral("the status topic cannot be used"), rc);
    }
    mosquitto_connect_v5_callback_set(client, &TMqttGateway::OnConnect);
    mosquitto_disconnect_callback_set(client, &TMqttGateway::OnDisconnect);
    mosquitto_message_v5_callback_set(client, &TMqttGateway::OnMessage);
    mosquitto_publish_callback_set(client, &TMqttGateway::OnPublish);
    return client;
}

// Each pass waits at most kLoopMs, either in mosquitto_loop or in the sleep. While Down there is
// no socket to poll, so the loop only sleeps. Cleanup after the loop happens here, on this thread,
// so the callbacks never see a destroyed client or feed.
void TMqttGateway::Run() {
    nextAttempt_ = NowMs();
    while (!stopping_.load()) {
        const std::int64_t now = NowMs();
        // nextAttempt_ starts at now, so the first attempt is made at once.
        if (state_ == TState::Down && now >= nextAttempt_) {
            Attempt();
        }
        // With kConnectTimeoutMs 10000 the log says "10 s". A CONNACK that never arrives is
        // treated like a refused connection.
        if (state_ == TState::Connecting && now - stateSince_ > kConnectTimeoutMs) {
            Failed(QStringLiteral("no answer from the broker within %1 s").arg(kConnectTimeoutMs / 1000));
        }
        if (state_ == TState::Down) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kLoopMs));
            continue;
        }
        const int rc = mosquitto_loop(client_, kLoopMs, 1);
        // OnConnect set fallBack_ during mosquitto_loop and already set Down. The client is
        // replaced before rc is looked at, so the refusal is not also logged as a failure.
        if (fallBack_) {
            FallBack();
            continue;
        }
        // The state check keeps a failure that a callback already reported in this loop from being
        // counted and logged twice.
        if (rc != MOSQ_ERR_SUCCESS && state_ != TState::Down) {
            Failed(ErrorText(rc));
        }
        if (state_ == TState::Up) {
            Pass();
        }
    }
    Flush();
    mosquitto_destroy(client_);
    client_ = nullptr;
    feed_.reset();
}

// The first attempt gives host and port; later ones use reconnect_async, which reuses them.
// FallBack clears attempted_ because its new client has never connected.
void TMqttGateway::Attempt() {
    const QByteArray host = settings_.Host.toUtf8();
    const int rc =
        attempted_ ? mosquitto_reconnect_async(client_)
                   : mosquitto_connect_async(client_, host.constData(), settings_.Port, kKeepAliveSeconds);
    attempted_ = true;
    if (rc != MOSQ_ERR_SUCCESS) {
        Failed(ErrorText(rc));
        return;
    }
    state_ = TState::Connecting;
    stateSince_ = NowMs();
}

// The back-off doubles up to a cap. From 1000 ms the retries come after 1, 2, 4, 8, 16, 32, 60, 60
// s and so on, until OnConnect resets it to kFirstBackOffMs. The log shows the wait used now,
// before the doubling.
void TMqttGateway::Failed(const QString& reason) {
    const bool wasUp = state_ == TState::Up;
    state_ = TState::Down;
    SetConnected(false);
    nextAttempt_ = NowMs() + backOffMs_;
    // One line per change of fault, so that a broker away for hours is not a line a minute.
    if (reason != lastReason_ || wasUp) {
        Log(platform::LogPriority::Error, QStringLiteral("broker %1:%2: %3; trying again in %4 s")
                                              .arg(settings_.Host)
                                              .arg(settings_.Port)
                                              .arg(reason)
                                              .arg(backOffMs_ / 1000));
        lastReason_ = reason;
    }
    backOffMs_ = std::min(backOffMs_ * 2, kLastBackOffMs);
}

// The 3.1.1 client is built before the old one is destroyed. If building fails, the old MQTT 5
// client stays and Failed schedules a retry with it.
void TMqttGateway::FallBack() {
    fallBack_ = false;
    QString why;
    mosquitto* client = NewClient(kMqttProtocol311, &why);
    if (client == nullptr) {
        Failed(why);
        return;
    }
    Log(platform::LogPriority::Warning,
        QStringLiteral("broker %1:%2: MQTT 5 refused, speaking MQTT 3.1.1 with it from now on")
            .arg(settings_.Host)
            .arg(settings_.Port));
    mosquitto_destroy(client_);
    client_ = client;
    protocol_ = kMqttProtocol311;
    attempted_ = false;
    state_ = TState::Down;
    nextAttempt_ = NowMs();
}

// Called from mosquitto_loop on the gateway thread; rc is the CONNACK's return or reason code.
void TMqttGateway::OnConnect(mosquitto* client, void* self, int rc, int /*flags*/,
                             const mosquitto_property* /*properties*/) {
    auto& gateway = *static_cast<TMqttGateway*>(self);
    const bool v5 = gateway.protocol_ == kMqttProtocol5;
    if (v5 && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
        // Also how libmosquitto reports a 3.1.1 broker's "unacceptable protocol version".
        gateway.state_ = TState::Down;
        gateway.fallBack_ = true;
        return;
    }
    if (rc != 0) {
        // MQTT 5 reason codes and 3.1.1 CONNACK codes are turned into text by different functions.
        gateway.Failed(QStringLiteral("the broker refused the connection: ") +
                       QString::fromUtf8(v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
        return;
    }
    gateway.state_ = TState::Up;
    gateway.SetConnected(true);
    ++MqttMetrics().Connects;
    // Messages of the last connection that never left are not waited for.
    gateway.handedOver_ = 0;
    gateway.confirmed_ = 0;
    gateway.backOffMs_ = kFirstBackOffMs;
    gateway.lastReason_.clear();
    Log(platform::LogPriority::Info,
        QStringLiteral("connected to the broker %1:%2 with MQTT %3, topics under %4")
            .arg(gateway.settings_.Host)
            .arg(gateway.settings_.Port)
            .arg(MqttProtocolText(gateway.protocol_))
            .arg(QString::fromUtf8(gateway.prefix_)));
    // Retained, so "online" replaces the retained will "offline" at the broker.
    gateway.Publish(gateway.statusTopic_, "online", 1, true);
    const QByteArray filter = gateway.feed_->SetTopicFilter();
    // In MQTT 5 the broker neither sends this client's own results back (a response topic may match
    // the filter) nor the retained writes that are ignored anyway.
    const int options = v5 ? MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
    // QoS 1 subscription. The 3.1.1 client gets no options.
    mosquitto_subscribe_v5(client, nullptr, filter.constData(), 1, options, nullptr);
    gateway.feed_->Republish();
    // 0 lies in the past, so the next Pass collects at once.
    gateway.nextCollect_ = 0;
}

// During a stop, marking Down is what ends Flush's second wait. Otherwise a loss is a failure,
// unless a timeout or error already made the state Down.
void TMqttGateway::OnDisconnect(mosquitto* /*client*/, void* self, int rc) {
    auto& gateway = *static_cast<TMqttGateway*>(self);
    if (gateway.stopping_.load()) {
        gateway.state_ = TState::Down;
        gateway.SetConnected(false);
    } else if (gateway.state_ != TState::Down) {
        // rc 0 means the disconnect was asked for.
        gateway.Failed(rc == 0 ? QStringLiteral("disconnected") : QStringLiteral("the connection was lost"));
    }
}

void TMqttGateway::OnMessage(mosquitto* /*client*/, void* self, const mosquitto_message* message,
                             const mosquitto_property* properties) {
    auto& gateway = *static_cast<TMqttGateway*>(self);
    // A write kept by the broker would be carried out again at every subscription.
    if (message->retain || gateway.stopping_.load()) {
        return;
    }
    const QByteArray topic(message->topic);
    // The library's message memory lasts only for this callback, so the topic and payload are
    // copied into QByteArrays.
    const QByteArray payload(static_cast<const char*>(message->payload), message->payloadlen);
    if (const std::optional<TMqttResult> result =
            gateway.feed_->Write(topic, payload, ReplyToOf(properties))) {
        gateway.PublishResult(*result);
    }
}

// libmosquitto calls this when a QoS 0 message is sent or a QoS 1 message gets its PUBACK. That is
// the count Pass and Flush compare with handedOver_.
void TMqttGateway::OnPublish(mosquitto* /*client*/, void* self, int /*mid*/) {
    ++static_cast<TMqttGateway*>(self)->confirmed_;
}

// Only messages that libmosquitto accepts are counted in handedOver_. A refused publish is not
// retried.
void TMqttGateway::Publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain,
                           const QByteArray* correlation) {
    mosquitto_property* properties = nullptr;
    // Correlation data came with an MQTT 5 message: after a fall back to 3.1.1 the result goes without.
    if (correlation != nullptr && protocol_ == kMqttProtocol5) {
        mosquitto_property_add_binary(
            &properties, MQTT_PROP_CORRELATION_DATA, correlation->constData(),
            static_cast<std::uint16_t>(std::min<qsizetype>(correlation->size(), 65535)));
    }
    const int rc = mosquitto_publish_v5(client_, nullptr, topic.constData(), static_cast<int>(payload.size()),
                                        payload.constData(), qos, retain, properties);
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++handedOver_;
    }
}

void TMqttGateway::PublishResult(const TMqttResult& result) {
    // Results go out at QoS 1 and never retained, whatever the settings say for values.
    Publish(result.Topic, result.Payload, 1, false, result.Correlation ? &*result.Correlation : nullptr);
    ++(result.Ok ? MqttMetrics().WritesOk : MqttMetrics().WritesFailed);
}

// Results are published on every pass, without throttling. Values are collected at most once per
// kCollectMs, and only while the backlog stays small. For example, with confirmed_ 5000,
// collection stops once handedOver_ passes 25000.
void TMqttGateway::Pass() {
    std::vector<TMqttResult> results;
    feed_->TakeResults(results);
    for (const TMqttResult& result : results) {
        PublishResult(result);  // results are never dropped
    }
    const std::int64_t now = NowMs();
    if (now < nextCollect_ || handedOver_ > confirmed_ + kMaxUnconfirmed) {
        return;
    }
    nextCollect_ = now + kCollectMs;
    std::vector<TMqttMessage> messages;
    if (!feed_->Collect(messages)) {
        return;
    }
    for (const TMqttMessage& m : messages) {
        Publish(m.Topic, m.Payload, settings_.Qos, m.Retain);
    }
    // Counts every collected message, device states included.
    MqttMetrics().ValuesPublished += messages.size();
}

// Both waits share one deadline of kStopFlushMs. The first waits for the unconfirmed messages,
// including "offline". The second waits for OnDisconnect to set Down. Either wait also ends when
// mosquitto_loop fails.
void TMqttGateway::Flush() {
    if (state_ != TState::Up) {
        return;
    }
    // A clean disconnect sends no will: "offline" is said in its place.
    Publish(statusTopic_, "offline", 1, true);
    const std::int64_t until = NowMs() + kStopFlushMs;
    while (confirmed_ < handedOver_ && NowMs() < until &&
           mosquitto_loop(client_, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
    }
    mosquitto_disconnect(client_);
    while (state_ != TState::Down && NowMs() < until &&
           mosquitto_loop(client_, kLoopMs, 1) == MOSQ_ERR_SUCCESS) {
    }
    SetConnected(false);
}

void TMqttGateway::SetConnected(bool connected) {
    connected_ = connected;
    MqttMetrics().Connected = connected;
}

// Does nothing unless the thread runs, so the destructor may call it after an explicit Stop.
void TMqttGateway::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    // Set first, so OnMessage takes no more writes and Run leaves its loop.
    stopping_ = true;
    main_.SetWriteSettled({});  // before the feed goes with the thread
    thread_.join();
    MqttMetrics().Enabled = false;
}
