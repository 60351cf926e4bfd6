// Window messages over real local sockets between this process and child processes.
//
// The peer check is exercised on its accepting side only (every peer here runs as this user); a peer
// of another user cannot be produced without privileges, so the refusing side has no test.

#include "platform/WindowChannel.h"

#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using platform::PostWindowMessage;
using platform::TWindowChannel;
using platform::WindowExists;

// Runs the event loop until pred holds or 10 s have passed.
template <typename Pred>
bool ProcessUntil(Pred pred) {
    // At most 10 s of event processing, in slices of up to 20 ms.
    const QDeadlineTimer deadline(10000);
    while (!pred() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Pred is checked once more after the loop, so the result reports the final state even when
    // the deadline ended the loop.
    return pred();
}

// Runs fn in a child process and returns its exit code (-1 when it did not exit normally).
template <typename Fn>
int InChild(Fn fn) {
    const pid_t child = ::fork();
    // The child leaves through _exit with fn's result, so it never returns into the test framework
    // or runs the parent's exit handlers.
    if (child == 0) {
        ::_exit(fn());
    }
    int status = 0;
    // A failed fork, a failed wait, or a child ended by a signal all give -1.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(WindowChannelTest, MessagesReachTheWindowOfTheirClassAndCaptionInOrder) {
    TWindowChannel target("TfrmOpcServerMain", "$VEK_OPC_SERVER$");
    TWindowChannel otherCaption("TfrmOpcServerMain", "$VEK_OPC_OTHER$");
    std::vector<int> received;
    std::vector<int> receivedByOther;
    target.OnMessage = [&](int message) { received.push_back(message); };
    otherCaption.OnMessage = [&](int message) { receivedByOther.push_back(message); };
    ASSERT_TRUE(target.Listen());
    ASSERT_TRUE(otherCaption.Listen());
    // The caption goes into the socket path, so a different caption gives a separate socket.
    EXPECT_NE(target.SocketPath(), otherCaption.SocketPath());

    // The values include a negative number and INT_MAX, so a message travels as a full signed int.
    const std::vector<int> sent = {1034, 1025, -7, 0x7FFFFFFF};
    // From another process, as the manager would send them.
    const int childResult = InChild([&] {
        for (const int message : sent) {
            if (!PostWindowMessage("TfrmOpcServerMain", "$VEK_OPC_SERVER$", message)) {
                return 1;
            }
        }
        return 0;
    });
    ASSERT_EQ(childResult, 0);
    // The parent's event loop has to run for the channel to deliver, and the messages arrive in
    // the order they were posted.
    EXPECT_TRUE(ProcessUntil([&] { return received.size() == sent.size(); }));
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(receivedByOther.empty());
}

TEST(WindowChannelTest, SocketIsOwnerOnlyInTheRuntimeFolder) {
    TWindowChannel channel("TfrmOpcServerMain", "$VEK_OPC_SERVER$");
    ASSERT_TRUE(channel.Listen());
    const QString path = channel.SocketPath();
    // The socket sits directly in platform::RuntimeDir.
    EXPECT_EQ(QFileInfo(path).absolutePath(), platform::RuntimeDir());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // No group or other permission bits are set on the socket.
    EXPECT_EQ(info.st_mode & (S_IRWXG | S_IRWXO), 0U);
}

TEST(WindowChannelTest, WindowExistsOnlyWhileTheSocketAnswers) {
    struct Case {
        const char* className;
        const char* caption;
    };
    // No channel listens yet, so every pair is absent and posting to it fails.
    const Case absent[] = {{"TfrmOpcServerMain", "$VEK_OPC_SERVER$"},
                           {"TfrmVidEviMain", "$VEK_OPC_SERVER$"},
                           {"TfrmOpcServerMain", "VekOpcServer"}};
    for (const Case& c : absent) {
        EXPECT_FALSE(WindowExists(c.className, c.caption)) << c.className << " " << c.caption;
        EXPECT_FALSE(PostWindowMessage(c.className, c.caption, 1034)) << c.className << " " << c.caption;
    }
    {
        TWindowChannel channel("TfrmOpcServerMain", "$VEK_OPC_SERVER$");
        ASSERT_TRUE(channel.Listen());
        EXPECT_TRUE(WindowExists("TfrmOpcServerMain", "$VEK_OPC_SERVER$"));
        // Both the class and the caption must match.
        EXPECT_FALSE(WindowExists("TfrmVidEviMain", "$VEK_OPC_SERVER$"));
        EXPECT_FALSE(WindowExists("TfrmOpcServerMain", "VekOpcServer"));
        // Seen from another process too.
        EXPECT_EQ(InChild([] { return WindowExists("TfrmOpcServerMain", "$VEK_OPC_SERVER$") ? 0 : 1; }), 0);
    }
    // Once the channel is destroyed, the window is gone again.
    EXPECT_FALSE(WindowExists("TfrmOpcServerMain", "$VEK_OPC_SERVER$"));
}

TEST(WindowChannelTest, SecondListenerOfALiveWindowIsRefused) {
    TWindowChannel first("TfrmOpcServerMain", "$VEK_OPC_SERVER$");
    TWindowChannel second("TfrmOpcServerMain", "$VEK_OPC_SERVER$");
    int firstCount = 0;
    first.OnMessage = [&](int) { ++firstCount; };
    ASSERT_TRUE(first.Listen());
    // While the first channel answers, a second Listen on the same class and caption fails, and
    // posts still go to the first.
    EXPECT_FALSE(second.Listen());
    EXPECT_FALSE(second.IsListening());
    ASSERT_TRUE(PostWindowMessage("TfrmOpcServerMain", "$VEK_OPC_SERVER$", 1034));
    EXPECT_TRUE(ProcessUntil([&] { return firstCount == 1; }));
}

TEST(WindowChannelTest, SocketFileOfADeadProcessIsTakenOver) {
    // The path comes from the class and caption alone, with no channel needed.
    const QString path = platform::WindowSocketPath("TfrmVidEviMain", "Stale caption");
    // The child listens and dies without closing: its socket file stays behind, unanswered.
    const int childResult = InChild([]() -> int {
        TWindowChannel channel("TfrmVidEviMain", "Stale caption");
        ::_exit(channel.Listen() ? 0 : 1);  // before the destructor could remove the file
    });
    ASSERT_EQ(childResult, 0);
    ASSERT_TRUE(QFileInfo::exists(path));
    // The file exists but nobody answers, so WindowExists is false.
    EXPECT_FALSE(WindowExists("TfrmVidEviMain", "Stale caption"));

    TWindowChannel survivor("TfrmVidEviMain", "Stale caption");
    int received = 0;
    survivor.OnMessage = [&](int message) { received = message; };
    // Listen succeeds over the stale file left by the child.
    ASSERT_TRUE(survivor.Listen());
    EXPECT_TRUE(WindowExists("TfrmVidEviMain", "Stale caption"));
    ASSERT_TRUE(PostWindowMessage("TfrmVidEviMain", "Stale caption", 1025));
    EXPECT_TRUE(ProcessUntil([&] { return received == 1025; }));
}

TEST(WindowChannelTest, PeersOfThisUserAreAcceptedAndForeignFramesDropped) {
    TWindowChannel channel("TfrmOpcServerMain", "$VEK_OPC_SERVER$");
    std::vector<int> received;
    channel.OnMessage = [&](int message) { received.push_back(message); };
    ASSERT_TRUE(channel.Listen());

    QLocalSocket raw;
    raw.connectToServer(channel.SocketPath());
    ASSERT_TRUE(raw.waitForConnected(5000));
    // A socket connected from this process belongs to this user, so the peer check accepts it.
    EXPECT_TRUE(platform::IsAcceptedPeer(static_cast<int>(raw.socketDescriptor())));
    raw.write("GARBAGE!");
    raw.flush();
    // Bytes that do not form a valid frame make the channel drop the connection.
    EXPECT_TRUE(ProcessUntil([&] { return raw.state() == QLocalSocket::UnconnectedState; }));

    // The channel keeps serving after dropping the bad connection, and the garbage produced no
    // message of its own.
    ASSERT_TRUE(PostWindowMessage("TfrmOpcServerMain", "$VEK_OPC_SERVER$", 1034));
    EXPECT_TRUE(ProcessUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<int>{1034});
}

TEST(WindowChannelTest, PeerRuleOnDescriptors) {
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeFds), 0);
    int pairFds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pairFds), 0);
    struct Case {
        int fd;
        bool accepted;
    };
    // -1 and a pipe end are refused because they are not sockets; both ends of a socketpair belong
    // to this user and are accepted.
    const Case cases[] = {{-1, false}, {pipeFds[0], false}, {pairFds[0], true}, {pairFds[1], true}};
    for (const Case& c : cases) {
        EXPECT_EQ(platform::IsAcceptedPeer(c.fd), c.accepted) << c.fd;
    }
    for (const int fd : {pipeFds[0], pipeFds[1], pairFds[0], pairFds[1]}) {
        ::close(fd);
    }
}

}  // namespace
