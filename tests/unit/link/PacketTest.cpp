/*
 * Checks the link layer's packet and protocol helpers against fixed expected values: per-type data
 * lengths and frame totals, which types are tracked, the frame check, the hex dump text, MD5 and
 * the login answer, the manage-data XOR, state and refusal texts, serial check digits, and
 * extended IO reads. Each test builds a TQmPacket in place and reads it back through the helpers.
 * The read-ahead decode tests craft their acknowledgements with a local
 * least-significant-bit-first bit writer and a packet builder, so the decoder sees exact bit
 * layouts.
 */
#include "link/LinkConstants.h"
#include "link/QmErrorCodes.h"
#include "link/QmMultiHostDef.h"
#include "link/UnitMD5Calc.h"
#include "link/dmNetClient.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

TEST(Packet, FixedLengthsAndTotals) {
    const struct {
        std::uint16_t type;
        int length;
    } cases[] = {{0x0001, 48}, {0x4001, 32},  {0x0003, 4},   {0xFF01, 0},  {0xFF03, 2},  {0x8005, 16},
                 {0x8006, 36}, {0x8002, 128}, {0xC011, 148}, {0x9001, 68}, {0x0006, -1}, {0x800A, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(TypeDataLength(c.type), c.length) << std::hex << c.type;
        TQmPacket p;
        p.SetType(c.type);
        // The placeholder 7 shows what SetTypeLength leaves alone: it overwrites the data length
        // and returns true only for fixed-length types, and keeps 7 and returns false for the -1
        // types.
        p.SetDataLen(7);
        EXPECT_EQ(SetTypeLength(p), c.length >= 0);
        EXPECT_EQ(p.DataLen(), c.length >= 0 ? c.length : 7);
    }
    TQmPacket p;
    p.SetDataLen(100);
    ASSERT_TRUE(SetTotalLength(p));
    // 100 data bytes give a total of 116, so the frame adds 16 bytes around the data.
    EXPECT_EQ(p.Length, 116);
    p.SetDataLen(65535);
    // A data length of 65535 plus those 16 bytes does not fit, so SetTotalLength refuses and
    // leaves the earlier total of 116 in place.
    EXPECT_FALSE(SetTotalLength(p));
    EXPECT_EQ(p.Length, 116);
}

TEST(Packet, TrackedTypes) {
    for (std::uint16_t untracked : {0x7F00, 0x7F01, 0xFF00, 0xFF01}) {
        EXPECT_FALSE(IsTracked(untracked)) << std::hex << untracked;
    }
    for (std::uint16_t tracked : {0x7F02, 0x7F03, 0xFF03, 0x8002, 0x0001}) {
        EXPECT_TRUE(IsTracked(tracked)) << std::hex << tracked;
    }
}

// 0x4B37 is the published check value of CRC-16/MODBUS over the ASCII digits 1 to 9.
TEST(Packet, FrameCheckIsCrc16Modbus) {
    const char* text = "123456789";
    EXPECT_EQ(Crc16Modbus(reinterpret_cast<const std::uint8_t*>(text), 9), 0x4B37);
    TQmPacket p;
    p.PutU32(4, 0xDEADBEEF);  // not covered
    std::memcpy(p.Buf.data() + 8, text, 9);
    // The text fills bytes 8 to 16 and Length is 17, so the result equals the check value of the
    // text alone: the frame check runs from byte 8 up to Length, and the zeroed bytes 0 to 3 take
    // no part.
    p.Length = 17;
    EXPECT_EQ(FrameCheck(p), 0x4B37);
}

TEST(Packet, TextIsLengthAndHex) {
    TQmPacket p;
    p.SetSeq(0x0A0B0C0D);
    p.SetType(0xFF00);
    p.Length = 16;
    // After the bracketed length, each of the 16 bytes is printed as two upper-case hex digits:
    // bytes 8 to 11 hold the sequence low byte first, and bytes 12 and 13 hold the type, giving
    // 00FF for 0xFF00.
    EXPECT_EQ(PacketText(p), "[16]00000000000000000D0C0B0A00FF0000");
}

TEST(Md5, TransformOfOnePaddedBlockIsTheStandardDigest) {
    // MD5 padding for the three-byte message: 0x80 follows the data and the rest of the block
    // stays zero up to the length field.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;  // message length in bits
    // These are the standard MD5 starting words, so a single transform of this block must give the
    // well-known digest of "abc".
    const TMD5State iv{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto digest = MD5StateToBytes(MD5Transform(iv, block));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(digest.data()), 16).toHex(),
              "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, LoginAnswersMatchTheIndependentVectors) {
    QFile file(QStringLiteral(VEK_FIXTURES_DIR "/login-answers.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The fixture is a JSON array of objects, each with a hex challenge, a password and the
    // expected answer as upper-case hex.
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& v : cases) {
        const QJsonObject c = v.toObject();
        const QByteArray challenge = QByteArray::fromHex(c["challenge"].toString().toLatin1());
        const auto answer = LinkConstants::LoginAnswer(
            reinterpret_cast<const std::uint8_t*>(challenge.constData()), c["password"].toString());
        // The answer is compared as upper-case hex, and a failure names the password of the case.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(answer.data()), 16).toHex().toUpper(),
                  c["answer"].toString().toLatin1())
            << c["password"].toString().toStdString();
    }
}

TEST(Manage, XorWithRunningKeyIsItsOwnInverse) {
    std::uint8_t bytes[4] = {0x00, 0x00, 0xFF, 0x10};
    // The key starts at 0xFE and rises by one per byte, wrapping at 0xFF: 0x00^0xFE, 0x00^0xFF,
    // 0xFF^0x00 and 0x10^0x01 give FE, FF, FF, 11.
    LinkConstants::XorManageData(bytes, 4, 0xFE);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0xFF);  // key wrapped to 0x00
    EXPECT_EQ(bytes[3], 0x11);
    // Running the same key sequence again restores the original bytes.
    LinkConstants::XorManageData(bytes, 4, 0xFE);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0x10);
}

