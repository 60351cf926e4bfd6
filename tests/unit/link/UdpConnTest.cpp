/*
 * Tests TfraUdpConn, a UDP endpoint that stores received datagrams in a TUdpReceiveRing and
 * reports them through a notification callback, after which PendingCount and ReadPacket read them
 * out. Each test connects an endpoint to a LoopbackPeer, lets the peer send, and pumps the Qt
 * event loop on the test thread while waiting, as the program's main thread does. Failures reach
 * the tests through the link-log observer the fixture installs, so expected log lines are compared
 * exactly. Further tests cover ResolveIPv4, TQmUdpClientSocket, and a held project in the link
 * harness.
 */
#include "link/ServerLog.h"
#include "link/dmNetClient_Net.h"
#include "link/uframeUdpConn.h"

#include "LinkFakes.h"
#include "LoopbackPeer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using linktest::LoopbackPeer;

// The address as a host-order integer, in the form Connect takes it.
constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// Waits for cond while this thread's event loop serves the receiver, as the program's main thread
// does.
bool WaitFor(const std::function<bool()>& cond) {
    // Events are processed on every poll, so queued notifications and event-loop-driven reception
    // progress while the test waits.
    return linktest::WaitFor([&] {
        QCoreApplication::processEvents();
        return cond();
    });
}

// Serves the event loop for about `ms`.
void ServeFor(int ms) {
    // A fixed wait for tests that must show nothing changes, where there is no condition to stop
    // at.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// Threads of this process.
int ThreadCount() {
    // Reads the Linux per-process status file; -1 when the file or its Threads line cannot be
    // read.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Threads:")) {
            // Skips the 8 characters of "Threads:" and parses the rest, so "Threads:\t5" gives 5.
            return line.mid(8).trimmed().toInt();
        }
    }
    return -1;
}

// One slot's size serves as the read buffer size, so any datagram held in a slot fits.
constexpr int kCapacity = TUdpReceiveRing::kSlotSize;

// Encodes i as 4 little-endian bytes, making every datagram unique and its order checkable; 258
// gives 02 01 00 00.
QByteArray Seq(int i) {
    QByteArray bytes(4, '\0');
    for (int b = 0; b < 4; ++b) {
        bytes[b] = static_cast<char>((i >> (8 * b)) & 0xFF);
    }
    return bytes;
}

// Deterministic bytes from length and seed, so two seeds give different contents of the same
// length.
QByteArray Pattern(int length, int seed) {
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    }
    return bytes;
}

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// Returns the sent byte count, or a negative value when the send fails.
int Send(TfraUdpConn& conn, const QByteArray& bytes) {
    return conn.Send(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                     static_cast<int>(bytes.size()));
}

class UdpConnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Lines are appended under the mutex Log() also takes, so reading the log never races with
        // a line being added.
        SetLinkLogObserver([this](const QString& line) {
            const std::lock_guard lock(logMutex_);
            log_.push_back(line);
        });
    }
    // Clearing the observer keeps it from pointing into a fixture that is about to be destroyed.
    void TearDown() override { SetLinkLogObserver(nullptr); }

    QStringList Log() {
        const std::lock_guard lock(logMutex_);
        return log_;
    }

    // Connects conn to the peer; notifications are only counted.
    void ConnectTo(TfraUdpConn& conn, const LoopbackPeer& peer) {
        conn.SetRemotePort(peer.Port());
        // The callback only counts notifications; the tests read the ring themselves through
        // DrainUntil.
        conn.SetNotify([this] { notifications_.fetch_add(1); });
        ASSERT_TRUE(conn.Connect(kLoopback));
    }

    // Reads slots as the notification handler does (the pending count, then that many reads) until
    // done(received) holds. Zero-length slots come back as empty payloads.
    std::vector<QByteArray> DrainUntil(TfraUdpConn& conn,
                                       const std::function<bool(const std::vector<QByteArray>&)>& done) {
        std::vector<QByteArray> received;
        std::uint8_t buffer[kCapacity];
        WaitFor([&] {
            const int pending = conn.PendingCount();
            // The largest pending count seen at any poll, which the ring test checks against
            // kMaxPending.
            maxPending_ = std::max(maxPending_, pending);
            for (int i = 0; i < pending; ++i) {
                // A zero-length slot gives length 0 and is kept as an empty payload, so it still
                // counts toward the number received.
                const int length = conn.ReadPacket(buffer, kCapacity);
                received.emplace_back(reinterpret_cast<const char*>(buffer), length);
            }
            return done(received);
        });
        return received;
    }

    std::vector<QByteArray> DrainCount(TfraUdpConn& conn, std::size_t count) {
        return DrainUntil(conn, [count](const std::vector<QByteArray>& r) { return r.size() >= count; });
    }

    // Atomic because notifications may come from a thread other than the test's, as the queued
    // hand-off in the first test assumes.
    std::atomic<int> notifications_{0};
    int maxPending_ = 0;

  private:
    std::mutex logMutex_;
    QStringList log_;
};

