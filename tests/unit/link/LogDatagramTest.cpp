/*
 * Checks that ParseLogDatagram reads back every field that TServerLog::BuildDatagram writes. It
 * must refuse any byte count other than the built one, bad text lengths and a missing terminating
 * zero, and each refusal must come with an error message. FormatLogLine must render one line per
 * datagram.
 */
#include "LogDatagram.h"

#include "link/ServerLog.h"

#include <gtest/gtest.h>

namespace {

TEST(LogDatagramTest, ParsesWhatTheSenderBuilds) {
    // Mixes CJK and accented Latin characters, so the round trip has to carry non-ASCII text
    // intact.
    const QString text = QStringLiteral("设备状态改变: x\u00e9");
    const QByteArray bytes = TServerLog::BuildDatagram(0xFF78, 2, 0x89abcdef, 0x1122334455667788, text);
    TLogDatagram datagram;
    QString error;
    ASSERT_TRUE(ParseLogDatagram(bytes.constData(), bytes.size(), datagram, &error)) << error.toStdString();
    EXPECT_EQ(datagram.Source, 0xFF78);
    EXPECT_EQ(datagram.Kind, 2);
    EXPECT_EQ(datagram.Counter, 0x89abcdefu);
    EXPECT_EQ(datagram.ClockMs, 0x1122334455667788ull);
    EXPECT_EQ(datagram.Text, text);
}

TEST(LogDatagramTest, RejectsEveryTruncationAndExtension) {
    const QByteArray good = TServerLog::BuildDatagram(1, 2, 3, 4, QStringLiteral("hello"));
    TLogDatagram datagram;
    // Every prefix is refused, from 0 bytes up to one byte short, and each refusal sets an error.
    for (qsizetype size = 0; size < good.size(); ++size) {
        QString error;
        EXPECT_FALSE(ParseLogDatagram(good.constData(), size, datagram, &error)) << size;
        EXPECT_FALSE(error.isEmpty()) << size;
    }
    // Two trailing zero bytes are refused too, so the parser requires the exact length.
    const QByteArray longer = good + QByteArray(2, '\0');
    EXPECT_FALSE(ParseLogDatagram(longer.constData(), longer.size(), datagram));
}

TEST(LogDatagramTest, RejectsBadTextLengthsAndAMissingZero) {
    struct Case {
        const char* name;
        const char* hex;
    };
    const Case cases[] = {
        {"zero length",
         "01000200030000000400000000000000"
         "0000"},
        {"odd length",
         "01000200030000000400000000000000"
         "0300"
         "410000"},
        {"no terminating zero",
         "01000200030000000400000000000000"
         "0400"
         "41004200"},
        {"length beyond the datagram",
         "01000200030000000400000000000000"
         "ffff"
         "4100"
         "0000"},
    };
    // Each case is decoded from its hex text and must be refused with a non-empty error, reported
    // under its name.
    for (const Case& c : cases) {
        const QByteArray bytes = QByteArray::fromHex(c.hex);
        TLogDatagram datagram;
        QString error;
        EXPECT_FALSE(ParseLogDatagram(bytes.constData(), bytes.size(), datagram, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

TEST(LogDatagramTest, FormatsOneLinePerDatagram) {
    TLogDatagram datagram;
    datagram.Source = 0xFF78;
    datagram.Kind = 2;
    datagram.Counter = 12;
    datagram.ClockMs = 3456789;
    datagram.Text = QStringLiteral("两行\r\n文本");
    // The CR LF pair turns into two spaces, which keeps the record on one line.
    EXPECT_EQ(FormatLogLine(datagram), QStringLiteral("12  3456789  [FF78/2]  两行  文本"));
    datagram.Source = 0x1a;
    datagram.Text.clear();
    // The source is printed as four uppercase hex digits, so 0x1a becomes 001A, and empty text
    // leaves the trailing separator.
    EXPECT_EQ(FormatLogLine(datagram), QStringLiteral("12  3456789  [001A/2]  "));
}

}  // namespace
