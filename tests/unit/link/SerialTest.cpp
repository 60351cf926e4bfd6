// CQmSerial over real pseudo-terminals: the test holds the master side, CQmSerial opens the slave
// through the COMn mapping of the registry.

#include "link/uSerial.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

void MapPort(int port, const QString& path) {
    platform::Registry reg(platform::RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\VEKOPC\\SerialPorts"), true));
    ASSERT_TRUE(reg.WriteString(QStringLiteral("COM%1").arg(port), path));
}

class SerialTest : public ::testing::Test {
  protected:
    // COM port number the tests map to the pseudo-terminal in the registry.
    static constexpr int kPort = 12;

    void SetUp() override {
        char name[128] = {};
        // The master end stays with the test; the slave's path becomes the device CQmSerial opens
        // through the mapping.
        ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        path_ = QString::fromLatin1(name);
        MapPort(kPort, path_);
    }
    void TearDown() override {
        ::close(master_);
        ::close(slave_);
    }

    // Only port and baud are set; every other line setting keeps its default.
    TSerialSettings Settings(std::int32_t baud = 9600) const {
        TSerialSettings s;
        s.Port = kPort;
        s.Baud = baud;
        return s;
    }

    // Bytes written to the master arrive as input on the slave side that CQmSerial reads.
    void Feed(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the line's input queue holds `count` bytes (0: CQmSerial took everything fed).
    void WaitWaiting(int count) const {
        // Polls for up to about 10 seconds, in 2000 steps of 5 ms; FIONREAD on the test's own
        // slave descriptor counts what CQmSerial has not yet taken from the shared line.
        for (int i = 0; i < 2000; ++i) {
            int waiting = -1;
            ::ioctl(slave_, FIONREAD, &waiting);
            if (waiting == count) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "input queue never held " << count << " bytes";
    }

    // Reads from the master until count bytes arrive, a 10-second poll passes with nothing, or a
    // read fails; the result may be shorter than count.
    std::vector<std::uint8_t> Drain(std::size_t count) const {
        std::vector<std::uint8_t> bytes;
        std::uint8_t buffer[4096];
        while (bytes.size() < count) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0) {
                break;
            }
            const ssize_t n = ::read(master_, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    int master_ = -1;
    int slave_ = -1;  // kept open so the line never hangs up while CQmSerial reopens it
    QString path_;
};

std::vector<std::uint8_t> Sequence(int count, int start = 0) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        // Values wrap at 256 because each is truncated to a byte.
        bytes.push_back(static_cast<std::uint8_t>(start + i));
    }
    return bytes;
}

TEST_F(SerialTest, BaudRateLimits) {
    const struct {
        std::int32_t baud;
        bool opens;
    } cases[] = {{109, false}, {110, true}, {9600, true}, {14400, true}, {256000, true}, {256001, false}};
    for (const auto& c : cases) {
        CQmSerial port;
        EXPECT_EQ(port.Open(Settings(c.baud)), c.opens) << c.baud << ": " << port.LastError().toStdString();
        EXPECT_EQ(port.IsOpen(), c.opens);
        // A successful open leaves LastError empty.
        EXPECT_EQ(port.LastError().isEmpty(), c.opens);
        if (!c.opens) {
            EXPECT_TRUE(port.LastError().contains(QString::number(c.baud))) << port.LastError().toStdString();
        }
    }
}

TEST_F(SerialTest, PortNumberMapsThroughTheRegistry) {
    EXPECT_EQ(CQmSerial::DevicePath(kPort), path_);
    // A port with no registry entry falls back to a ttyS device numbered one lower, so port 40
    // maps to ttyS39.
    EXPECT_EQ(CQmSerial::DevicePath(40), QStringLiteral("/dev/ttyS39"));

    const QString file = testenv::FreshDir(QStringLiteral("serial")) + QStringLiteral("/plain");
    testenv::WriteFile(file, "not a tty");
    MapPort(41, file);
    // Port 41 points at a regular file and port 42 at a path that does not exist, while port 0 is
    // refused before any lookup.
    MapPort(42, testenv::Root() + QStringLiteral("/no-such-port"));
    const struct {
        std::int16_t port;
        const char* reason;
    } refused[] = {{41, "not a serial port"}, {42, "no-such-port"}, {0, "start at 1"}};
    for (const auto& c : refused) {
        CQmSerial port;
        TSerialSettings s = Settings();
        s.Port = c.port;
        EXPECT_FALSE(port.Open(s));
        EXPECT_FALSE(port.IsOpen());
        EXPECT_TRUE(port.LastError().contains(QLatin1String(c.reason))) << port.LastError().toStdString();
    }
}

TEST_F(SerialTest, LineSettingsOutsideWhatThePortTakesAreRefused) {
    const struct {
        std::uint8_t dataBits;
        std::int16_t stopBits;
        std::uint8_t parity;
        bool opens;
    } cases[] = {{8, 0, 0, true},  {7, 2, 2, true},  {5, 0, 3, true},
                 {8, 1, 0, false}, {9, 0, 0, false}, {8, 0, 5, false}};
    for (const auto& c : cases) {
        CQmSerial port;
        TSerialSettings s = Settings();
        s.DataBits = c.dataBits;
        s.StopBits = c.stopBits;
        s.Parity = c.parity;
        EXPECT_EQ(port.Open(s), c.opens) << int(c.dataBits) << "/" << c.stopBits << "/" << int(c.parity);
    }
}

TEST_F(SerialTest, OpenIsExclusiveUntilClosed) {
    CQmSerial first;
    CQmSerial second;
    ASSERT_TRUE(first.Open(Settings()));
    // While the first handle holds the port, a second open fails with an error saying the port is
    // in use.
    EXPECT_FALSE(second.Open(Settings()));
    EXPECT_TRUE(second.LastError().contains(QLatin1String("in use"))) << second.LastError().toStdString();
    first.Close();
    // Closing the first handle frees the port for the second.
    EXPECT_TRUE(second.Open(Settings())) << second.LastError().toStdString();
}

TEST_F(SerialTest, RawBytesPassBothWays) {
    // Line ends, interrupt, XON/XOFF, erase and 0xFF would all be touched by a cooked line.
    const std::vector<std::uint8_t> bytes = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x00, 0xFF, 0x1A, 0x04};
    CQmSerial port;
    ASSERT_TRUE(port.Open(Settings()));
    ASSERT_TRUE(port.Write(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(Drain(bytes.size()), bytes);

    Feed(bytes);
    std::vector<std::uint8_t> in(bytes.size());
    int length = static_cast<int>(in.size());
    // The third argument bounds the wait for the first bytes and the fourth the wait for more
    // after them; length comes back as the number of bytes read.
    ASSERT_TRUE(port.ReadExact(in.data(), length, 2000, 50));
    EXPECT_EQ(length, static_cast<int>(bytes.size()));
    EXPECT_EQ(in, bytes);
}

TEST_F(SerialTest, ReadAvailableChecksLengthAndReturnsWhatWaits) {
    CQmSerial port;
    std::uint8_t buffer[2048] = {};
    int length = 4;
    // A closed port fails before the length is looked at.
    EXPECT_FALSE(port.ReadAvailable(buffer, 0, length)) << "closed";
    ASSERT_TRUE(port.Open(Settings()));
    // Lengths outside 1 to 1024 are refused.
    for (int bad : {0, -1, 1025}) {
        length = bad;
        EXPECT_FALSE(port.ReadAvailable(buffer, 0, length)) << bad;
    }
    length = 1024;
    EXPECT_TRUE(port.ReadAvailable(buffer, 0, length));
    // With nothing waiting the call still succeeds and sets length to 0.
    EXPECT_EQ(length, 0) << "nothing waits";

    Feed(Sequence(20, 1));
    WaitWaiting(20);
    length = 8;
    // Bytes go to the buffer at the given offset, at most length of them, and the rest stay queued
    // for the next call.
    ASSERT_TRUE(port.ReadAvailable(buffer, 100, length));
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer + 100, buffer + 108), Sequence(8, 1));
    length = 1024;
    ASSERT_TRUE(port.ReadAvailable(buffer, 0, length));
    EXPECT_EQ(length, 12);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 12), Sequence(12, 9));
}

