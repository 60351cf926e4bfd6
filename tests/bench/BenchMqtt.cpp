// The MQTT publisher of a real "VekOpcServer -K" process polling 32 simulated devices of 1000
// variables through vek-devsim, against a bare libmosquitto publisher. Both publish to a real
// mosquitto on loopback with QoS 1 and retain (the defaults). Every variable ramps a step every
// 100 ms and the devices' refresh interval of 1000 ms has them read every 500 ms, so every read
// brings a new value; the gateway publishes each variable's newest value as fast as the broker takes
// them.
//
// - Values per second: the value messages a subscriber of this process (QoS 0, on its own network
//   thread) receives over a window after the warm-up while the server publishes.
// - The server's CPU per value: its process CPU over that window minus its CPU over an equal window
//   of a run with MQTT off, per value received. The difference holds every share of publishing: the
//   gateway's thread (collecting under the core lock, payloads, libmosquitto's I/O) and whatever the
//   other threads lose to it.
// - The bare publisher's CPU per value: a thread of this process with a client set up as the
//   gateway's (MQTT 5, libmosquitto's default window of messages in flight) that, on one
//   mosquitto_loop with the gateway's time-out, publishes as many messages per second with QoS 1 and
//   retain, in batches at the gateway's collect interval, on the same topics, with payloads of the
//   same JSON form made per message; its thread's CPU time (pthread_getcpuclockid) per message the
//   subscriber receives. It publishes during the run with MQTT off, so that the machine carries the
//   same load in both windows: the polling server, the broker taking and passing on as many
//   messages, the subscriber.
// Runs with MQTT on and off alternate; the figures are medians over the rounds.

#include "BenchDevSim.h"
#include "BenchMedian.h"
#include "common/OpcCfgPlain.h"
#include "link/dmNetClient.h"
#include "server/mqtt/MqttGateway.h"
#include "server/mqtt/MqttSettings.h"
#include "support/HttpClient.h"
#include "unit/server/ModbusTestSupport.h"

#include <mosquitto.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <pthread.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDevices = 32;
constexpr int kVars = 1000;
constexpr int kRounds = 2;
constexpr int kWarmUpMs = 4000;
constexpr int kWindowMs = 12000;
constexpr int kWaitMs = 60000;
constexpr int kStopMs = 10000;
constexpr double kGoal = 1.5;
constexpr double kRampPeriodMs = 100;
const QString kPassword = QStringLiteral("pw");
const QString kChecksum = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
const QByteArray kPrefix = "vek/bench";

QString Serial(int index) {
    return NormalizeSerial(QStringLiteral("6%1").arg(index, 9, 10, QLatin1Char('0')) + QLatin1Char('0'));
}

// Integers and floats: a ramp moves them at every step (a switch can only toggle, and a scan could
// find it back where it was).
int VarType(int id) {
    return id % 2 == 0 ? 3 : 2;
}

double RampStep(int type) {
    return type == 3 ? 0.25 : 1;
}

QByteArray PlantJson() {
    const QJsonObject session{
        {"window", 8}, {"packetSize", 1512}, {"maxReadIds", 200}, {"maxWriteValues", 32}};
    QJsonArray vars;
    for (int id = 1; id <= kVars; ++id) {
        const QJsonObject ramp{{"kind", "ramp"},
                               {"step", RampStep(VarType(id))},
                               {"periodMs", kRampPeriodMs},
                               {"min", 0},
                               {"max", 1000000}};
        vars.append(QJsonObject{{"id", id},
                                {"name", QStringLiteral("V%1").arg(id)},
                                {"type", VarType(id)},
                                {"value", id},
                                {"change", ramp}});
    }
    QJsonArray devices;
    for (int d = 0; d < kDevices; ++d) {
        devices.append(modbustest::PlantDevice(Serial(d), kPassword, kChecksum, session, vars));
    }
    return QJsonDocument(QJsonObject{{"servers", QJsonObject{{"bind", "127.0.0.1"}}}, {"devices", devices}})
        .toJson(QJsonDocument::Compact);
}

bool WriteConfig(const QString& home, int loginPort) {
    TOpcCfgVarList vars;
    for (int id = 1; id <= kVars; ++id) {
        vars.push_back(TOpcCfgVar{id, QStringLiteral("V%1").arg(id), VarType(id), 0,
                                  modbustest::NetTypeOf(VarType(id)), false});
    }
    TOpcPlainCfgFile cfg;
    for (int d = 0; d < kDevices; ++d) {
        modbustest::AddPlantProject(cfg, Serial(d), loginPort, kPassword, kChecksum, &vars);
        cfg.Projects.back()->DispName = QStringLiteral("D%1").arg(d);
    }
    return SaveToFile(cfg, home + QStringLiteral("/VekOpc.Dat"));
}

void StopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(kStopMs)) {
        process.kill();
        process.waitForFinished(kStopMs);
    }
}

// User and system CPU seconds of a process.
double ProcessCpuSeconds(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return -1;
    }
    return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// mosquitto on a free loopback port, without persistence, as the current user (as root it would
// otherwise drop to "mosquitto"). Queues to the subscriber are unbounded so that no message is
// dropped on its way.
class TBroker {
  public:
    explicit TBroker(const QString& dir) : port_(modbustest::FreePort()) {
        QFile conf(dir + QStringLiteral("/mosquitto.conf"));
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return;
        }
        conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                  "max_queued_messages 0\nmax_inflight_messages 0\nlog_dest none\nuser %2\n")
                       .arg(port_)
                       .arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name))
                       .toUtf8());
        conf.close();
        QString program = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
        if (program.isEmpty()) {
            program =
                QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {QStringLiteral("/usr/sbin")});
        }
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(program, {QStringLiteral("-c"), conf.fileName()});
        started_ = !program.isEmpty() && process_.waitForStarted(kStopMs);
    }
    ~TBroker() { StopProcess(process_); }
    TBroker(const TBroker&) = delete;
    TBroker& operator=(const TBroker&) = delete;

    bool Started() const { return started_; }
    int Port() const { return port_; }

  private:
    int port_;
    QProcess process_;
    bool started_ = false;
};

// Counts the value messages published on "<prefix>/<device>/<variable>" from its subscription on
// (retained ones, sent at the subscription, and device states left out).
class TSubscriber {
  public:
    TSubscriber() : client_(mosquitto_new("vek-bench-count", true, this)) {
        mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_message_callback_set(client_, &TSubscriber::OnMessage);
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<TSubscriber*>(self)->subscribed_ = true;
        });
    }
    ~TSubscriber() {
        if (looping_) {
            mosquitto_disconnect(client_);
            mosquitto_loop_stop(client_, true);
        }
        mosquitto_destroy(client_);
    }
    TSubscriber(const TSubscriber&) = delete;
    TSubscriber& operator=(const TSubscriber&) = delete;

    // Connects (the broker may still be starting) and subscribes; false when either fails in time.
    bool Subscribe(int port) {
        const QDeadlineTimer deadline(kWaitMs);
        while (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
            if (deadline.hasExpired()) {
                return false;
            }
            QThread::msleep(50);
        }
        looping_ = mosquitto_loop_start(client_) == MOSQ_ERR_SUCCESS;
        const QByteArray filter = kPrefix + "/+/+";
        if (!looping_ || mosquitto_subscribe(client_, nullptr, filter.constData(), 0) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        while (!subscribed_.load() && !deadline.hasExpired()) {
            QThread::msleep(10);
        }
        return subscribed_.load();
    }
    std::uint64_t Values() const { return values_.load(); }

  private:
    static void OnMessage(mosquitto* /*client*/, void* self, const mosquitto_message* message) {
        if (!message->retain && !std::string_view(message->topic).ends_with("/$state")) {
            ++static_cast<TSubscriber*>(self)->values_;
        }
    }

    mosquitto* client_;
    bool looping_ = false;
    std::atomic<bool> subscribed_{false};
    std::atomic<std::uint64_t> values_{0};
};

