/*
 * Tests the UDP log sender TServerLog by opening it toward a LoopbackPeer on the local host and
 * parsing what arrives with ParseLogDatagram. Each datagram carries a source, a kind, a counter, a
 * millisecond clock and the text as UTF-16 with a closing zero, preceded by its byte length. The
 * tests cover the exact byte layout, the cut to 2000 characters, where the clock comes from, host
 * resolution and the default port, and how a closed sender behaves. They also cover distinct
 * counters across threads and the process-wide LinkLog path with its observer.
 */
#include "link/ServerLog.h"

#include "LogDatagram.h"
#include "LoopbackPeer.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <QStringList>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using linktest::LoopbackPeer;

// Parse failures are non-fatal expectations, so the caller still gets a default datagram and the
// test goes on; raw, when given, also receives the unparsed bytes for byte-level checks.
TLogDatagram ReceiveLine(const LoopbackPeer& receiver, QByteArray* raw = nullptr) {
    const auto bytes = receiver.Receive();
    EXPECT_TRUE(bytes.has_value()) << "no datagram";
    TLogDatagram datagram;
    QString error;
    if (bytes) {
        EXPECT_TRUE(ParseLogDatagram(bytes->constData(), bytes->size(), datagram, &error))
            << error.toStdString();
        if (raw != nullptr) {
            *raw = *bytes;
        }
    }
    return datagram;
}

TEST(ServerLogTest, DatagramHasTheExactLayoutAndTheCounterStartsAtOne) {
    LoopbackPeer receiver;
    // Every byte of this clock value differs, so the little-endian order of the 8-byte clock field
    // shows in the expected bytes below.
    platform::FakeClock clock(0x0102030405060708);
    TServerLog log(&clock);
    ASSERT_TRUE(log.Open(TServerLog::kServerSource, QStringLiteral("127.0.0.1"), receiver.Port()));
    // "A" and one CJK character are two UTF-16 units, so with the zero the text field is 6 bytes.
    ASSERT_TRUE(log.Send(QStringLiteral("A\u4e2d"), 2));

    const QByteArray expected = QByteArray::fromHex(
        "78ff"              // source 0xFF78
        "0200"              // kind 2
        "01000000"          // counter 1
        "0807060504030201"  // clock
        "0600"              // 3 characters with the zero: 6 bytes
        "41002d4e0000");    // "A", U+4E2D, zero
    // Compared as raw bytes rather than parsed, so any change to field order, width or byte order
    // fails here.
    EXPECT_EQ(receiver.Receive(), expected);

    // 0x0102030405060708 + 5 = 0x010203040506070d, the clock the second datagram must carry; its
    // counter moves on to 2.
    clock.Advance(5);
    ASSERT_TRUE(log.Send(QStringLiteral("next"), 7));
    const TLogDatagram second = ReceiveLine(receiver);
    EXPECT_EQ(second.Counter, 2u);
    EXPECT_EQ(second.Kind, 7);
    EXPECT_EQ(second.ClockMs, 0x010203040506070dull);
    EXPECT_EQ(second.Text, "next");
}

TEST(ServerLogTest, TextIsCutTo2000CharactersAndAlwaysEndsWithZero) {
    struct Case {
        int chars;
        int sentChars;  // without the zero
    };
    // Boundary cases below, at and above the 2000-character cut; sentChars is what must arrive.
    const Case cases[] = {{0, 0}, {1, 1}, {1999, 1999}, {2000, 2000}, {2001, 2000}, {3000, 2000}};
    LoopbackPeer receiver;
    TServerLog log;
    ASSERT_TRUE(log.Open(1, QStringLiteral("127.0.0.1"), receiver.Port()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chars);
        QString text;
        for (int i = 0; i < c.chars; ++i) {
            // Characters cycle through 500 CJK code points, so each unit has non-zero bytes and a
            // cut in the wrong place shows up as a text mismatch.
            text.append(QChar(static_cast<char16_t>(0x4e00 + i % 500)));
        }
        ASSERT_TRUE(log.Send(text, 2));
        QByteArray raw;
        const TLogDatagram datagram = ReceiveLine(receiver, &raw);
        // Each kept character and the zero take two bytes: for 2001 characters sent, 2 * (2000 +
        // 1) = 4002.
        const int textBytes = 2 * (c.sentChars + 1);
        // 18 header bytes: 2 source, 2 kind, 4 counter, 8 clock and 2 length, in the layout of the
        // first test.
        EXPECT_EQ(raw.size(), 18 + textBytes);
        // The length field sits at offsets 16 and 17, low byte first.
        EXPECT_EQ(static_cast<unsigned char>(raw[16]) | static_cast<unsigned char>(raw[17]) << 8, textBytes);
        EXPECT_EQ(raw.right(2), QByteArray(2, '\0'));
        EXPECT_EQ(datagram.Text, text.left(c.sentChars));
    }
    // The figures of a 3000-character line: 4002 text bytes, 4020 in all.
    EXPECT_EQ(TServerLog::BuildDatagram(1, 2, 3, 4, QString(3000, QLatin1Char('x'))).size(), 4020);
}

