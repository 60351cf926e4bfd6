// Runs vek-logview as a real process and sends it log datagrams over loopback.

#include "link/ServerLog.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// One deadline serves starting the viewer, each wait for a line and its shutdown.
constexpr int kDeadlineMs = 20000;
const QString kViewer = QStringLiteral(VEK_BIN_DIR "/vek-logview");

// Reads from one channel of process until a complete line matches pattern; the match or nothing.
QRegularExpressionMatch WaitForLine(QProcess& process, QProcess::ProcessChannel channel,
                                    const QRegularExpression& pattern, QString* seen = nullptr) {
    // setReadChannel makes canReadLine and readLine act on the chosen channel, stdout or stderr.
    process.setReadChannel(channel);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < end) {
        while (process.canReadLine()) {
            // Only complete lines are taken; chopped(1) strips the trailing newline before
            // matching.
            const QString line = QString::fromUtf8(process.readLine()).chopped(1);
            // Every line read, matched or not, is appended with its newline restored, so the
            // caller can count what was printed.
            if (seen != nullptr) {
                seen->append(line + QLatin1Char('\n'));
            }
            const QRegularExpressionMatch match = pattern.match(line);
            if (match.hasMatch()) {
                return match;
            }
        }
        // Checked only after the buffer is drained, so lines printed just before the viewer exited
        // are still matched.
        if (process.state() != QProcess::Running) {
            break;
        }
        // Waits at most 100 ms at a time so the deadline is checked regularly.
        process.waitForReadyRead(100);
    }
    // A default match whose hasMatch() is false.
    return {};
}

class LogViewTest : public ::testing::Test {
  protected:
    // Kills a viewer still running and waits for it to finish, so no process outlives its test.
    void TearDown() override {
        if (viewer_.state() != QProcess::NotRunning) {
            viewer_.kill();
            viewer_.waitForFinished(kDeadlineMs);
        }
    }

    // Starts the viewer and returns the port it listens on (0 on failure).
    int StartViewer(const QStringList& args,
                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        // The environment must be set before start to reach the new process.
        viewer_.setProcessEnvironment(env);
        viewer_.start(kViewer, args);
        if (!viewer_.waitForStarted(kDeadlineMs)) {
            return 0;
        }
        // The viewer announces its UDP port on stderr; the digits are captured, which also gives
        // the real port when 0 was requested.
        const QRegularExpressionMatch ready =
            WaitForLine(viewer_, QProcess::StandardError,
                        QRegularExpression(QStringLiteral("^vek-logview: listening on UDP port (\\d+)$")));
        return ready.hasMatch() ? ready.captured(1).toInt() : 0;
    }

    QProcess viewer_;
};

TEST_F(LogViewTest, PrintsEachDatagramAsOneLineAndSkipsMalformedOnes) {
    // Port 0 lets the viewer pick a free port, read back from its ready line.
    const int port = StartViewer({QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_GT(port, 0);

    TServerLog log;
    ASSERT_TRUE(log.Open(TServerLog::kServerSource, QStringLiteral("127.0.0.1"), port));
    // The expected line is field 1, a number, a tag ending in /2 (the second argument of Send) and
    // the text unchanged; the next printed datagram carries 2.
    ASSERT_TRUE(log.Send(QStringLiteral("已成功登录,服务器:127.0.0.1:7250"), 2));
    const QRegularExpressionMatch first =
        WaitForLine(viewer_, QProcess::StandardOutput,
                    QRegularExpression(QStringLiteral("^1  (\\d+)  \\[FF78/2\\]  (.*)$")));
    ASSERT_TRUE(first.hasMatch());
    EXPECT_EQ(first.captured(2), QStringLiteral("已成功登录,服务器:127.0.0.1:7250"));

    // A truncated datagram is reported and skipped; the next good one is printed.
    const QByteArray whole = TServerLog::BuildDatagram(9, 2, 77, 5, QStringLiteral("cut"));
    // A well-formed datagram minus its last byte.
    const QByteArray cut = whole.left(whole.size() - 1);
    // A plain UDP socket bypasses TServerLog, so the truncated bytes reach the viewer as they are.
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    // All of the truncated bytes must go out in one datagram.
    ASSERT_EQ(::sendto(raw, cut.constData(), static_cast<std::size_t>(cut.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              cut.size());
    ::close(raw);
    // The viewer must report the truncated size it received.
    EXPECT_TRUE(
        WaitForLine(viewer_, QProcess::StandardError,
                    QRegularExpression(
                        QStringLiteral("^vek-logview: malformed datagram .*\\(%1 bytes\\)").arg(cut.size())))
            .hasMatch());

    // The embedded newline must come out as a space, keeping the message on one line.
    ASSERT_TRUE(log.Send(QStringLiteral("second\nline"), 2));
    QString seen;
    const QRegularExpressionMatch second =
        WaitForLine(viewer_, QProcess::StandardOutput,
                    QRegularExpression(QStringLiteral("^2  \\d+  \\[FF78/2\\]  (.*)$")), &seen);
    ASSERT_TRUE(second.hasMatch());
    EXPECT_EQ(second.captured(1), QStringLiteral("second line"));
    // seen holds only the stdout lines read since the first message, so a count of 1 is the second
    // message alone.
    EXPECT_EQ(seen.count(QLatin1Char('\n')), 1);  // nothing printed for the malformed datagram
}

TEST_F(LogViewTest, ListensOnTheLogPortOfTheEnvironment) {
    // A port that was free a moment ago.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 makes the kernel choose a free port, which getsockname reads back before
    // the socket is closed so the viewer can bind it.
    ASSERT_EQ(::bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
    socklen_t length = sizeof(local);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(probe);
    const int envPort = ntohs(local.sin_port);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VEKOPC_LOG_PORT"), QString::number(envPort));
    // With no arguments the viewer must take its port from VEKOPC_LOG_PORT alone.
    EXPECT_EQ(StartViewer({}, env), envPort);
}

TEST_F(LogViewTest, CommandLineErrorsAndHelp) {
    struct Case {
        QStringList args;
        int exitCode;
        QString stdoutStart;
    };
    // --help exits 0 with usage on stdout; a port above 65535, a non-numeric port and an unknown
    // option must each exit 2 with stdout empty and an error on stderr.
    const Case cases[] = {
        {{QStringLiteral("--help")}, 0, QStringLiteral("Usage: vek-logview")},
        {{QStringLiteral("--port"), QStringLiteral("70000")}, 2, QString()},
        {{QStringLiteral("--port"), QStringLiteral("x")}, 2, QString()},
        {{QStringLiteral("--verbose")}, 2, QString()},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with its arguments.
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess process;
        process.start(kViewer, c.args);
        ASSERT_TRUE(process.waitForFinished(kDeadlineMs));
        // NormalExit tells a crash apart from a deliberate exit code.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.exitCode);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        if (c.exitCode == 0) {
            EXPECT_TRUE(out.startsWith(c.stdoutStart)) << out.toStdString();
        } else {
            EXPECT_TRUE(out.isEmpty());
            EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError())
                            .startsWith(QStringLiteral("vek-logview: ")));
        }
    }
}

}  // namespace