TEST_F(UdpConnTest, DatagramsRoundTripAndReachTheMainThreadThroughTheNotification) {
    LoopbackPeer peer;
    std::vector<QByteArray> received;
    bool allOnMainThread = true;
    int handlerRuns = 0;
    QObject target;  // destroyed after conn, which drops the calls still queued for it
    TfraUdpConn conn;
    conn.SetRemotePort(peer.Port());
    // The callback only queues work onto target's thread; all reading happens there, which
    // allOnMainThread checks.
    conn.SetNotify([&] {
        QMetaObject::invokeMethod(
            &target,
            [&] {
                ++handlerRuns;
                allOnMainThread = allOnMainThread && QThread::currentThread() == target.thread();
                std::uint8_t buffer[kCapacity];
                // The pending count is taken once and exactly that many slots are read; anything
                // arriving meanwhile is left for a later notification.
                const int pending = conn.PendingCount();
                for (int i = 0; i < pending; ++i) {
                    const int length = conn.ReadPacket(buffer, kCapacity);
                    received.emplace_back(reinterpret_cast<const char*>(buffer), length);
                }
            },
            Qt::QueuedConnection);
    });
    ASSERT_TRUE(conn.Connect(kLoopback));
    EXPECT_TRUE(conn.IsRunMode());
    EXPECT_TRUE(conn.IsWorkerStarted());

    const QByteArray request = Pattern(300, 1);
    EXPECT_EQ(Send(conn, request), request.size());
    std::uint16_t fromPort = 0;
    const auto atPeer = peer.Receive(&fromPort);
    ASSERT_TRUE(atPeer.has_value());
    EXPECT_EQ(*atPeer, request);
    // Replies must go to the port the request came from, which is the endpoint's bound port.
    EXPECT_EQ(fromPort, conn.BoundPort());

    // Sizes from 1 byte up to kMaxDatagram, the longest datagram still delivered.
    const std::vector<QByteArray> replies = {Pattern(1, 2), Pattern(16, 3), Pattern(700, 4),
                                             Pattern(TUdpReceiveRing::kMaxDatagram, 5)};
    for (const QByteArray& reply : replies) {
        ASSERT_TRUE(peer.SendTo(fromPort, reply));
    }
    EXPECT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return received.size() >= replies.size();
    }));
    EXPECT_EQ(received, replies);
    EXPECT_TRUE(allOnMainThread);
    EXPECT_GE(handlerRuns, 1);
    EXPECT_EQ(conn.PendingCount(), 0);
    // A normal exchange must leave no line in the log.
    EXPECT_TRUE(Log().isEmpty());
}