TEST(ServerLogTest, SendsTheClockOfTheSystemWhenNoneIsGiven) {
    LoopbackPeer receiver;
    TServerLog log;
    ASSERT_TRUE(log.Open(1, QStringLiteral("127.0.0.1"), receiver.Port()));
    // The send is bracketed by two readings of the system clock; a sender built without a clock
    // must stamp a time between them.
    const std::int64_t before = platform::SystemClock().NowMs();
    ASSERT_TRUE(log.Send(QStringLiteral("t"), 2));
    const std::int64_t after = platform::SystemClock().NowMs();
    const TLogDatagram datagram = ReceiveLine(receiver);
    EXPECT_GE(datagram.ClockMs, static_cast<std::uint64_t>(before));
    EXPECT_LE(datagram.ClockMs, static_cast<std::uint64_t>(after));
}

TEST(ServerLogTest, OpenResolvesHostNamesAndUsesTheLogPortByDefault) {
    LoopbackPeer receiver;
    TServerLog log;
    ASSERT_TRUE(log.Open(3, QStringLiteral("localhost"), receiver.Port()));
    ASSERT_TRUE(log.Send(QStringLiteral("via name"), 2));
    EXPECT_EQ(ReceiveLine(receiver).Text, "via name");

    // The variable is saved and restored right after Open, before any assertion can end the test,
    // so other tests see it unchanged.
    const QByteArray saved = qgetenv("VEKOPC_LOG_PORT");
    qputenv("VEKOPC_LOG_PORT", QByteArray::number(receiver.Port()));
    const bool opened = log.Open(4);  // 127.0.0.1 and VEKOPC_LOG_PORT
    if (saved.isNull()) {
        qunsetenv("VEKOPC_LOG_PORT");
    } else {
        qputenv("VEKOPC_LOG_PORT", saved);
    }
    ASSERT_TRUE(opened);
    ASSERT_TRUE(log.Send(QStringLiteral("by default"), 2));
    const TLogDatagram datagram = ReceiveLine(receiver);
    EXPECT_EQ(datagram.Source, 4);
    EXPECT_EQ(datagram.Text, "by default");
    // The send through "localhost" was counter 1; reopening the same object does not reset the
    // counter.
    EXPECT_EQ(datagram.Counter, 2u);  // reopening keeps counting
}

TEST(ServerLogTest, ClosedSenderSendsNothing) {
    LoopbackPeer receiver;
    TServerLog log;
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.Send(QStringLiteral("before open"), 2));

    // A name under .invalid never resolves, so Open fails and leaves the sender closed.
    EXPECT_FALSE(log.Open(1, QStringLiteral("no-such-host.invalid"), receiver.Port()));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.Send(QStringLiteral("unresolved"), 2));

    ASSERT_TRUE(log.Open(1, QStringLiteral("127.0.0.1"), receiver.Port()));
    EXPECT_TRUE(log.IsOpen());
    log.Close();
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.Send(QStringLiteral("after close"), 2));

    // Nothing was sent: the first datagram after reopening carries counter 1.
    ASSERT_TRUE(log.Open(1, QStringLiteral("127.0.0.1"), receiver.Port()));
    ASSERT_TRUE(log.Send(QStringLiteral("open"), 2));
    const TLogDatagram datagram = ReceiveLine(receiver);
    EXPECT_EQ(datagram.Counter, 1u);
    EXPECT_EQ(datagram.Text, "open");
}

TEST(ServerLogTest, SendersOnSeveralThreadsGetDistinctCounters) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    LoopbackPeer receiver;
    TServerLog log;
    ASSERT_TRUE(log.Open(1, QStringLiteral("127.0.0.1"), receiver.Port()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread sends 200 distinct "t:i" texts; the sets below then require 800 distinct
        // counters running from 1 to 800, so none is repeated or skipped.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) {
                log.Send(QStringLiteral("%1:%2").arg(t).arg(i), 2);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::uint32_t> counters;
    std::set<QString> texts;
    for (int n = 0; n < kThreads * kLines; ++n) {
        const TLogDatagram datagram = ReceiveLine(receiver);
        counters.insert(datagram.Counter);
        texts.insert(datagram.Text);
    }
    ASSERT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(*counters.begin(), 1u);
    EXPECT_EQ(*counters.rbegin(), static_cast<std::uint32_t>(kThreads * kLines));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(ServerLogTest, LinkLogSendsThroughTheProcessSenderWhenOpenAndAlwaysTellsTheObserver) {
    std::mutex mutex;
    QStringList seen;
    // The observer appends under a mutex because LinkLog may be called from any thread.
    SetLinkLogObserver([&](const QString& line) {
        const std::lock_guard lock(mutex);
        seen.push_back(line);
    });
    LoopbackPeer receiver;
    // The process-wide sender starts closed, so this first line reaches only the observer.
    ASSERT_FALSE(ServerLog().IsOpen());  // nothing opens it implicitly
    LinkLog(QStringLiteral("closed"));

    // An empty host still opens toward the receiver's port, as this test requires.
    ASSERT_TRUE(ServerLog().Open(TServerLog::kServerSource, QString(), receiver.Port()));
    LinkLog(QStringLiteral("网络状态改变: a -> b"));
    const TLogDatagram datagram = ReceiveLine(receiver);
    ServerLog().Close();
    // With the observer cleared and the sender closed, "unobserved" must reach neither; seen
    // therefore holds exactly two lines.
    SetLinkLogObserver(nullptr);
    LinkLog(QStringLiteral("unobserved"));

    EXPECT_EQ(datagram.Source, TServerLog::kServerSource);
    EXPECT_EQ(datagram.Kind, 2);
    EXPECT_EQ(datagram.Text, QStringLiteral("网络状态改变: a -> b"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("closed"), QStringLiteral("网络状态改变: a -> b")}));
}

}  // namespace
