#pragma once

// A real MQTT broker (Debian's mosquitto) on a free loopback port, and a libmosquitto client on its
// own network thread that records what it receives.

#include <mosquitto.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// mosquitto with its configuration, persistence and log in `dir`, running as the test's user (run
// as root, it would change to the user "mosquitto", who cannot write there); stays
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
                                  "allow_anonymous %4\nlog_dest file %3/mosquitto.log\n%5\n")
                       .arg(port_)
                       .arg(listener_)
                       .arg(dir_)
                       .arg(listener_.contains(QStringLiteral("password_file")) ? "false" : "true")
                       .arg(::geteuid() == 0 ? "user root" : "")
                       .toUtf8());
        conf.close();
        // posix_spawn rather than QProcess: the broker is also started by tests that run under
        // ThreadSanitizer, which loses track of the parent's locks after Qt's own fork.
        const QByteArray path = QFile::encodeName(conf.fileName());
        const char* argv[] = {"mosquitto", "-c", path.constData(), nullptr};
        if (::posix_spawn(&pid_, "/usr/sbin/mosquitto", nullptr, nullptr, const_cast<char* const*>(argv),
                          environ) != 0) {
            pid_ = 0;
            return false;
        }
        // Ready once the listener takes a connection.
        return WaitUntil([this] { return Running() && Accepts(); }, 10000);
    }
    // SIGTERM: mosquitto saves its sessions on the way out.
    void Stop() {
        if (pid_ == 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (!WaitUntil([this] { return !Running(); }, 10000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }
    int Port() const { return port_; }

  private:
    // Whether the broker has not ended (and reaps it once it has).
    bool Running() const { return pid_ != 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Whether the listener takes a TCP connection.
    bool Accepts() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool accepted =
            fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return accepted;
    }

    QString dir_;
    int port_;
    QString listener_;
    pid_t pid_ = 0;
};

// A client driven by the test's thread: every wait for a message runs its network loop.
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
            static_cast<Client*>(self)->messages_.push_back(Message{
                m->topic, QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
        });
        mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
            auto& client = *static_cast<Client*>(self);
            client.connected_ = rc == 0;
            client.answered_ = true;
        });
    }
    ~Client() {
        mosquitto_disconnect(client_);
        mosquitto_loop(client_, 10, 1);
        mosquitto_destroy(client_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connect(int port, const QByteArray& host = "127.0.0.1") {
        if (mosquitto_connect(client_, host.constData(), port, 30) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        return WaitUntil([this] {
                   Pump();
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
    // Runs the network loop until a pass neither sends nor takes anything.
    void Pump() {
        for (int pass = 0; pass < 10000; ++pass) {
            const std::size_t before = messages_.size();
            const bool sending = mosquitto_want_write(client_);
            if (mosquitto_loop(client_, pass == 0 ? 5 : 0, 1) != MOSQ_ERR_SUCCESS ||
                (!sending && messages_.size() == before && pass > 0)) {
                return;
            }
        }
    }
    std::vector<Message> Messages(const QByteArray& topic) const {
        std::vector<Message> out;
        for (const Message& m : messages_) {
            if (m.Topic == topic) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::optional<QByteArray> Last(const QByteArray& topic) {
        Pump();
        const std::vector<Message> all = Messages(topic);
        return all.empty() ? std::nullopt : std::optional<QByteArray>(all.back().Payload);
    }
    // Waits for a message on `topic` after the first `seen` ones that satisfies `accept`; with
    // ms 0, looks once.
    std::optional<Message> WaitFor(const QByteArray& topic,
                                   const std::function<bool(const QByteArray&)>& accept, std::size_t seen = 0,
                                   int ms = 30000) {
        std::optional<Message> found;
        WaitUntil(
            [&] {
                Pump();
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
    std::vector<Message> messages_;
    bool connected_ = false;
    bool answered_ = false;
};

}  // namespace mqtttest