// Short and longest datagrams alike: a full ring holds kMaxPending, its socket waits until the ring
// is read, nothing is lost or reordered, and the ring's memory goes back once it is read down.
TEST_F(UdpConnTest, FullRingStopsReadingUntilDrainedLosesNothingAndGivesItsMemoryBack) {
    const auto shortDatagram = [](int i) { return Seq(i); };
    // Each long datagram is exactly kMaxDatagram bytes: the 4-byte sequence number followed by a
    // pattern.
    const auto longDatagram = [](int i) { return Seq(i) + Pattern(TUdpReceiveRing::kMaxDatagram - 4, i); };
    for (const auto& datagram :
         {std::function<QByteArray(int)>(shortDatagram), std::function<QByteArray(int)>(longDatagram)}) {
        // ChunksInUse counts across the process, so growth is measured from the count before this
        // endpoint exists.
        const std::size_t chunksBefore = TUdpReceiveRing::ChunksInUse();
        LoopbackPeer peer;
        TfraUdpConn conn;
        ConnectTo(conn, peer);
        constexpr int kTotal = 1100;
        // In batches that the socket's buffer holds, each taken into the ring before the next.
        for (int i = 0; i < kTotal; ++i) {
            ASSERT_TRUE(peer.SendTo(conn.BoundPort(), datagram(i)));
            // After every 64 datagrams the test waits until the ring has taken them, capped at
            // kMaxPending, so the socket's buffer never overflows and the kernel drops nothing.
            if (i % 64 == 63) {
                ASSERT_TRUE(WaitFor(
                    [&] { return conn.PendingCount() >= std::min(i + 1, TUdpReceiveRing::kMaxPending); }));
            }
        }
        ASSERT_TRUE(WaitFor([&] { return conn.PendingCount() == TUdpReceiveRing::kMaxPending; }));
        // While full, its socket is not read: nothing pending is overwritten, the rest waits.
        ServeFor(50);
        EXPECT_EQ(conn.PendingCount(), TUdpReceiveRing::kMaxPending);
        // A full ring holds all its chunks: kSlots / kChunkSlots more than before.
        EXPECT_EQ(TUdpReceiveRing::ChunksInUse() - chunksBefore,
                  static_cast<std::size_t>(TUdpReceiveRing::kSlots / TUdpReceiveRing::kChunkSlots));

        // Reset so that only the drain's own peak is checked.
        maxPending_ = 0;
        // kTotal is more than kMaxPending, so the drain only completes if the socket is read again
        // as slots free up; order is then checked datagram by datagram.
        const std::vector<QByteArray> received = DrainCount(conn, kTotal);
        ASSERT_EQ(received.size(), static_cast<std::size_t>(kTotal));
        for (int i = 0; i < kTotal; ++i) {
            ASSERT_EQ(received[static_cast<std::size_t>(i)], datagram(i)) << "datagram " << i;
        }
        EXPECT_LE(maxPending_, TUdpReceiveRing::kMaxPending);
        EXPECT_EQ(conn.PendingCount(), 0);
        // Read down: at most the chunk the next datagram goes to and the one just read are kept.
        EXPECT_LE(TUdpReceiveRing::ChunksInUse() - chunksBefore, 2u);
    }
}

// A probe datagram read either by the blocking read (the worker was idle) or by the drain that
// follows a full ring: what becomes of it, and what is logged.
struct ProbeCase {
    const char* name;
    int length;
    // True: the probe reaches an idle worker's blocking read; false: it waits behind a full ring
    // and is read by polling during the drain.
    bool blockingRead;
    // Whether the probe must appear among the received datagrams before the marker.
    bool delivered;
    // Whether exactly one EMSGSIZE line from recvfrom is expected.
    bool logsTooLong;
};

class UdpConnProbeTest : public UdpConnTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(UdpConnProbeTest, ProbeIsDeliveredOrDroppedByItsLengthAndReadPath) {
    const ProbeCase& c = GetParam();
    LoopbackPeer peer;
    TfraUdpConn conn;
    ConnectTo(conn, peer);
    const std::uint16_t port = conn.BoundPort();

    std::vector<QByteArray> expected;
    if (c.blockingRead) {
        // After the first notification the worker's next read is the blocking one.
        expected.push_back(Pattern(10, 1));
        ASSERT_TRUE(peer.SendTo(port, expected.back()));
        ASSERT_TRUE(WaitFor([&] { return notifications_.load() >= 1; }));
    } else {
        // With the ring full, the first read after draining is a polling one.
        for (int i = 0; i < TUdpReceiveRing::kMaxPending; ++i) {
            expected.push_back(Seq(i));
            ASSERT_TRUE(peer.SendTo(port, expected.back()));
        }
        ASSERT_TRUE(WaitFor([&] { return conn.PendingCount() == TUdpReceiveRing::kMaxPending; }));
    }
    const QByteArray probe = Pattern(c.length, 9);
    // The marker follows the probe; once it arrives, the probe has either been delivered or
    // dropped.
    const QByteArray marker = Pattern(33, 7);
    ASSERT_TRUE(peer.SendTo(port, probe));
    ASSERT_TRUE(peer.SendTo(port, marker));
    if (c.delivered) {
        expected.push_back(probe);
    }
    expected.push_back(marker);

