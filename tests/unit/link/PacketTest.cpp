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
        p.SetDataLen(7);
        EXPECT_EQ(SetTypeLength(p), c.length >= 0);
        EXPECT_EQ(p.DataLen(), c.length >= 0 ? c.length : 7);
    }
    TQmPacket p;
    p.SetDataLen(100);
    ASSERT_TRUE(SetTotalLength(p));
    EXPECT_EQ(p.Length, 116);
    p.SetDataLen(65535);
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

TEST(Packet, FrameCheckIsCrc16Modbus) {
    const char* text = "123456789";
    EXPECT_EQ(Crc16Modbus(reinterpret_cast<const std::uint8_t*>(text), 9), 0x4B37);
    TQmPacket p;
    p.PutU32(4, 0xDEADBEEF);  // not covered
    std::memcpy(p.Buf.data() + 8, text, 9);
    p.Length = 17;
    EXPECT_EQ(FrameCheck(p), 0x4B37);
}

TEST(Packet, TextIsLengthAndHex) {
    TQmPacket p;
    p.SetSeq(0x0A0B0C0D);
    p.SetType(0xFF00);
    p.Length = 16;
    EXPECT_EQ(PacketText(p), "[16]00000000000000000D0C0B0A00FF0000");
}

TEST(Md5, TransformOfOnePaddedBlockIsTheStandardDigest) {
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;  // message length in bits
    const TMD5State iv{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto digest = MD5StateToBytes(MD5Transform(iv, block));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(digest.data()), 16).toHex(),
              "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, LoginAnswersMatchTheIndependentVectors) {
    QFile file(QStringLiteral(VEK_FIXTURES_DIR "/login-answers.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_FALSE(cases.isEmpty());
    for (const QJsonValue& v : cases) {
        const QJsonObject c = v.toObject();
        const QByteArray challenge = QByteArray::fromHex(c["challenge"].toString().toLatin1());
        const auto answer = LinkConstants::LoginAnswer(
            reinterpret_cast<const std::uint8_t*>(challenge.constData()), c["password"].toString());
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(answer.data()), 16).toHex().toUpper(),
                  c["answer"].toString().toLatin1())
            << c["password"].toString().toStdString();
    }
}

TEST(Manage, XorWithRunningKeyIsItsOwnInverse) {
    std::uint8_t bytes[4] = {0x00, 0x00, 0xFF, 0x10};
    LinkConstants::XorManageData(bytes, 4, 0xFE);
    EXPECT_EQ(bytes[0], 0xFE);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0xFF);  // key wrapped to 0x00
    EXPECT_EQ(bytes[3], 0x11);
    LinkConstants::XorManageData(bytes, 4, 0xFE);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0x10);
}

TEST(Texts, StatesErrorsAndRefusals) {
    EXPECT_EQ(NetStateText(0), "空闲");
    EXPECT_EQ(NetStateText(9), "正常运行");
    EXPECT_EQ(NetStateText(10), "#NetStateERROR#");
    EXPECT_EQ(NetErrorText(3), "登录密码错误");
    EXPECT_EQ(NetErrorText(9), "#错误");
    EXPECT_EQ(NetErrorText(-1), "#错误");
    EXPECT_EQ(IOStateText(4), "枚举变量");
    EXPECT_EQ(IOStateText(6), "#IOStateERROR#");
    EXPECT_EQ(RefusalName(7), "PriDisable");
    EXPECT_EQ(RefusalName(20), "PriDisable");
    EXPECT_EQ(RefusalText(18), "密码被锁定,10分钟后自动解锁");
    EXPECT_EQ(RefusalName(21), "#ERROR#");
    EXPECT_EQ(RefusalText(500), "#UNKNOWN_ERROR");
    const int mapped[][2] = {{1, 2},  {2, 3}, {3, 3}, {18, 3}, {19, 3},
                             {10, 7}, {5, 1}, {0, 1}, {21, 1}, {999, 1}};
    for (const auto& m : mapped) {
        EXPECT_EQ(RefusalToNetError(m[0]), m[1]) << m[0];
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
        EXPECT_EQ(IsValidSerial(c.text), QString(c.text) == c.normalized) << c.text;
    }
}

TEST(ValuePackets, ReadReplyParsesOrRejects) {
    TQmPacket p;
    const std::uint8_t data[] = {2, 0, 1, 0, 9, 0, 3, 0, 4, 0, 1, 0, 0, 0, 0x00, 0x00, 0xC0, 0x3F};
    std::memcpy(p.Data(), data, sizeof data);
    p.SetType(ptIOReadACK);
    p.SetDataLen(sizeof data);
    p.Length = 16 + sizeof data;
    std::vector<std::uint16_t> missing;
    std::vector<TIOValue> values;
    ASSERT_TRUE(ParseIOReadAck(p, missing, values));
    EXPECT_EQ(missing, std::vector<std::uint16_t>{9});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].ID, 3);
    EXPECT_EQ(values[0].Raw, 1u);
    EXPECT_EQ(values[1].ID, 4);
    EXPECT_EQ(values[1].Raw, 0x3FC00000u);  // 1.5f
    p.SetDataLen(sizeof data - 1);
    EXPECT_FALSE(ParseIOReadAck(p, missing, values));
    EXPECT_TRUE(values.empty());
}
