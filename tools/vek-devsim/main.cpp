// vek-devsim: the simulated plant (login server, data server and Vek devices) for tests and demos.

#include "platform/Clock.h"
#include "tools/vek-devsim/DevSimControl.h"
#include "tools/vek-devsim/DevSimDirect.h"
#include "tools/vek-devsim/DevSimFaults.h"
#include "tools/vek-devsim/DevSimPlant.h"
#include "tools/vek-devsim/DevSimServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

namespace {

using namespace devsim;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Period of changeTimer_. Each tick passes the current time to ApplyChanges.
constexpr int kChangeTickMs = 20;  // resolution of values that change by themselves

// Printed for --help and appended to every command-line error.
const char* const kUsage =
    "Usage: vek-devsim PLANT.json [--seed N]\n"
    "\n"
    "Runs the simulated plant described by PLANT.json: a login server and a data server on UDP,\n"
    "the Vek devices behind them, and devices on a direct link: each \"lan\" device on a UDP\n"
    "port of its own, each \"serial\" device on a pseudo-terminal. Prints one JSON line with the\n"
    "endpoints, {\"login\":PORT,\"data\":PORT,\"lan\":{SERIAL:PORT},\"serial\":{SERIAL:PTY}},\n"
    "then serves until SIGTERM or the control command quit.\n"
    "\n"
    "Control channel: one JSON command per line on stdin, one JSON answer line on stdout:\n"
    "  set, invalidate, get, writes, manage, writemode, dictchange, fault, netfault, probe, probes,\n"
    "  stats, quit\n"
    "(see tools/vek-devsim/README.md). End of input on stdin does not stop the program.\n"
    "\n"
    "  --seed N   seed of the fault injection and of the session numbers and challenges\n"
    "             (overrides faults.seed of the plant file)\n"
    "  --version  show the version\n"
    "\n"
    "Exit codes: 0 after quit or SIGTERM, 1 when a socket cannot be bound or a pseudo-terminal\n"
    "cannot be opened, 2 for a bad command line or plant file.\n";

void Err(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

// Flushes after every line, so a process reading the pipe sees the endpoint line and each control
// answer immediately. A pipe would otherwise fully buffer stdout.
void OutLine(const QByteArray& line) {
    const QByteArray bytes = line + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// One bound UDP socket delivering datagrams through a socket notifier.
class TUdpEndpoint {
  public:
    // The notifier is destroyed before the descriptor it watches is closed.
    ~TUdpEndpoint() {
        notifier_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Port 0 lets the system choose a port. getsockname then reads the real port into port_. On
    // failure, error holds the errno text, and any descriptor already opened is closed by the
    // destructor.
    bool Bind(in_addr address, std::uint16_t port, QString& error) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // Room for the bursts of a whole plant's clients, as the clients' own sockets have.
        const int buffer = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = address;
        local.sin_port = htons(port);
        socklen_t length = sizeof(local);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        port_ = ntohs(local.sin_port);
        return true;
    }

    template <typename Receive>
    void Listen(Receive receive) {
        // Must be called only after a successful Bind, since the notifier watches fd_.
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, receive]() {
            for (;;) {
                // One byte more than the largest accepted datagram, so that an oversized one shows.
                TQmPacket packet;
                sockaddr_in from{};
                socklen_t length = sizeof(from);
                const ssize_t n = ::recvfrom(fd_, packet.Buf.data(), TQmPacket::kMaxReceived + 1, 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                // Any error, not only EAGAIN, ends the loop. The notifier fires again when more
                // data arrive.
                if (n < 0) {
                    return;  // EAGAIN: drained
                }
                // The length can be one more than kMaxReceived. Process drops such packets and
                // counts them as bad.
                packet.Length = static_cast<std::int32_t>(n);
                receive(packet, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
            }
        });
    }

    // Address and port are in host order, as in TSimPeer. The result of sendto is ignored, so a
    // failed send simply loses the datagram.
    void Send(const TQmPacket& packet, std::uint32_t address, std::uint16_t port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(address);
        to.sin_port = htons(port);
        ::sendto(fd_, packet.Buf.data(), static_cast<size_t>(packet.Length), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    std::uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The device end of a pseudo-terminal; a client opens the other end as its serial port.
class TPtyEndpoint {
  public:
    ~TPtyEndpoint() {
        notifier_.reset();
        for (int fd : {master_, slave_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // openpty writes the client-side device name, which is reported as the serial endpoint.
    bool Open(QString& error) {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        // The client's end stays open here too, so that the line never hangs up between clients;
        // raw from the start, so that nothing is echoed back into the device.
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        // The master is made non-blocking so the read loop in Listen ends when no data is left.
        // The slave stays blocking but is never read here.
        for (int fd : {master_, slave_}) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        path_ = QString::fromLocal8Bit(name);
        return true;
    }

    template <typename Receive>
    void Listen(Receive receive) {
        notifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, receive]() {
            std::uint8_t buffer[4096];
            for (;;) {
                const ssize_t n = ::read(master_, buffer, sizeof(buffer));
                // Zero or an error ends the loop, as well as EAGAIN.
                if (n <= 0) {
                    return;  // EAGAIN: drained
                }
                receive(buffer, static_cast<std::size_t>(n));
            }
        });
    }

    // What the line cannot take at once is lost, as on a serial line nobody reads.
    void Write(const QByteArray& bytes) const {
        if (!bytes.isEmpty()) {
            [[maybe_unused]] const ssize_t n =
                ::write(master_, bytes.constData(), static_cast<size_t>(bytes.size()));
        }
    }

    const QString& Path() const { return path_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    QString path_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Self-pipe for signals. OnSignal only writes one byte, and a notifier on the read end calls quit
// from inside the Qt event loop rather than from the handler.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// Members are built in declaration order. faults_ and server_ must exist before links_, which
// MakeDirectLinks builds from server_, and control_ comes last because it refers to server_,
// faults_ and links_.
class TDevSimApp {
  public:
    TDevSimApp(const TSimPlant& plant, std::uint64_t seed)
        : plant_(plant),
          faults_(plant.faults, seed),
          server_(plant, platform::SystemClock(), seed),
          links_(MakeDirectLinks(plant, server_, seed)),
          control_(server_, faults_, links_) {}

    // Binds the login server, then the data server, then opens every direct link. Only after that
    // does it start control, signals and moving values, and it prints the endpoint line last. A
    // reader that waits for that line therefore finds every endpoint ready.
    int Run() {
        in_addr address{};
        // servers.bind must be dotted IPv4 text. A bad value is treated as a plant-file error and
        // exits with code 2, not 1.
        if (::inet_pton(AF_INET, plant_.servers.bind.toLatin1().constData(), &address) != 1) {
            Err(QStringLiteral("vek-devsim: plant file: servers.bind: not an IPv4 address"));
            return kExitUsage;
        }
        QString error;
        if (!endpoints_[0].Bind(address, plant_.servers.loginPort, error)) {
            Err(QStringLiteral("vek-devsim: cannot bind the login server to %1:%2: %3")
                    .arg(plant_.servers.bind)
                    .arg(plant_.servers.loginPort)
                    .arg(error));
            return kExitFailure;
        }
        if (!endpoints_[1].Bind(address, plant_.servers.dataPort, error)) {
            Err(QStringLiteral("vek-devsim: cannot bind the data server to %1:%2: %3")
                    .arg(plant_.servers.bind)
                    .arg(plant_.servers.dataPort)
                    .arg(error));
            return kExitFailure;
        }
        const bool any = plant_.servers.bind == QLatin1String("0.0.0.0");
        server_.SetDataServer(any ? QStringLiteral("127.0.0.1") : plant_.servers.bind, endpoints_[1].Port());
        // Each endpoint tags its peers with its own role, so Send answers through the same socket
        // the request came in on.
        endpoints_[0].Listen([this](const TQmPacket& p, std::uint32_t a, std::uint16_t port) {
            Received(p, {a, port, TServerRole::Login});
        });
        endpoints_[1].Listen([this](const TQmPacket& p, std::uint32_t a, std::uint16_t port) {
            Received(p, {a, port, TServerRole::Data});
        });
        QJsonObject lan;
        QJsonObject serial;
        // The first link that cannot be opened ends the run with exit code 1. Endpoints already
        // opened are closed by their destructors.
        for (const auto& [serialNumber, link] : links_) {
            const bool opened =
                link->Kind() == TSimLink::Lan ? OpenLan(address, *link, lan) : OpenSerial(*link, serial);
            if (!opened) {
                return kExitFailure;
            }
        }
        ListenControl();
        ListenSignals();
        StartChanges();
        OutLine(QJsonDocument(QJsonObject{{"login", endpoints_[0].Port()},
                                          {"data", endpoints_[1].Port()},
                                          {"lan", lan},
                                          {"serial", serial}})
                    .toJson(QJsonDocument::Compact));
        return QCoreApplication::exec();
    }

  private:
    // LAN datagrams skip both the fault injection and the server. Each goes straight to the link,
    // and the link's replies go back to the sender's address and port. The lambda holds references
    // to the endpoint and the link; lanEndpoints_ and links_ own them for the life of the app.
    bool OpenLan(in_addr address, TSimDirectLink& link, QJsonObject& ports) {
        auto endpoint = std::make_unique<TUdpEndpoint>();
        QString error;
        const TSimDeviceConfig& config = link.Device().Config();
        if (!endpoint->Bind(address, config.lanPort, error)) {
            Err(QStringLiteral("vek-devsim: cannot bind LAN device %1 to %2:%3: %4")
                    .arg(config.serial, plant_.servers.bind)
                    .arg(config.lanPort)
                    .arg(error));
            return false;
        }
        TUdpEndpoint& bound = *endpoint;
        bound.Listen([&bound, &link](const TQmPacket& p, std::uint32_t a, std::uint16_t port) {
            for (const TQmPacket& reply : link.OnDatagram(p)) {
                bound.Send(reply, a, port);
            }
        });
        ports.insert(config.serial, bound.Port());
        lanEndpoints_.push_back(std::move(endpoint));
        return true;
    }

    // Each chunk read from the pseudo-terminal goes to the link together with the current time in
    // ms. The bytes the link returns are written back on the same line.
    bool OpenSerial(TSimDirectLink& link, QJsonObject& paths) {
        auto pty = std::make_unique<TPtyEndpoint>();
        QString error;
        if (!pty->Open(error)) {
            Err(QStringLiteral("vek-devsim: cannot open a pseudo-terminal for serial device %1: %2")
                    .arg(link.Device().Serial(), error));
            return false;
        }
        TPtyEndpoint& line = *pty;
        line.Listen([&line, &link](const std::uint8_t* bytes, std::size_t count) {
            line.Write(link.OnSerialBytes(bytes, count, platform::SystemClock().NowMs()));
        });
        paths.insert(link.Device().Serial(), line.Path());
        ptys_.push_back(std::move(pty));
        return true;
    }

    // Does nothing when no device has a moving value. Otherwise it applies the values once right
    // away, so they are current before the first tick, and then again every kChangeTickMs.
    void StartChanges() {
        if (!server_.HasChanges()) {
            return;
        }
        server_.ApplyChanges(platform::SystemClock().NowMs());
        changeTimer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&changeTimer_, &QTimer::timeout,
                         [this]() { server_.ApplyChanges(platform::SystemClock().NowMs()); });
        changeTimer_.start(kChangeTickMs);
    }

    // Inbound fault injection: one decision per received datagram sets the number of copies (0
    // drops it, 2 duplicates it) and a delay shared by all copies. Delayed copies capture the
    // packet and peer by value.
    void Received(const TQmPacket& packet, const TSimPeer& from) {
        const TFaultDecision decision = faults_.Decide(TDirection::ToServer);
        for (int i = 0; i < decision.copies; ++i) {
            if (decision.delayMs > 0) {
                QTimer::singleShot(decision.delayMs, Qt::PreciseTimer,
                                   [this, packet, from]() { Process(packet, from); });
            } else {
                Process(packet, from);
            }
        }
    }

    void Process(const TQmPacket& packet, const TSimPeer& from) {
        // This check runs after the fault decision. A dropped oversized datagram is therefore not
        // counted, and a duplicated one is counted once per copy.
        if (packet.Length > TQmPacket::kMaxReceived) {
            faults_.CountBad();  // larger than any datagram of the protocol
            return;
        }
        const TServerResult result = server_.Handle(from.via, packet, from);
        if (result.malformed) {
            faults_.CountBad();
        }
        for (const TSimOutput& out : result.out) {
            Send(out);
        }
    }

    // Outbound fault injection makes a separate decision for each outgoing datagram. A delayed
    // send captures the chosen endpoint by reference and the output by value.
    void Send(const TSimOutput& out) {
        const TFaultDecision decision = faults_.Decide(TDirection::ToClient);
        const TUdpEndpoint& endpoint = endpoints_[out.to.via == TServerRole::Login ? 0 : 1];
        for (int i = 0; i < decision.copies; ++i) {
            if (decision.delayMs > 0) {
                QTimer::singleShot(decision.delayMs, Qt::PreciseTimer, [&endpoint, out]() {
                    endpoint.Send(out.packet, out.to.address, out.to.port);
                });
            } else {
                endpoint.Send(out.packet, out.to.address, out.to.port);
            }
        }
    }

    // Reads whatever is available and appends it to input_, then runs each complete line. A
    // partial line waits in input_ for the rest. Blank lines are skipped. Each answer is printed
    // before its datagrams are sent. After quit, any lines still buffered are left unprocessed.
    void ListenControl() {
        stdin_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(stdin_.get(), &QSocketNotifier::activated, [this]() {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n <= 0) {
                // EINTR and EAGAIN simply wait for the next notification. End of input or any
                // other error disables the notifier, and the servers keep running.
                if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    stdin_->setEnabled(false);  // end of input: keep serving
                }
                return;
            }
            input_.append(buffer, n);
            qsizetype end = 0;
            while ((end = input_.indexOf('\n')) >= 0) {
                const QByteArray line = input_.left(end).trimmed();
                input_.remove(0, end + 1);
                if (line.isEmpty()) {
                    continue;
                }
                const TControlAnswer answer = control_.Execute(line);
                OutLine(answer.line);
                for (const TSimOutput& out : answer.send) {
                    Send(out);
                }
                if (answer.quit) {
                    QCoreApplication::quit();
                    return;
                }
            }
        });
    }

    // SIGTERM or SIGINT ends the event loop, and Run returns the result of exec.
    void ListenSignals() {
        signals_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signals_.get(), &QSocketNotifier::activated, []() { QCoreApplication::quit(); });
    }

    TSimPlant plant_;
    TSimFaults faults_;
    TSimServer server_;
    TSimDirectLinks links_;
    TSimControl control_;
    TUdpEndpoint endpoints_[2];
    std::vector<std::unique_ptr<TUdpEndpoint>> lanEndpoints_;
    std::vector<std::unique_ptr<TPtyEndpoint>> ptys_;
    QTimer changeTimer_;
    std::unique_ptr<QSocketNotifier> stdin_;
    std::unique_ptr<QSocketNotifier> signals_;
    QByteArray input_;
};

}  // namespace

// --help, -h and --version print and exit 0 as soon as they are reached. --seed takes the next
// argument. The first argument not starting with a dash is the plant file; any further such
// argument is an error with exit code 2.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    QString plantPath;
    std::optional<std::uint64_t> seed;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (args[i] == QLatin1String("--version")) {
            std::puts("vek-devsim " VEK_VERSION);
            return 0;
        }
        if (args[i] == QLatin1String("--seed")) {
            bool ok = false;
            // --seed as the last argument, or followed by something that is not a whole number,
            // fails with exit code 2.
            const std::uint64_t value = i + 1 < args.size() ? args[i + 1].toULongLong(&ok) : 0;
            if (!ok) {
                Err(QStringLiteral("vek-devsim: --seed needs a whole number\n") + kUsage);
                return kExitUsage;
            }
            seed = value;
            ++i;
        } else if (plantPath.isEmpty() && !args[i].startsWith(QLatin1Char('-'))) {
            plantPath = args[i];
        } else {
            Err(QStringLiteral("vek-devsim: unexpected argument \"%1\"\n").arg(args[i]) + kUsage);
            return kExitUsage;
        }
    }
    if (plantPath.isEmpty()) {
        Err(QStringLiteral("vek-devsim: no plant file given\n") + kUsage);
        return kExitUsage;
    }
    QFile file(plantPath);
    if (!file.open(QIODevice::ReadOnly)) {
        Err(QStringLiteral("vek-devsim: cannot read plant file %1: %2").arg(plantPath, file.errorString()));
        return kExitUsage;
    }
    QString error;
    const std::optional<TSimPlant> plant = ParsePlant(file.readAll(), error);
    if (!plant) {
        Err(QStringLiteral("vek-devsim: plant file %1: %2").arg(plantPath, error));
        return kExitUsage;
    }
    // Seed precedence is --seed first, then faults.seed from the plant file, then
    // std::random_device, whose 32-bit result is widened to 64 bits.
    if (!seed) {
        seed = plant->faults.seed ? *plant->faults.seed : std::random_device{}();
    }

    // SIGPIPE is ignored. The pipe is created before the handlers are installed, so OnSignal
    // always has a write end. It is non-blocking, so a full pipe never blocks inside the handler.
    std::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Err(QStringLiteral("vek-devsim: cannot create the signal pipe"));
        return kExitFailure;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    TDevSimApp devsim(*plant, *seed);
    return devsim.Run();
}