TEST(Texts, StatesErrorsAndRefusals) {
    EXPECT_EQ(NetStateText(nsIdle), "空闲");
    EXPECT_EQ(NetStateText(nsRunning), "正常运行");
    // Out-of-range enum values fall back to a marker text instead of indexing past the tables, on
    // both sides of the range.
    EXPECT_EQ(NetStateText(static_cast<TNetState>(10)), "#NetStateERROR#");
    EXPECT_EQ(NetErrorText(nePassword), "登录密码错误");
    EXPECT_EQ(NetErrorText(static_cast<TNetErrorIndex>(9)), "#错误");
    EXPECT_EQ(NetErrorText(static_cast<TNetErrorIndex>(-1)), "#错误");
    EXPECT_EQ(IOStateText(isEnumVars), "枚举变量");
    EXPECT_EQ(IOStateText(static_cast<TIOState>(6)), "#IOStateERROR#");
    EXPECT_EQ(RefusalName(7), "PriDisable");
    // Refusal codes 7 and 20 share the same name; 21 is the first code past the table.
    EXPECT_EQ(RefusalName(20), "PriDisable");
    EXPECT_EQ(RefusalText(18), "密码被锁定,10分钟后自动解锁");
    EXPECT_EQ(RefusalName(21), "#ERROR#");
    EXPECT_EQ(RefusalText(500), "#UNKNOWN_ERROR");
    const struct {
        int code;
        TNetErrorIndex error;
    } mapped[] = {{1, neSerial},       {2, nePassword}, {3, nePassword}, {18, nePassword}, {19, nePassword},
                  {10, neTransparent}, {5, neComm},     {0, neComm},     {21, neComm},     {999, neComm}};
    for (const auto& m : mapped) {
        EXPECT_EQ(RefusalToNetError(m.code), m.error) << m.code;
    }
}

TEST(Serial, CheckDigit) {
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {{"12345678903", "12345678903"}, {"12345678900", "12345678903"},
                 {"20000000007", "20000000007"}, {"1234567890", ""},
                 {"123456789012", ""},           {"1234567890a", ""},
                 {"00000000009", "00000000009"}};
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizeSerial(c.text), c.normalized) << c.text;
        // A serial is valid only when normalizing leaves it unchanged.
        EXPECT_EQ(IsValidSerial(c.text), QString(c.text) == c.normalized) << c.text;
    }
}

TEST(ReadEx, RunsOfConsecutiveIDs) {
    // Ascending consecutive IDs merge into start and count pairs: 1,2,3 becomes {1,3}.
    EXPECT_EQ(PackReadRuns({1, 2, 3, 7, 8, 10}), (std::vector<TReadRun>{{1, 3}, {7, 2}, {10, 1}}));
    // A descending pair is not consecutive, so each ID stays a run of one.
    EXPECT_EQ(PackReadRuns({5, 4}), (std::vector<TReadRun>{{5, 1}, {4, 1}}));
    EXPECT_TRUE(PackReadRuns({}).empty());
    TQmPacket p;
    PutIOReadExData(p, {{1, 3}, {7, 2}});
    EXPECT_EQ(p.DataLen(), 8);
    // Each run takes four bytes, with the start in the low half-word and the count in the high
    // one, so {1,3} reads back as 0x00030001.
    EXPECT_EQ(p.DataU32(0), 0x00030001u);
    EXPECT_EQ(p.DataU32(4), 0x00020007u);
}

