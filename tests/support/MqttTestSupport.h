#pragma once

// A real MQTT broker (Debian's mosquitto) on a free loopback port, a libmosquitto client driven by
// the test's thread that records what it receives (MQTT 3.1.1 or 5, with the response topic and
// correlation data), and a relay in front of the broker that answers MQTT 5 as a broker of 3.1.1
// only does.

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
        std::optional<QByteArray> Correlation;  // MQTT 5
    };

    // protocol: MQTT_PROTOCOL_V311 or MQTT_PROTOCOL_V5.
    explicit Client(const QByteArray& id, int protocol = MQTT_PROTOCOL_V311) {
        mosquitto_lib_init();
        client_ = mosquitto_new(id.constData(), true, this);
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        mosquitto_message_v5_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m,
                                                      const mosquitto_property* properties) {
            Message message{m->topic, QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                            m->retain, std::nullopt};
            void* data = nullptr;
            std::uint16_t length = 0;
            if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                               false) != nullptr) {
                message.Correlation = QByteArray(static_cast<const char*>(data), length);
                free(data);
            }
            static_cast<Client*>(self)->messages_.push_back(std::move(message));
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
    // An MQTT 5 request: QoS 1 with a response topic and correlation data.
    bool Request(const QByteArray& topic, const QByteArray& payload, const QByteArray& responseTopic,
                 const QByteArray& correlation) {
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.constData());
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.constData(),
                                      static_cast<std::uint16_t>(correlation.size()));
        const int rc =
            mosquitto_publish_v5(client_, nullptr, topic.constData(), static_cast<int>(payload.size()),
                                 payload.constData(), 1, false, properties);
        mosquitto_property_free_all(&properties);
        return rc == MOSQ_ERR_SUCCESS;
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

// A loopback listener that stands for a broker of MQTT 3.1.1 only: a CONNECT of MQTT 5 is answered
// with a 3.1.1 CONNACK "unacceptable protocol version" and the connection closed; any other
// connection is relayed to the real broker. One connection at a time, on a thread of its own.
class Mqtt311Relay {
  public:
    explicit Mqtt311Relay(int brokerPort) : brokerPort_(brokerPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Mqtt311Relay() {
        stop_ = true;
        thread_.join();
        Close();
        ::close(listener_);
    }
    Mqtt311Relay(const Mqtt311Relay&) = delete;
    Mqtt311Relay& operator=(const Mqtt311Relay&) = delete;

    int Port() const { return port_; }
    // The protocol levels of the CONNECTs seen so far.
    std::vector<int> Levels() const {
        const std::lock_guard lock(mutex_);
        return levels_;
    }

  private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    void Close() {
        for (int* fd : {&client_, &upstream_}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
    void Run() {
        while (!stop_.load()) {
            pollfd fds[3] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}, {upstream_, POLLIN, 0}};
            if (::poll(fds, 3, 20) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                Close();  // a client connects again only once its last connection is gone
                Accept();
                continue;
            }
            if (!Forward(fds[1].revents, client_, upstream_) ||
                !Forward(fds[2].revents, upstream_, client_)) {
                Close();
            }
        }
    }
    // The protocol level of a CONNECT's first bytes: after the fixed header (the type and 1 to 4
    // bytes of length), 00 04 "MQTT" and the level; nothing before it has come.
    static std::optional<int> LevelOf(const QByteArray& head) {
        qsizetype end = 1;
        while (end < head.size() && end < 4 && (static_cast<unsigned char>(head[end]) & 0x80) != 0) {
            ++end;
        }
        return head.size() > end + 7 ? std::optional<int>(head[end + 7]) : std::nullopt;
    }
    // Takes a connection, reads its CONNECT up to the protocol level and refuses MQTT 5 or relays.
    void Accept() {
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray head;
        const QDeadlineTimer deadline(5000);
        while (client_ >= 0 && !deadline.hasExpired()) {
            if (const std::optional<int> level = LevelOf(head)) {
                {
                    const std::lock_guard lock(mutex_);
                    levels_.push_back(*level);
                }
                if (*level == 5) {
                    ::send(client_, "\x20\x02\x00\x01", 4, MSG_NOSIGNAL);
                    break;
                }
                upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in broker = Loopback(brokerPort_);
                if (::connect(upstream_, reinterpret_cast<const sockaddr*>(&broker), sizeof broker) != 0 ||
                    ::send(upstream_, head.constData(), static_cast<std::size_t>(head.size()),
                           MSG_NOSIGNAL) != head.size()) {
                    break;
                }
                return;
            }
            pollfd fd{client_, POLLIN, 0};
            char byte = 0;
            if (::poll(&fd, 1, 20) <= 0) {
                continue;
            }
            if (::recv(client_, &byte, 1, 0) != 1) {
                break;
            }
            head.append(byte);
        }
        Close();
    }
    // Passes on what `from` has; false once it has closed.
    static bool Forward(short events, int from, int to) {
        if (events == 0) {
            return true;
        }
        char buffer[65536];
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        return got > 0 && ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
    }

    int brokerPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<int> levels_;  // under mutex_
    std::thread thread_;
    // The thread's own.
    int client_ = -1;
    int upstream_ = -1;
};

}  // namespace mqtttest
