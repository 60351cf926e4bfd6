#pragma once

// A real MQTT broker (Debian's mosquitto) on a free loopback port, and a libmosquitto client on its
// own network thread that records what it receives.

#include <mosquitto.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mqtttest {

inline bool WaitUntil(const std::function<bool()>& done, int ms = 30000) {
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

// mosquitto with its configuration, persistence and log in `dir`, running as the test's user; stays
// on the same port across restarts and keeps lasting sessions through them.
class Broker {
  public:
    // `listener` lines go after "listener PORT 127.0.0.1" (TLS, authentication).
    Broker(QString dir, int port, QString listener = {})
        : dir_(std::move(dir)), port_(port), listener_(std::move(listener)) {
        QDir().mkpath(dir_);
    }
    ~Broker() { Stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool Start() {
        QFile conf(dir_ + QStringLiteral("/mosquitto.conf"));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        conf.write(QStringLiteral("listener %1 127.0.0.1\n%2\npersistence true\npersistence_location %3/\n"
                                  "allow_anonymous %4\nlog_dest file %3/mosquitto.log\nuser %5\n")
                       .arg(port_)
                       .arg(listener_)
                       .arg(dir_)
                       .arg(listener_.contains(QStringLiteral("password_file")) ? "false" : "true")
                       .arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name))
                       .toUtf8());
        conf.close();
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::ForwardedChannels);
        process_->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
        if (!process_->waitForStarted(10000)) {
            return false;
        }
        // Ready once a client gets through.
        return WaitUntil([this] { return process_->state() == QProcess::Running && Accepts(); }, 10000);
    }
    // SIGTERM: mosquitto saves its sessions on the way out.
    void Stop() {
        if (!process_) {
            return;
        }
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished();
        }
        process_.reset();
    }
    int Port() const { return port_; }

  private:
    bool Accepts() const;

    QString dir_;
    int port_;
    QString listener_;
    std::unique_ptr<QProcess> process_;
};

class Client {
  public:
    struct Message {
        QByteArray Topic;
        QByteArray Payload;
        bool Retain = false;
    };

    explicit Client(const QByteArray& id) {
        mosquitto_lib_init();
        client_ = mosquitto_new(id.constData(), true, this);
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto& client = *static_cast<Client*>(self);
            const std::lock_guard lock(client.lock_);
            client.messages_.push_back(Message{
                m->topic, QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
        });
        mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
            auto& client = *static_cast<Client*>(self);
            const std::lock_guard lock(client.lock_);
            client.connected_ = rc == 0;
            client.answered_ = true;
        });
    }
    ~Client() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connect(int port, const QByteArray& host = "127.0.0.1") {
        if (mosquitto_connect(client_, host.constData(), port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        return WaitUntil([this] {
                   const std::lock_guard lock(lock_);
                   return answered_;
               }) &&
               connected_;
    }
    bool Subscribe(const QByteArray& filter, int qos = 1) {
        return mosquitto_subscribe(client_, nullptr, filter.constData(), qos) == MOSQ_ERR_SUCCESS;
    }
    bool Publish(const QByteArray& topic, const QByteArray& payload, int qos = 1, bool retain = false) {
        return mosquitto_publish(client_, nullptr, topic.constData(), static_cast<int>(payload.size()),
                                 payload.constData(), qos, retain) == MOSQ_ERR_SUCCESS;
    }
    std::vector<Message> Messages(const QByteArray& topic) const {
        const std::lock_guard lock(lock_);
        std::vector<Message> out;
        for (const Message& m : messages_) {
            if (m.Topic == topic) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::optional<QByteArray> Last(const QByteArray& topic) const {
        const std::vector<Message> all = Messages(topic);
        return all.empty() ? std::nullopt : std::optional<QByteArray>(all.back().Payload);
    }
    // Waits for a message on `topic` after the first `seen` ones that satisfies `accept`.
    std::optional<Message> WaitFor(const QByteArray& topic,
                                   const std::function<bool(const QByteArray&)>& accept, std::size_t seen = 0,
                                   int ms = 30000) const {
        std::optional<Message> found;
        WaitUntil(
            [&] {
                const std::vector<Message> all = Messages(topic);
                for (std::size_t i = seen; i < all.size(); ++i) {
                    if (accept(all[i].Payload)) {
                        found = all[i];
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }

  private:
    mosquitto* client_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Message> messages_;
    bool connected_ = false;
    bool answered_ = false;
};

inline bool Broker::Accepts() const {
    if (listener_.contains(QStringLiteral("cafile")) || listener_.contains(QStringLiteral("password_file"))) {
        return QProcess::execute(QStringLiteral("bash"),
                                 {QStringLiteral("-c"),
                                  QStringLiteral("exec 2>/dev/null 3<>/dev/tcp/127.0.0.1/%1").arg(port_)}) ==
               0;
    }
    Client probe("probe");
    return probe.Connect(port_);
}

}  // namespace mqtttest