    const std::vector<QByteArray> received =
        DrainUntil(conn, [&](const std::vector<QByteArray>& r) { return !r.empty() && r.back() == marker; });
    EXPECT_EQ(received, expected);
    EXPECT_EQ(conn.PendingCount(), 0);
    const QStringList expectedLog =
        c.logsTooLong ? QStringList{QStringLiteral("[WSA Error]recvfrom:") + QString::number(EMSGSIZE)}
                      : QStringList{};
    EXPECT_EQ(Log(), expectedLog);
}

// Per the cases, a blocking read stores an empty datagram in a slot and logs an over-long one,
// while a polling read skips both silently; kMaxDatagram bytes arrive on both paths, and
// kMaxDatagram + 1 does not.
INSTANTIATE_TEST_SUITE_P(
    Probes, UdpConnProbeTest,
    ::testing::Values(ProbeCase{"EmptyByBlockingReadOccupiesASlot", 0, true, true, false},
                      ProbeCase{"EmptyByPollingReadIsSkipped", 0, false, false, false},
                      ProbeCase{"LongestByBlockingRead", TUdpReceiveRing::kMaxDatagram, true, true, false},
                      ProbeCase{"LongestByPollingRead", TUdpReceiveRing::kMaxDatagram, false, true, false},
                      ProbeCase{"OneTooLongByBlockingReadIsLogged", TUdpReceiveRing::kMaxDatagram + 1, true,
                                false, true},
                      ProbeCase{"TooLongByBlockingReadIsLogged", 2000, true, false, true},
                      ProbeCase{"TooLongByPollingReadIsSkipped", 2000, false, false, false}),
    CaseName<ProbeCase>);

TEST_F(UdpConnTest, ZeroLengthSlotReadsAsZeroAndAdvancesThePendingCount) {
    LoopbackPeer peer;
    TfraUdpConn conn;
    ConnectTo(conn, peer);
    const QByteArray first = Pattern(5, 1);
    const QByteArray last = Pattern(6, 2);
    ASSERT_TRUE(peer.SendTo(conn.BoundPort(), first));
    // Waiting for the first notification puts the worker in its blocking read, which takes the
    // empty datagram into a slot; this leaves three pending with the empty one in the middle.
    ASSERT_TRUE(WaitFor([&] { return notifications_.load() >= 1; }));
    ASSERT_TRUE(peer.SendTo(conn.BoundPort(), QByteArray()));
    ASSERT_TRUE(peer.SendTo(conn.BoundPort(), last));
    ASSERT_TRUE(WaitFor([&] { return conn.PendingCount() == 3; }));

    std::uint8_t buffer[kCapacity];
    EXPECT_EQ(conn.ReadPacket(buffer, kCapacity), first.size());
    EXPECT_EQ(conn.PendingCount(), 2);
    EXPECT_EQ(conn.ReadPacket(buffer, kCapacity), 0);  // the zero-length slot
    EXPECT_EQ(conn.PendingCount(), 1);
    EXPECT_EQ(conn.ReadPacket(buffer, kCapacity), last.size());
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(buffer), last.size()), last);
    EXPECT_EQ(conn.PendingCount(), 0);
    // An empty ring also reads as 0, so a length of 0 alone does not tell an empty slot from no
    // slot; PendingCount does.
    EXPECT_EQ(conn.ReadPacket(buffer, kCapacity), 0);  // empty ring
    EXPECT_EQ(conn.PendingCount(), 0);
}

TEST_F(UdpConnTest, ConnectStartsReceivingAndSendsToTheAddress) {
    LoopbackPeer peer;
    {
        TfraUdpConn conn;
        // No worker exists until Connect.
        EXPECT_FALSE(conn.IsWorkerStarted());
        conn.SetRemotePort(peer.Port());
        EXPECT_TRUE(conn.Connect(kLoopback));
        EXPECT_TRUE(conn.IsRunMode());
        EXPECT_TRUE(conn.IsWorkerStarted());
        EXPECT_EQ(conn.PendingCount(), 0);
        const QByteArray hello = Pattern(8, 3);
        EXPECT_EQ(Send(conn, hello), hello.size());
        const auto atPeer = peer.Receive();
        ASSERT_TRUE(atPeer.has_value());
        EXPECT_EQ(*atPeer, hello);
    }
    // Checked after conn is destroyed, so destruction must not log anything either.
    EXPECT_TRUE(Log().isEmpty());
}

