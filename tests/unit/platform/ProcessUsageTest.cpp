// What the test process uses, as ReadProcessUsage reads it from /proc, against what the system's
// own calls and ps say about the same process.

#include "platform/ProcessUsage.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace {

// User plus system CPU seconds of this process from getrusage, used as a reference for
// ReadProcessUsage.
double CpuSecondsOfRusage() {
    rusage usage{};
    EXPECT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(ProcessUsage, ProcFilesAreReadToTheirEndThoughTheyReportNoSize) {
    // /proc files report size 0, so a reader sized by the file size would read nothing.
    ASSERT_EQ(QFileInfo(QStringLiteral("/proc/self/status")).size(), 0);
    const std::optional<QByteArray> status = platform::ReadWholeFile("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->contains("\nPid:\t" + QByteArray::number(::getpid()) + "\n"))
        << status->toStdString();
    EXPECT_TRUE(status->endsWith('\n'));

    // Longer than one read.
    const std::optional<QByteArray> maps = platform::ReadWholeFile("/proc/self/smaps");
    ASSERT_TRUE(maps.has_value());
    EXPECT_GT(maps->size(), 4096);
    EXPECT_TRUE(maps->endsWith('\n'));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("plain"));
    QByteArray content;
    // 3000 numbers, each followed by a space, make 13890 bytes: 10 of two bytes, 90 of three, 900
    // of four and 2000 of five.
    for (int i = 0; i < 3000; ++i) {
        content += QByteArray::number(i) + ' ';
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    EXPECT_EQ(platform::ReadWholeFile(path.toLocal8Bit().constData()), content);
    // A missing file gives nullopt rather than empty data.
    EXPECT_EQ(platform::ReadWholeFile(dir.filePath(QStringLiteral("missing")).toLocal8Bit().constData()),
              std::nullopt);
}

TEST(ProcessUsage, StartTimeIsWhatPsSaysOfTheProcess) {
    QProcess ps;
    ps.start(QStringLiteral("ps"), {QStringLiteral("-o"), QStringLiteral("etimes="), QStringLiteral("-p"),
                                    QString::number(::getpid())});
    ASSERT_TRUE(ps.waitForFinished(30000)) << "ps (Debian's procps) is needed";
    bool ok = false;
    const qint64 elapsed = ps.readAllStandardOutput().trimmed().toLongLong(&ok);
    ASSERT_TRUE(ok);
    // now minus the elapsed seconds from ps gives the start time in seconds since the epoch.
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;

    const platform::TProcessUsage usage = platform::ReadProcessUsage();
    // ps counts whole seconds; the clock ticks are 1/100 s.
    EXPECT_NEAR(usage.StartTimeSeconds, now - static_cast<double>(elapsed), 2.0);
    EXPECT_LE(usage.StartTimeSeconds, now);
}

TEST(ProcessUsage, MemoryCpuAndDescriptorsOfTheProcess) {
    const double cpuBefore = CpuSecondsOfRusage();
    const platform::TProcessUsage before = platform::ReadProcessUsage();
    const double cpuAfter = CpuSecondsOfRusage();
    // /proc counts CPU time in clock ticks, so two ticks of slack are allowed on each side of the
    // getrusage bracket; at 100 ticks per second, that is 0.02 s.
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    EXPECT_GE(before.CpuSeconds, cpuBefore - 2 * tick);
    EXPECT_LE(before.CpuSeconds, cpuAfter + 2 * tick);

    // 64 MiB written page by page are resident.
    EXPECT_GT(before.ResidentBytes, 0);
    // Resident size is counted in whole pages.
    EXPECT_EQ(before.ResidentBytes % ::sysconf(_SC_PAGESIZE), 0);
    {
        constexpr std::int64_t kTouched = 64 << 20;
        // Filling with a non-zero byte writes every page, so the 64 MiB (67108864 bytes) become
        // resident; 1 MiB of slack is allowed.
        const std::vector<char> block(kTouched, '\x5A');
        // Streaming block.back() into the failure message gives the block a use after the second
        // read.
        EXPECT_GE(platform::ReadProcessUsage().ResidentBytes - before.ResidentBytes, kTouched - (1 << 20))
            << static_cast<int>(block.back());
    }

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // An unlimited soft limit is reported as -1.
    EXPECT_EQ(before.DescriptorLimit,
              limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur));

    // Ten more descriptors are ten more.
    std::vector<std::array<int, 2>> pipes(5);
    for (std::array<int, 2>& p : pipes) {
        ASSERT_EQ(::pipe(p.data()), 0);
    }
    const platform::TProcessUsage more = platform::ReadProcessUsage();
    for (const std::array<int, 2>& p : pipes) {
        ::close(p[0]);
        ::close(p[1]);
    }
    EXPECT_EQ(more.OpenDescriptors, before.OpenDescriptors + 10);
    EXPECT_EQ(platform::ReadProcessUsage().OpenDescriptors, before.OpenDescriptors);
}

}  // namespace