TEST_F(SerialTest, ReadExactWaitsForTheRestAfterAGap) {
    CQmSerial port;
    ASSERT_TRUE(port.Open(Settings()));
    std::uint8_t buffer[16] = {};

    // 10 bytes at once, 6 more once those were taken: true, 16.
    Feed(Sequence(10));
    std::thread rest([this]() {
        // The six extra bytes are sent only once the first ten were read, so the read must bridge
        // the gap with its 2000 ms wait for more.
        WaitWaiting(0);
        Feed(Sequence(6, 10));
    });
    int length = 16;
    const bool ok = port.ReadExact(buffer, length, 200, 2000);
    rest.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 16), Sequence(16));

    // Only 10: true, 10; the caller sees the short count.
    Feed(Sequence(10, 50));
    length = 16;
    // A 50 ms wait for more ends after the ten bytes; the call still succeeds and reports the
    // short count.
    EXPECT_TRUE(port.ReadExact(buffer, length, 200, 50));
    EXPECT_EQ(length, 10);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 10), Sequence(10, 50));

    // Nothing: false, 0.
    length = 16;
    // With nothing arriving within the first wait, the call fails and reports 0 bytes.
    EXPECT_FALSE(port.ReadExact(buffer, length, 50, 50));
    EXPECT_EQ(length, 0);
}