// An endpoint without a descriptor says which limit was reached, and its connect fails.
TEST_F(UdpConnTest, RunningOutOfDescriptorsIsLoggedWithTheLimit) {
    // A line through the log observer first: a sanitizer's check of it then needs no descriptor
    // while none is left.
    LinkLog(QStringLiteral("before the limit"));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Counts the descriptors open now; the limit is set to that plus 2, so only a couple of new
    // endpoints get a socket.
    const long open = static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                      std::filesystem::directory_iterator{}));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(open + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::unique_ptr<TfraUdpConn>> endpoints;
    bool refused = false;
    // At most 8 endpoints; the first whose Socket() is negative is the one that hit the limit.
    for (int i = 0; i < 8 && !refused; ++i) {
        endpoints.push_back(std::make_unique<TfraUdpConn>());
        refused = endpoints.back()->Socket() < 0;
    }
    // Connect is tried only on the endpoint that got no socket.
    const bool connected = refused && endpoints.back()->Connect(kLoopback);
    // Endpoints are destroyed and the old limit restored before any assertion can return early, so
    // later tests get their descriptors back.
    endpoints.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(connected);
    // The line names the limit in force: with 10 descriptors open it reads "the limit of open
    // files, 12, is reached".
    const QString expected = QStringLiteral("the limit of open files, %1, is reached").arg(open + 2);
    EXPECT_TRUE(Log().join('\n').contains(expected)) << Log().join('\n').toStdString();
}

TEST_F(UdpConnTest, ConnectOnARunningEndpointIsRefusedAndChangesNothing) {
    LoopbackPeer peer;
    LoopbackPeer other;
    TfraUdpConn conn;
    ConnectTo(conn, peer);
    // A second Connect with a new remote port must not redirect the endpoint; Send still reaches
    // the first peer.
    conn.SetRemotePort(other.Port());
    EXPECT_FALSE(conn.Connect(kLoopback));
    EXPECT_TRUE(conn.IsRunMode());
    const QByteArray hello = Pattern(4, 4);
    EXPECT_EQ(Send(conn, hello), hello.size());
    EXPECT_EQ(peer.Receive(), hello);  // still connected to the first peer
}

TEST_F(UdpConnTest, ConnectBindsTheLocalPortWhenOneIsSet) {
    LoopbackPeer peer;
    // A free port from the test helpers, set before Connect so Connect binds to it.
    const std::uint16_t localPort = linktest::FreshUnusedPort();
    TfraUdpConn conn;
    conn.SetLocalPort(localPort);
    ConnectTo(conn, peer);
    EXPECT_EQ(conn.BoundPort(), localPort);
    std::uint16_t fromPort = 0;
    Send(conn, Pattern(3, 3));
    ASSERT_TRUE(peer.Receive(&fromPort).has_value());
    EXPECT_EQ(fromPort, localPort);
}

TEST_F(UdpConnTest, FailedSendIsLoggedWithTheErrorCode) {
    TfraUdpConn conn;  // never connected: no destination
    EXPECT_LT(Send(conn, Pattern(4, 0)), 0);
    // EDESTADDRREQ, because the socket has no destination.
    EXPECT_EQ(Log(), QStringList{QStringLiteral("[WSA Error]send:") + QString::number(EDESTADDRREQ)});
}

