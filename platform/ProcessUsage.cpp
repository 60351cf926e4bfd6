#include "platform/ProcessUsage.h"

#include "platform/ProgramStart.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace platform {

namespace {

QByteArray ReadProcFile(const char* path) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.read(4096);
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
double BootTimeSeconds() {
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(256);
        if (line.startsWith("btime ")) {
            bool ok = false;
            const double seconds = line.mid(6).trimmed().toDouble(&ok);
            return ok ? seconds : -1;
        }
    }
    return -1;
}

}  // namespace

TProcessUsage ReadProcessUsage() {
    TProcessUsage usage;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);

    // statm: size resident shared ... (pages)
    const QList<QByteArray> statm = ReadProcFile("/proc/self/statm").split(' ');
    bool ok = false;
    if (statm.size() >= 2 && page > 0) {
        const qint64 pages = statm[1].toLongLong(&ok);
        if (ok) {
            usage.ResidentBytes = pages * page;
        }
    }

    // stat: the fields after the command's closing parenthesis; utime and stime are fields 14 and
    // 15 of the line, starttime field 22 (clock ticks after boot).
    const QByteArray stat = ReadProcFile("/proc/self/stat");
    const qsizetype close = stat.lastIndexOf(')');
    if (close >= 0 && ticks > 0) {
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        // fields[0] is field 3 (state).
        if (fields.size() > 19) {
            bool userOk = false;
            bool systemOk = false;
            const double user = fields[11].toDouble(&userOk);
            const double system = fields[12].toDouble(&systemOk);
            if (userOk && systemOk) {
                usage.CpuSeconds = (user + system) / static_cast<double>(ticks);
            }
            bool startOk = false;
            const double start = fields[19].toDouble(&startOk);
            const double boot = BootTimeSeconds();
            if (startOk && boot >= 0) {
                usage.StartTimeSeconds = boot + start / static_cast<double>(ticks);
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