// A worker told to stop does not sit out a long wait for a reply: the wait asks whether to stop
// and ends with nothing read.
TEST_F(SerialTest, ReadExactEndsItsWaitWhenAStopIsRequested) {
    CQmSerial port;
    ASSERT_TRUE(port.Open(Settings()));
    std::atomic<bool> stop = false;
    std::atomic<int> asked = 0;
    std::thread stopper([&] {
        // The stop flag is raised only after the check has been called twice, so the read must
        // call it again and again during its wait.
        while (asked < 2) {
            std::this_thread::yield();
        }
        stop = true;
    });
    std::uint8_t buffer[16] = {};
    int length = 16;
    const auto started = std::chrono::steady_clock::now();
    // The ten-minute first wait would outlast the test; the stop check ends it early.
    const bool ok = port.ReadExact(buffer, length, 600'000, 50, [&] {
        ++asked;
        return stop.load();
    });
    stopper.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(length, 0);
    // Ending within a minute shows the wait stopped on request rather than running out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));

    // With a stop check that does not stop, waiting bytes are read as before.
    Feed(Sequence(4));
    length = 16;
    EXPECT_TRUE(port.ReadExact(buffer, length, 2000, 50, [] { return false; }));
    EXPECT_EQ(length, 4);
}

TEST_F(SerialTest, ReadExactTakesMoreThanOneBufferInParts) {
    CQmSerial port;
    ASSERT_TRUE(port.Open(Settings()));
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 1500; ++i) {
        // i * 7 truncated to a byte gives a pattern whose parts would show if they were read back
        // out of order.
        bytes.push_back(static_cast<std::uint8_t>(i * 7));
    }
    Feed(bytes);
    std::vector<std::uint8_t> in(bytes.size());
    // 1500 bytes exceed the 1024 that ReadAvailable takes in one call.
    int length = static_cast<int>(in.size());
    ASSERT_TRUE(port.ReadExact(in.data(), length, 2000, 200));
    EXPECT_EQ(length, 1500);
    EXPECT_EQ(in, bytes);
}

TEST_F(SerialTest, PurgeDropsWaitingInput) {
    CQmSerial port;
    ASSERT_TRUE(port.Open(Settings()));
    Feed(Sequence(30));
    // Waiting until all 30 bytes are queued makes sure Purge has input to drop.
    WaitWaiting(30);
    port.Purge();
    std::uint8_t buffer[64];
    int length = 64;
    ASSERT_TRUE(port.ReadAvailable(buffer, 0, length));
    EXPECT_EQ(length, 0);
}

TEST_F(SerialTest, WriteFailsWhenClosedOrWhenTheLineCannotTakeTheBytesInTime) {
    CQmSerial port;
    const std::vector<std::uint8_t> small = Sequence(16);
    // Writing fails before the port has been opened.
    EXPECT_FALSE(port.Write(small.data(), 16));
    // The fastest accepted baud gives the write the best chance to finish in time.
    ASSERT_TRUE(port.Open(Settings(256000)));
    EXPECT_TRUE(port.Write(small.data(), 16));
    // Nobody reads the master side: a megabyte never fits the line's buffers within 25 ms.
    const std::vector<std::uint8_t> huge(1 << 20, 0x55);
    EXPECT_FALSE(port.Write(huge.data(), static_cast<int>(huge.size())));
    port.Close();
    // After Close, writing fails again.
    EXPECT_FALSE(port.Write(small.data(), 16));
}

}  // namespace