TEST_F(UdpConnTest, FailedBlockingReadIsLoggedAndTheWorkerGoesOn) {
    const std::uint16_t remotePort = linktest::FreshUnusedPort();
    TfraUdpConn conn;
    conn.SetRemotePort(remotePort);  // nobody listens there yet: the send is refused
    conn.SetNotify([this] { notifications_.fetch_add(1); });
    ASSERT_TRUE(conn.Connect(kLoopback));
    Send(conn, Pattern(4, 0));
    const QString refused = QStringLiteral("[WSA Error]recvfrom:") + QString::number(ECONNREFUSED);
    // The refusal comes back as a failed recvfrom logged with ECONNREFUSED; the worker must keep
    // running after it.
    ASSERT_TRUE(WaitFor([&] { return Log().contains(refused); }));

    // The peer now listens on the very port the endpoint sends to.
    LoopbackPeer peer(remotePort);  // now the remote end exists and answers
    const QByteArray answer = Pattern(12, 6);
    ASSERT_TRUE(peer.SendTo(conn.BoundPort(), answer));
    EXPECT_EQ(DrainCount(conn, 1), std::vector<QByteArray>{answer});
}

struct DestroyCase {
    const char* name;
    bool connect;
    int datagrams;  // sent to the endpoint before it is destroyed
};

class UdpConnDestroyTest : public UdpConnTest, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(UdpConnDestroyTest, DestructionEndsTheWorkerCleanly) {
    const DestroyCase& c = GetParam();
    LoopbackPeer peer;
    auto conn = std::make_unique<TfraUdpConn>();
    if (c.connect) {
        ConnectTo(*conn, peer);
        for (int i = 0; i < c.datagrams; ++i) {
            ASSERT_TRUE(peer.SendTo(conn->BoundPort(), Seq(i)));
        }
        // With 1050 sent, the ring takes only kMaxPending and the rest stays in the socket while
        // the endpoint is destroyed.
        const int expectedPending = std::min(c.datagrams, TUdpReceiveRing::kMaxPending);
        ASSERT_TRUE(WaitFor([&] { return conn->PendingCount() == expectedPending; }));
    }
    EXPECT_EQ(conn->IsWorkerStarted(), c.connect);
    // Destruction must end the worker whatever it is doing: never started, waiting in its blocking
    // read, or stopped by a full ring.
    conn.reset();
    EXPECT_TRUE(Log().isEmpty());  // waking the worker is not a failed read
}

INSTANTIATE_TEST_SUITE_P(States, UdpConnDestroyTest,
                         ::testing::Values(DestroyCase{"NeverStarted", false, 0},
                                           DestroyCase{"IdleInBlockingRead", true, 0},
                                           DestroyCase{"WithPendingDatagrams", true, 5},
                                           DestroyCase{"WithFullRing", true, 1050}),
                         CaseName<DestroyCase>);

TEST_F(UdpConnTest, ManyEndpointsAreServedWithoutAThreadAndGetTheirOwnDatagramsInOrder) {
    constexpr int kEndpoints = 40;
    constexpr int kEach = 60;
    LoopbackPeer peer;
    // Taken before the endpoints exist; 40 connected endpoints must not add any thread.
    const int threads = ThreadCount();
    std::vector<std::unique_ptr<TfraUdpConn>> conns;
    for (int e = 0; e < kEndpoints; ++e) {
        conns.push_back(std::make_unique<TfraUdpConn>());
        ConnectTo(*conns.back(), peer);
    }
    EXPECT_EQ(ThreadCount(), threads);
    // Sends are interleaved across endpoints, and Seq(e * 60 + i) makes every payload unique, so
    // each endpoint must receive only its own in order.
    for (int i = 0; i < kEach; ++i) {
        for (int e = 0; e < kEndpoints; ++e) {
            ASSERT_TRUE(peer.SendTo(conns[static_cast<std::size_t>(e)]->BoundPort(), Seq(e * kEach + i)));
        }
    }
    for (int e = 0; e < kEndpoints; ++e) {
        // Drained one endpoint at a time; the others keep their 60 datagrams pending meanwhile.
        const std::vector<QByteArray> received = DrainCount(*conns[static_cast<std::size_t>(e)], kEach);
        ASSERT_EQ(received.size(), static_cast<std::size_t>(kEach)) << "endpoint " << e;
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(received[static_cast<std::size_t>(i)], Seq(e * kEach + i)) << "endpoint " << e;
        }
    }
}

