// Journal lines and notifications to the service manager.

#include "platform/ServiceManager.h"
#include "unit/platform/ScopedEnv.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// A datagram socket bound at path (a leading '@' names an abstract socket) that receives what is
// sent to the service manager.
class NotifyListener {
  public:
    // The path bytes are copied without a terminating NUL, and the address length counts exactly
    // those bytes, which matters for an abstract name, whose length is part of the name.
    explicit NotifyListener(const QByteArray& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        // A leading '@' becomes the NUL byte that marks the abstract namespace.
        if (path.startsWith('@')) {
            address.sun_path[0] = '\0';
        }
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(path.size()));
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    ~NotifyListener() { ::close(fd_); }
    bool Bound() const { return bound_; }
    std::string Receive() const {
        char buffer[256];
        // MSG_DONTWAIT makes this return an empty string at once when nothing was sent, instead of
        // blocking the test.
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace

TEST(ServiceManager, NotificationsReachTheSocketItNames) {
    QTemporaryDir dir;
    // The process ID keeps this abstract name apart from those of other test processes running at
    // the same time.
    const QByteArray abstractName = "@vekopc-notify-test-" + QByteArray::number(::getpid());
    // The first path is a socket file in a temporary folder, the second an abstract name.
    for (const QByteArray& path : {QByteArray(dir.filePath("notify").toUtf8()), abstractName}) {
        NotifyListener listener(path);
        ASSERT_TRUE(listener.Bound()) << path.toStdString();
        const ScopedEnv env("NOTIFY_SOCKET", path);
        EXPECT_TRUE(platform::NotifyServiceManager("READY=1")) << path.toStdString();
        EXPECT_EQ(listener.Receive(), "READY=1") << path.toStdString();
    }
    // No manager, or a name that is neither a path nor abstract: nothing is sent.
    for (const std::optional<QByteArray>& value :
         {std::optional<QByteArray>(), std::optional<QByteArray>("relative"),
          std::optional<QByteArray>("@")}) {
        // With the variable unset, a relative path, or a bare "@", NotifyServiceManager returns
        // false.
        const ScopedEnv env("NOTIFY_SOCKET", value);
        EXPECT_FALSE(platform::NotifyServiceManager("READY=1"));
    }
}

TEST(ServiceManager, JournalStreamIsKnownByDeviceAndInode) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    struct stat st {};
    ASSERT_EQ(::fstat(file.handle(), &st), 0);
    // The stream value is "device:inode" in decimal, built here from the file's own fstat result.
    const QByteArray own = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ':' +
                           QByteArray::number(static_cast<qulonglong>(st.st_ino));
    EXPECT_TRUE(platform::IsJournalStream(file.handle(), own));
    const QByteArray otherInode = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ':' +
                                  QByteArray::number(static_cast<qulonglong>(st.st_ino) + 1);
    // A different inode, empty text, a single number, non-numbers and an extra field all fail to
    // match.
    for (const QByteArray& value :
         {otherInode, QByteArray(), QByteArray("12"), QByteArray("a:b"), own + ":1"}) {
        EXPECT_FALSE(platform::IsJournalStream(file.handle(), value)) << value.toStdString();
    }
}

TEST(ServiceManager, JournalLinesCarryTheirPriorityEachOne) {
    using platform::LogPriority;
    // With the journal flag each line gets its own priority prefix, <3> for Error and <6> for
    // Info, and the output ends in a newline.
    EXPECT_EQ(platform::ServiceLogBytes(LogPriority::Error, "Error: port 502\ncannot bind", true),
              "<3>Error: port 502\n<3>cannot bind\n");
    EXPECT_EQ(platform::ServiceLogBytes(LogPriority::Info, "网络状态改变", true), "<6>网络状态改变\n");
    // Without the flag the text passes unchanged apart from the final newline.
    EXPECT_EQ(platform::ServiceLogBytes(LogPriority::Error, "two\nlines", false), "two\nlines\n");
}
