// vek-logview: prints the diagnostic log datagrams of the Vek OPC programs, one line each.

#include "LogDatagram.h"

#include "platform/Folders.h"

#include <QByteArray>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Receive buffer size; together with MSG_TRUNC a longer datagram is detected and reported instead
// of being parsed cut short.
constexpr std::size_t kMaxDatagramBytes = 65536;

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: vek-logview [--port N]\n"
                 "Listens for the diagnostic log datagrams of the Vek OPC programs and prints one line\n"
                 "per datagram: counter  time(ms)  [source(hex)/kind]  text\n"
                 "  --port N  UDP port to listen on (default: $VEKOPC_LOG_PORT, else 910; 0 lets the\n"
                 "            system choose)\n"
                 "  --help    show this text\n"
                 "  --version show the version\n"
                 "A malformed datagram is reported on stderr and skipped.\n");
}

// Encodes as UTF-8, adds the newline and flushes each line, so output shows at once even when
// piped.
void WriteLine(std::FILE* to, const QString& line) {
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), to);
    std::fputc('\n', to);
    std::fflush(to);
}

}  // namespace

int main(int argc, char** argv) {
    // Starts from platform::LogPort(); a valid --port later overrides it.
    int port = platform::LogPort();
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == QLatin1String("--version")) {
            std::puts("vek-logview " VEK_VERSION);
            return 0;
        }
        // A --port given as the last argument has no value, fails this test and ends as an unknown
        // argument.
        if (arg == QLatin1String("--port") && i + 1 < argc) {
            bool ok = false;
            port = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            // Accepts 0 to 65535; 0 makes bind pick a free port.
            if (!ok || port < 0 || port > 65535) {
                std::fprintf(stderr, "vek-logview: invalid port: %s\n", argv[i]);
                return 2;
            }
            // The value was already consumed by ++i, so it is not parsed again as an argument.
            continue;
        }
        std::fprintf(stderr, "vek-logview: unknown argument: %s\n", argv[i]);
        PrintUsage(stderr);
        return 2;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "vek-logview: socket: %s\n", std::strerror(errno));
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Listens on every local IPv4 interface.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        std::fprintf(stderr, "vek-logview: cannot listen on UDP port %d: %s\n", port, std::strerror(errno));
        ::close(fd);
        return 1;
    }
    // Reads the bound address back so that with port 0 the message shows the port actually chosen.
    socklen_t localLength = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    std::fprintf(stderr, "vek-logview: listening on UDP port %u\n", ntohs(local.sin_port));
    std::fflush(stderr);

    std::vector<char> buffer(kMaxDatagramBytes);
    // Runs until the process is stopped; receive errors are reported and the loop carries on.
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        // With MSG_TRUNC on a datagram socket, Linux returns the full datagram length even when
        // only buffer.size() bytes were stored.
        const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "vek-logview: recvfrom: %s\n", std::strerror(errno));
            continue;
        }
        // The text stays "?" if inet_ntop cannot convert the sender address.
        char fromText[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof(fromText));
        TLogDatagram datagram;
        QString error;
        // A larger count means the stored copy was cut, e.g. 70000 bytes is reported as longer
        // than 65536 bytes without parsing.
        if (static_cast<std::size_t>(received) > buffer.size()) {
            error = QStringLiteral("longer than %1 bytes").arg(buffer.size());
        } else if (ParseLogDatagram(buffer.data(), received, datagram, &error)) {
            WriteLine(stdout, FormatLogLine(datagram));
            continue;
        }
        // Rejected datagrams go to stderr with sender address, port, full length and reason, so
        // stdout carries only valid lines.
        WriteLine(stderr, QStringLiteral("vek-logview: malformed datagram from %1:%2 (%3 bytes) skipped: %4")
                              .arg(QString::fromLatin1(fromText))
                              .arg(ntohs(from.sin_port))
                              .arg(received)
                              .arg(error));
    }
}
