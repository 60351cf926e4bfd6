#include "platform/ProcessUsage.h"

#include "platform/ProgramStart.h"

#include <QDir>
#include <QList>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr qsizetype kMaxProcFileBytes = 4 * 1024 * 1024;

// "btime" of /proc/stat: seconds since the epoch at which the system booted.
double BootTimeSeconds() {
    const QByteArray stat = ReadWholeFile("/proc/stat").value_or(QByteArray());
    for (const QByteArray& line : stat.split('\n')) {
        if (line.startsWith("btime ")) {
            bool ok = false;
            const qint64 seconds = line.mid(6).trimmed().toLongLong(&ok);
            return ok ? static_cast<double>(seconds) : -1;
        }
    }
    return -1;
}

}  // namespace

std::optional<QByteArray> ReadWholeFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    QByteArray content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || content.size() + n > kMaxProcFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
        content.append(buffer, n);
    }
    ::close(fd);
    return content;
}

TProcessUsage ReadProcessUsage() {
    TProcessUsage usage;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);

    // statm: size resident shared ... (pages)
    const QList<QByteArray> statm = ReadWholeFile("/proc/self/statm").value_or(QByteArray()).split(' ');
    if (statm.size() >= 2 && page > 0) {
        bool ok = false;
        const qint64 pages = statm[1].toLongLong(&ok);
        if (ok) {
            usage.ResidentBytes = pages * page;
        }
    }

    // stat: the fields after the command's closing parenthesis (the command may hold any bytes);
    // utime and stime are fields 14 and 15 of the line, starttime field 22, all in clock ticks,
    // starttime after boot.
    const QByteArray stat = ReadWholeFile("/proc/self/stat").value_or(QByteArray());
    const qsizetype close = stat.lastIndexOf(')');
    if (close >= 0 && ticks > 0) {
        const QList<QByteArray> fields = stat.mid(close + 2).trimmed().split(' ');
        // fields[0] is field 3 (state).
        if (fields.size() > 19) {
            bool userOk = false;
            bool systemOk = false;
            const qint64 user = fields[11].toLongLong(&userOk);
            const qint64 system = fields[12].toLongLong(&systemOk);
            if (userOk && systemOk) {
                usage.CpuSeconds = static_cast<double>(user + system) / static_cast<double>(ticks);
            }
            bool startOk = false;
            const qint64 start = fields[19].toLongLong(&startOk);
            const double boot = BootTimeSeconds();
            if (startOk && boot >= 0) {
                usage.StartTimeSeconds = boot + static_cast<double>(start) / static_cast<double>(ticks);
            }
        }
    }

    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (fds.exists()) {
        // The listing itself holds one descriptor while it reads.
        usage.OpenDescriptors =
            static_cast<int>(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    }
    usage.DescriptorLimit = OpenFileLimit();
    return usage;
}

}  // namespace platform