TEST_F(UdpConnTest, FullRingStopsReadingOnlyItsSocketAndResumesOnceRead) {
    LoopbackPeer peer;
    TfraUdpConn full;
    TfraUdpConn other;
    ConnectTo(full, peer);
    ConnectTo(other, peer);
    constexpr int kTotal = 1100;
    for (int i = 0; i < kTotal; ++i) {
        ASSERT_TRUE(peer.SendTo(full.BoundPort(), Seq(i)));
    }
    // full now holds kMaxPending and has stopped reading its socket; other must still be served.
    ASSERT_TRUE(WaitFor([&] { return full.PendingCount() == TUdpReceiveRing::kMaxPending; }));

    constexpr int kOther = 50;
    for (int i = 0; i < kOther; ++i) {
        ASSERT_TRUE(peer.SendTo(other.BoundPort(), Seq(i)));
    }
    const std::vector<QByteArray> atOther = DrainCount(other, kOther);
    ASSERT_EQ(atOther.size(), static_cast<std::size_t>(kOther));
    EXPECT_EQ(atOther.back(), Seq(kOther - 1));
    // full still holds exactly kMaxPending, so serving other did not read full's socket.
    EXPECT_EQ(full.PendingCount(), TUdpReceiveRing::kMaxPending);

    const std::vector<QByteArray> atFull = DrainCount(full, kTotal);
    ASSERT_EQ(atFull.size(), static_cast<std::size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) {
        ASSERT_EQ(atFull[static_cast<std::size_t>(i)], Seq(i)) << "datagram " << i;
    }
}

// Endpoints destroyed one by one while a peer floods all of them: none is notified once its
// destruction has returned.
TEST_F(UdpConnTest, EndpointDestroyedWhileDatagramsArriveIsNeverNotifiedAfterwards) {
    constexpr int kEndpoints = 8;
    // Held through a shared_ptr by each callback, so the flags outlive the endpoint and can still
    // be read after it is destroyed.
    struct Watch {
        std::atomic<bool> destroyed{false};
        std::atomic<int> notified{0};
        std::atomic<int> late{0};
    };
    LoopbackPeer peer;
    std::vector<std::unique_ptr<TfraUdpConn>> conns;
    std::vector<std::shared_ptr<Watch>> watches;
    std::vector<std::uint16_t> ports;
    for (int e = 0; e < kEndpoints; ++e) {
        auto watch = std::make_shared<Watch>();
        auto conn = std::make_unique<TfraUdpConn>();
        conn->SetRemotePort(peer.Port());
        // Counts every call and, separately, any call made once the endpoint's destruction has
        // returned.
        conn->SetNotify([watch] {
            watch->notified.fetch_add(1);
            if (watch->destroyed.load()) {
                watch->late.fetch_add(1);
            }
        });
        ASSERT_TRUE(conn->Connect(kLoopback));
        ports.push_back(conn->BoundPort());
        conns.push_back(std::move(conn));
        watches.push_back(std::move(watch));
    }
    std::atomic<bool> flooding{true};
    std::thread sender([&] {
        for (int i = 0; flooding.load(); ++i) {
            // Sends round-robin to all ports until stopped, so every endpoint is receiving when it
            // is destroyed.
            peer.SendTo(ports[static_cast<std::size_t>(i % kEndpoints)], Seq(i));
        }
    });
    for (int e = 0; e < kEndpoints; ++e) {
        Watch& watch = *watches[static_cast<std::size_t>(e)];
        // Each endpoint is destroyed only after its first notification, while datagrams are still
        // arriving.
        ASSERT_TRUE(WaitFor([&] { return watch.notified.load() >= 1; }));
        conns[static_cast<std::size_t>(e)].reset();
        // Set only after reset returns, so any late count means a notification after destruction.
        watch.destroyed.store(true);
    }
    flooding.store(false);
    sender.join();
    ServeFor(50);  // events of the flood still in hand
    for (int e = 0; e < kEndpoints; ++e) {
        EXPECT_EQ(watches[static_cast<std::size_t>(e)]->late.load(), 0) << "endpoint " << e;
    }
}