namespace {

// Bit stream writer, least significant bit first.
struct Bits {
    std::vector<std::uint8_t> bytes;
    // Total bits written so far; a new zero byte is appended whenever it reaches a byte boundary.
    std::size_t count = 0;
    void put(std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i, ++count) {
            if (count % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() = static_cast<std::uint8_t>(bytes.back() | (((value >> i) & 1u) << (count % 8)));
        }
    }
};

// Builds an acknowledgement whose data is the 16-bit error count, then the bitmap bytes, then the
// packed value stream, with data and total lengths set to match.
TQmPacket ReadExAck(std::uint16_t errors, const std::vector<std::uint8_t>& bitmap, const Bits& stream) {
    TQmPacket p;
    p.SetType(ptIOReadExACK);
    p.SetDataU16(0, errors);
    std::copy(bitmap.begin(), bitmap.end(), p.Data() + 2);
    std::copy(stream.bytes.begin(), stream.bytes.end(), p.Data() + 2 + bitmap.size());
    p.SetDataLen(static_cast<std::uint16_t>(2 + bitmap.size() + stream.bytes.size()));
    SetTotalLength(p);
    return p;
}

}  // namespace

TEST(ReadEx, DecodesEveryNetworkType) {
    const float pi = 3.25f;
    std::uint32_t piBits;
    std::memcpy(&piBits, &pi, 4);
    const struct {
        int netType;
        std::uint32_t field;
        double value;
    } cases[] = {{1, 1, 1},          {2, 0xFE, -2},      {3, 0x8000, -32768},           {4, 0xFFFFFFFF, -1},
                 {5, 0xFE, 254},     {6, 0xFFFF, 65535}, {7, 0x7FFFFFFF, 2147483647.0}, {8, piBits, 3.25},
                 {0, 0x12345678, 0}, {9, 7, 0}};
    Bits stream;
    std::vector<int> types;
    for (const auto& c : cases) {
        types.push_back(c.netType);
        // Known types are written at the width NetTypeBits reports, so the stream matches what the
        // decoder reads.
        stream.put(c.field, c.netType >= 1 && c.netType <= 8 ? NetTypeBits(c.netType) : 32);
    }
    std::vector<TReadExValue> values;
    int errors = -1;
    int bits = -1;
    // An empty bitmap and zero errors mean every entry is present.
    ASSERT_EQ(DecodeIOReadExAck(ReadExAck(0, {}, stream), types, values, errors, bits), TReadExResult::Ok);
    ASSERT_EQ(values.size(), std::size(cases));
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_TRUE(values[i].Valid) << i;
        EXPECT_EQ(values[i].Decoded, cases[i].netType >= 1 && cases[i].netType <= 8) << i;
        EXPECT_DOUBLE_EQ(values[i].Value, cases[i].value) << i;
    }
}

TEST(ReadEx, BitmapMarksMissingValuesAndMustMatchTheCount) {
    Bits stream;
    std::vector<int> types(18, 3);  // 18 entries: a bitmap of two words
    for (int i = 0; i < 18; ++i) {
        stream.put(static_cast<std::uint32_t>(100 + i), 16);
    }
    // The bitmap is read as 16-bit words, low byte first; bit 1 of word 0 marks entry 1 and bit 1
    // of word 1 marks entry 17.
    const std::vector<std::uint8_t> bitmap = {0x02, 0x00, 0x02, 0x00};  // entries 1 and 17
    std::vector<TReadExValue> values;
    int errors = 0;
    int bits = 0;
    // The error count of 2 matches the two set bitmap bits, so decoding succeeds.
    ASSERT_EQ(DecodeIOReadExAck(ReadExAck(2, bitmap, stream), types, values, errors, bits),
              TReadExResult::Ok);
    EXPECT_FALSE(values[1].Valid);
    EXPECT_FALSE(values[17].Valid);
    EXPECT_TRUE(values[16].Valid);
    EXPECT_EQ(values[16].Value, 116);  // invalid entries still take their width
    // An error count of 3 against two set bits is refused, and errors and bits report both counts.
    EXPECT_EQ(DecodeIOReadExAck(ReadExAck(3, bitmap, stream), types, values, errors, bits),
              TReadExResult::ErrorCountMismatch);
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(bits, 2);

    TQmPacket cut = ReadExAck(2, bitmap, stream);
    cut.SetDataLen(static_cast<std::uint16_t>(cut.DataLen() - 1));
    SetTotalLength(cut);
    // One byte short of the full stream, the packet is refused as malformed and the output vector
    // is cleared.
    EXPECT_EQ(DecodeIOReadExAck(cut, types, values, errors, bits), TReadExResult::Malformed);
    EXPECT_TRUE(values.empty());
}