// A publisher with nothing but libmosquitto on a thread of its own: the plant's topics in turn,
// perSecond messages a second in batches at the gateway's collect interval, each payload made when
// it is sent.
class TBarePublisher {
  public:
    TBarePublisher(int port, double perSecond) : port_(port), perSecond_(perSecond) {
        for (int d = 0; d < kDevices; ++d) {
            for (int id = 1; id <= kVars; ++id) {
                topics_.push_back(
                    TTopic{kPrefix.toStdString() + "/D" + std::to_string(d) + "/V" + std::to_string(id),
                           VarType(id), static_cast<double>(id)});
            }
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~TBarePublisher() {
        stop_ = true;
        thread_.join();
    }
    TBarePublisher(const TBarePublisher&) = delete;
    TBarePublisher& operator=(const TBarePublisher&) = delete;

    bool Connected() const { return connected_.load(); }
    bool Failed() const { return failed_.load(); }
    // The thread's CPU seconds so far.
    double CpuSeconds() {
        clockid_t clock{};
        timespec spent{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &spent) != 0) {
            return -1;
        }
        return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    }

  private:
    struct TTopic {
        std::string Name;
        int Type = 0;
        double Value = 0;
    };

    // {"v":12.5,"q":"good","ts":"2026-12-14T18:41:03.250Z"}
    static int Payload(TTopic& topic, std::array<char, 96>& out) {
        // A new value each time, moved on as the device's ramp moves a variable in a second.
        topic.Value += RampStep(topic.Type) * 1000 / kRampPeriodMs;
        std::array<char, 32> number{};
        const std::to_chars_result r =
            topic.Type == 3 ? std::to_chars(number.data(), number.data() + number.size() - 1,
                                            static_cast<float>(topic.Value))
                            : std::to_chars(number.data(), number.data() + number.size() - 1, topic.Value);
        *r.ptr = '\0';
        const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        const time_t seconds = static_cast<time_t>(ms / 1000);
        tm utc{};
        gmtime_r(&seconds, &utc);
        return std::snprintf(out.data(), out.size(),
                             "{\"v\":%s,\"q\":\"good\",\"ts\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"}",
                             number.data(), utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                             utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    }

    void Run() {
        mosquitto* client = mosquitto_new("vek-bench-bare", true, nullptr);
        mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (mosquitto_connect(client, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) {
            failed_ = true;
            mosquitto_destroy(client);
            return;
        }
        connected_ = true;
        std::array<char, 96> payload{};
        std::size_t next = 0;
        double due = 0;
        auto batchAt = Clock::now();
        while (!stop_.load()) {
            if (Clock::now() >= batchAt) {
                batchAt += std::chrono::milliseconds(TMqttGateway::kCollectMs);
                for (due += perSecond_ * TMqttGateway::kCollectMs / 1000; due >= 1; due -= 1) {
                    TTopic& topic = topics_[next];
                    next = (next + 1) % topics_.size();
                    const int size = Payload(topic, payload);
                    if (mosquitto_publish(client, nullptr, topic.Name.c_str(), size, payload.data(), 1,
                                          true) != MOSQ_ERR_SUCCESS) {
                        failed_ = true;
                    }
                }
            }
            if (failed_.load() || mosquitto_loop(client, TMqttGateway::kLoopMs, 1) != MOSQ_ERR_SUCCESS) {
                failed_ = true;
                break;
            }
        }
        mosquitto_disconnect(client);
        mosquitto_destroy(client);
    }

    int port_;
    double perSecond_;
    std::vector<TTopic> topics_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// A "VekOpcServer -K" process on the configuration of `home`, its HTTP status on a free port (to see
// its devices connected).
class TServer {
  public:
    explicit TServer(const QString& home) : httpPort_(modbustest::FreePort()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
            env.insert(QString::fromLatin1(name), home);
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("VEKOPC_HTTP"), QStringLiteral("127.0.0.1:%1").arg(httpPort_));
        process_.setProcessEnvironment(env);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral(VEK_BIN_DIR "/VekOpcServer"), {QStringLiteral("-K")});
    }
    ~TServer() { StopProcess(process_); }
    TServer(const TServer&) = delete;
    TServer& operator=(const TServer&) = delete;

    // Every device connected; false when that does not come in time.
    bool WaitConnected() {
        const QDeadlineTimer deadline(kWaitMs);
        if (!process_.waitForStarted(kWaitMs)) {
            return false;
        }
        while (process_.state() == QProcess::Running && !deadline.hasExpired()) {
            int connected = 0;
            for (const QByteArray& line : httptest::Get(httpPort_, "/metrics").Body.split('\n')) {
                connected += line.startsWith("vek_project_connected{") && line.endsWith(" 1") ? 1 : 0;
            }
            if (connected == kDevices) {
                return true;
            }
            QThread::msleep(200);
        }
        return false;
    }
    bool Running() const { return process_.state() == QProcess::Running; }
    double CpuSeconds() const { return ProcessCpuSeconds(process_.processId()); }

  private:
    int httpPort_;
    QProcess process_;
};

struct TWindow {
    double ServerCpu = 0;
    std::uint64_t Values = 0;  // received by the subscriber, from the server or the bare publisher
    double BareCpu = 0;
};

bool WaitFor(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(kWaitMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

// A server run, with its publisher on the broker, or with MQTT off and the bare publisher sending
// barePerSecond messages meanwhile: what is spent and received over the window after the warm-up.
std::optional<TWindow> Run(const QString& home, const TBroker& broker, const TSubscriber& subscriber,
                           bool mqtt, double barePerSecond) {
    TMqttSettings settings;
    settings.Enabled = mqtt;
    settings.Port = broker.Port();
    settings.ClientId = QStringLiteral("vek-bench");
    settings.TopicPrefix = QString::fromUtf8(kPrefix);
    QString why;
    if (!WriteMqttSettings(settings, &why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return std::nullopt;
    }
    TServer server(home);
    if (!server.WaitConnected()) {
        std::fprintf(stderr, "the server's devices did not connect\n");
        return std::nullopt;
    }
    std::optional<TBarePublisher> bare;
    if (mqtt) {
        const std::uint64_t before = subscriber.Values();
        if (!WaitFor([&] { return subscriber.Values() > before; })) {
            std::fprintf(stderr, "no values from the server's publisher\n");
            return std::nullopt;
        }
    } else {
        bare.emplace(broker.Port(), barePerSecond);
        if (!WaitFor([&] { return bare->Connected() || bare->Failed(); }) || bare->Failed()) {
            std::fprintf(stderr, "the bare publisher did not connect\n");
            return std::nullopt;
        }
    }
    QThread::msleep(kWarmUpMs);
    const double cpu = server.CpuSeconds();
    const std::uint64_t values = subscriber.Values();
    const double bareCpu = bare ? bare->CpuSeconds() : 0;
    QThread::msleep(kWindowMs);
    TWindow window{server.CpuSeconds() - cpu, subscriber.Values() - values, 0};
    if (bare) {
        window.BareCpu = bare->CpuSeconds() - bareCpu;
        if (bare->Failed()) {
            std::fprintf(stderr, "the bare publisher lost the broker\n");
            return std::nullopt;
        }
    }
    if (!server.Running() || cpu < 0 || window.ServerCpu < 0) {
        std::fprintf(stderr, "the server ended during the window\n");
        return std::nullopt;
    }
    return window;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vek-bench-mqtt-XXXXXX"));
    for (const char* name : {"VEKOPC_HOME", "VEKOPC_REGISTRY_DIR", "VEKOPC_RUNTIME_DIR"}) {
        qputenv(name, home.path().toLocal8Bit());
    }
    QCoreApplication app(argc, argv);
    mosquitto_lib_init();
    int status = 1;
    {
        TBenchDevSim sim(home.path() + QStringLiteral("/plant.json"), PlantJson());
        TBroker broker(home.path());
        TSubscriber subscriber;
        if (sim.LoginPort() == 0 || !WriteConfig(home.path(), sim.LoginPort())) {
            std::fprintf(stderr, "vek-devsim did not start\n");
        } else if (!broker.Started() || !subscriber.Subscribe(broker.Port())) {
            std::fprintf(stderr, "mosquitto did not start\n");
        } else {
            std::vector<double> rates;
            std::vector<double> serverUs;
            std::vector<double> bareUs;
            const double windowS = kWindowMs / 1000.0;
            for (int round = 0; round < kRounds; ++round) {
                const std::optional<TWindow> on = Run(home.path(), broker, subscriber, true, 0);
                if (!on || on->Values == 0) {
                    break;
                }
                const std::optional<TWindow> off =
                    Run(home.path(), broker, subscriber, false, static_cast<double>(on->Values) / windowS);
                if (!off || off->Values == 0) {
                    break;
                }
                rates.push_back(static_cast<double>(on->Values) / windowS);
                serverUs.push_back((on->ServerCpu - off->ServerCpu) / static_cast<double>(on->Values) * 1e6);
                bareUs.push_back(off->BareCpu / static_cast<double>(off->Values) * 1e6);
            }
            if (static_cast<int>(rates.size()) == kRounds) {
                const double server = Median(serverUs);
                const double bare = Median(bareUs);
                std::printf(
                    "mqtt publish %d x %d changing: %.0f values/s; CPU per value %.2f x bare libmosquitto "
                    "(%.2f us against %.2f us) (goal <= %.1f)\n",
                    kDevices, kVars, Median(rates), server / bare, server, bare, kGoal);
                status = 0;
            }
        }
    }
    mosquitto_lib_cleanup();
    return status;
}