struct ResolveCase {
    const char* name;
    const char* host;
    const char* address;  // null: does not resolve
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, ResolvesToTheFirstIPv4Address) {
    const ResolveCase& c = GetParam();
    // The port is set to 1234 to show what ResolveIPv4 writes: on success the port comes back 0
    // and the family is AF_INET; on failure 1234 remains.
    sockaddr_in address{};
    address.sin_port = htons(1234);
    const bool resolved = ResolveIPv4(QString::fromUtf8(c.host), address);
    ASSERT_EQ(resolved, c.address != nullptr);
    if (resolved) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(address.sin_family, AF_INET);
        EXPECT_EQ(address.sin_port, 0);
    } else {
        EXPECT_EQ(address.sin_port, htons(1234));  // left as it was
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ResolveTest,
                         ::testing::Values(ResolveCase{"Loopback", "127.0.0.1", "127.0.0.1"},
                                           ResolveCase{"DottedTakenAsItIs", "10.1.2.3", "10.1.2.3"},
                                           ResolveCase{"Broadcast", "255.255.255.255", "255.255.255.255"},
                                           ResolveCase{"Localhost", "localhost", "127.0.0.1"},
                                           ResolveCase{"Unresolvable", "no-such-host.invalid", nullptr},
                                           ResolveCase{"Empty", "", nullptr}),
                         CaseName<ResolveCase>);

TEST(QmUdpClientSocketTest, SendsAndReceivesAndTimesOutWithoutAnswer) {
    LoopbackPeer peer;
    TQmUdpClientSocket client(linktest::Loopback(peer.Port()));
    const QByteArray request = Pattern(20, 1);
    EXPECT_EQ(client.Send(reinterpret_cast<const std::uint8_t*>(request.constData()), 20), 20);
    std::uint16_t clientPort = 0;
    EXPECT_EQ(peer.Receive(&clientPort), request);

    const QByteArray answer = Pattern(40, 2);
    ASSERT_TRUE(peer.SendTo(clientPort, answer));
    std::uint8_t buffer[kCapacity];
    ASSERT_EQ(client.Receive(buffer, kCapacity), answer.size());
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(buffer), answer.size()), answer);

    EXPECT_LT(client.Receive(buffer, kCapacity), 0);  // nothing more: the receive time-out ends it
}

// While a project is held after a refusal, its endpoint keeps its datagrams and hands them over
// once the hold has passed on the clock; another project of the program gets its own at once.
TEST_F(UdpConnTest, DatagramsOfAHeldProjectWaitInTheRingAndOnlyTheirs) {
    LoopbackPeer peer;
    linktest::Harness h;
    // Harness projects use the UDP transport, so a real endpoint runs beneath each.
    h.cfg.Context.Transports = MakeUdpTransport;
    h.cfg.Projects.push_back(h.cfg.NewNetPrj());
    auto& other = static_cast<linktest::TestProject&>(*h.cfg.Projects.back());
    std::uint16_t heldPort = 0;
    std::uint16_t otherPort = 0;
    // Both projects are set up alike and start an operation; its request tells the peer which port
    // each endpoint is bound to.
    for (const auto& [prj, port] : {std::pair{h.prj, &heldPort}, std::pair{&other, &otherPort}}) {
        prj->Name = QStringLiteral("12345678903");
        prj->Password = QStringLiteral("secret");
        prj->Address = QStringLiteral("127.0.0.1");
        prj->Port = peer.Port();
        prj->StartOperation(nmRefresh);
        ASSERT_TRUE(peer.Receive(port).has_value());
    }

    // Holds the first project for 200 ms, measured on the harness clock.
    h.prj->Hold.HoldFor(h.clock.NowMs(), 200);
    // A header's worth of bytes goes to each project's port.
    ASSERT_TRUE(peer.SendTo(heldPort, Pattern(TQmPacket::kHeaderSize, 6)));
    ASSERT_TRUE(peer.SendTo(otherPort, Pattern(TQmPacket::kHeaderSize, 7)));
    const auto received = [](const TOpcBaseNetClient& prj) { return prj.Stats.PacketsReceived > 0; };
    EXPECT_TRUE(WaitFor([&] { return received(other); }));
    // Past the hold's length in real time, but not on the project's clock: still waiting.
    ServeFor(400);
    EXPECT_FALSE(received(*h.prj));
    // Advancing the harness clock by the hold's length ends the hold, and the waiting datagram is
    // then handed over.
    h.clock.Advance(200);
    EXPECT_TRUE(WaitFor([&] { return received(*h.prj); }));
}

}  // namespace
