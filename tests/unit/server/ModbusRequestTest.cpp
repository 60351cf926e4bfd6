// Framing, decoding and answering of Modbus TCP requests, byte for byte.

#include "server/modbus/ModbusRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An ADU with transaction id 0x1234 and a correct MBAP length.
Bytes Adu(std::uint8_t unit, std::initializer_list<std::uint8_t> pdu) {
    // Seven zeroed header bytes: transaction id, protocol id (left 0), length, unit. Only the low
    // length byte is set, so this helper fits PDUs of up to 254 bytes.
    Bytes adu(7 + pdu.size());
    adu[0] = 0x12;
    adu[1] = 0x34;
    // The MBAP length counts the unit id plus the PDU: a read PDU of 5 bytes gives 6.
    adu[5] = static_cast<std::uint8_t>(pdu.size() + 1);
    adu[6] = unit;
    std::copy(pdu.begin(), pdu.end(), adu.begin() + 7);
    return adu;
}

void Append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Function 3 with big-endian address and count; Read(0, 2) is 7 + 5 = 12 bytes.
Bytes Read(std::uint16_t address, std::uint16_t count) {
    return Adu(1, {3, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                   static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

// Function 16 with `count` registers announced, `byteCount` announced and `dataBytes` present.
Bytes Write(std::uint16_t address, std::uint16_t count, std::uint8_t byteCount, std::size_t dataBytes) {
    // Data bytes count up from 1, so the first two registers decode to 0x0102 and 0x0304.
    Bytes pdu = {16,
                 static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address),
                 static_cast<std::uint8_t>(count >> 8),
                 static_cast<std::uint8_t>(count),
                 byteCount};
    for (std::size_t i = 0; i < dataBytes; ++i) {
        pdu.push_back(static_cast<std::uint8_t>(i + 1));
    }
    // Here the length goes into both bytes, so the header stays correct for any PDU size the
    // caller builds. Write(0, 2, 4, 4) is 7 + 10 = 17 bytes.
    Bytes adu = {0x12,
                 0x34,
                 0,
                 0,
                 static_cast<std::uint8_t>((pdu.size() + 1) >> 8),
                 static_cast<std::uint8_t>(pdu.size() + 1),
                 1};
    Append(adu, pdu);
    return adu;
}

// 1000 variables per project and 32 project slots, with 2 projects configured. Each variable takes
// two registers, so project d starts at address 2000 * d and the projects end at 3999; Read(4000,
// 2) falls beyond them.
const TModbusGeometry kTwoProjects{1000, 32, 2};

}  // namespace

// The geometry changes between 32 and 33 projects: from 1000 variables and 32 slots to 100
// variables and 320 slots.
TEST(ModbusRequest, GeometryFollowsTheNumberOfProjects) {
    EXPECT_EQ(ModbusGeometryFor(0).VarsPerDevice, 1000);
    EXPECT_EQ(ModbusGeometryFor(32).MaxDevices, 32);
    EXPECT_EQ(ModbusGeometryFor(33).VarsPerDevice, 100);
    EXPECT_EQ(ModbusGeometryFor(33).MaxDevices, 320);
    EXPECT_EQ(ModbusGeometryFor(33).Projects, 33);
}

// The result is 0 while the header is incomplete, 6 plus the length field once it is known (6 + 6
// = 12), and -1 when the stream can't be framed. A length of 254 gives the largest accepted ADU,
// 260 bytes.
TEST(ModbusRequest, MbapHeaderDelimitsTheAdu) {
    struct Case {
        Bytes stream;
        std::ptrdiff_t length;
    };
    const Case cases[] = {
        {{0x12, 0x34, 0, 0, 0}, 0},               // header incomplete
        {{0x12, 0x34, 0, 0, 0, 6}, 12},           // body still to come
        {{0x12, 0x34, 0, 1, 0, 6, 1}, -1},        // protocol id not 0
        {{0x12, 0x34, 0, 0, 0, 1, 1}, -1},        // no room for a function code
        {{0x12, 0x34, 0, 0, 0, 0, 1}, -1},        //
        {{0x12, 0x34, 0, 0, 0, 254, 1}, 260},     // the largest ADU
        {{0x12, 0x34, 0, 0, 0, 255, 1}, -1},      // one byte more than an ADU may have
        {{0x12, 0x34, 0, 0, 0xFF, 0xFF, 1}, -1},  //
        {Read(0, 2), 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModbusAduLength(c.stream), c.length) << ::testing::PrintToString(c.stream);
    }
}

// Malformed framing is dropped without an answer. Every other request gets a reply: exception 1
// for functions the map does not serve, 2 for an odd or unreachable address or an odd count, 3 for
// a zero or oversized quantity or a mismatched byte count, and 0x0B for any unit other than 1.
TEST(ModbusRequest, DecodesAndChecksEveryRequest) {
    struct Case {
        const char* what;
        Bytes adu;
        TModbusAction action;
        int exception;
        bool isRead, counted, error;
    };
    using enum TModbusAction;
    const Case cases[] = {
        {"first variable", Read(0, 2), Execute, 0, true, true, false},
        {"largest read", Read(0, 124), Execute, 0, true, true, false},
        {"odd address", Read(1, 2), Reply, 2, true, true, true},
        {"odd count", Read(0, 3), Reply, 2, true, true, true},
        {"no registers", Read(0, 0), Reply, 3, true, true, true},
        {"more than 125", Read(0, 126), Reply, 3, true, true, true},
        {"past register 65535", Read(65535, 2), Reply, 2, true, true, true},
        {"last slots of all 32", Read(65534, 2), Reply, 2, true, true, true},
        {"beyond the projects", Read(4000, 2), Reply, 2, true, true, true},
        {"read with a spare byte", Adu(1, {3, 0, 0, 0, 2, 0}), Drop, 0, true, false, false},
        {"read cut short", Adu(1, {3, 0, 0, 0}), Drop, 0, true, false, false},
        {"write", Write(2, 4, 8, 8), Execute, 0, false, true, false},
        {"write of 123", Write(0, 122, 244, 244), Execute, 0, false, true, false},
        {"write of 124", Write(0, 124, 2, 2), Reply, 3, false, true, true},
        {"byte count not 2 x count", Write(0, 4, 7, 7), Reply, 3, false, true, true},
        {"write of none", Write(0, 0, 0, 0), Reply, 3, false, true, true},
        {"odd write address", Write(1, 2, 4, 4), Reply, 2, false, true, true},
        {"write past register 65535", Write(65535, 2, 4, 4), Reply, 2, false, true, true},
        {"byte count beyond the data", Write(0, 2, 4, 3), Drop, 0, true, false, false},
        {"write head cut short", Adu(1, {16, 0, 0, 0, 2}), Drop, 0, true, false, false},
        {"single register", Adu(1, {6, 0, 0, 0, 7}), Reply, 2, false, true, true},
        {"single register cut short", Adu(1, {6, 0, 0}), Drop, 0, true, false, false},
        {"read coils", Adu(1, {1, 0, 0, 0, 8}), Reply, 1, true, false, true},
        {"read discrete inputs", Adu(1, {2, 0, 0, 0, 8}), Reply, 1, true, false, true},
        {"write coil", Adu(1, {5, 0, 0, 0xFF, 0}), Reply, 1, false, false, true},
        {"write coils", Adu(1, {15, 0, 0, 0, 8, 1, 0xFF}), Reply, 1, false, false, true},
        {"input registers", Adu(1, {4, 0, 0, 0, 2}), Reply, 1, true, false, false},
        {"device identification", Adu(1, {0x2B, 0x0E, 1, 0}), Reply, 1, true, false, false},
        {"unit 7", Adu(7, {3, 0, 0, 0, 2}), Reply, 0x0B, true, false, false},
        {"unit 0", Adu(0, {3, 0, 0, 0, 2}), Reply, 0x0B, true, false, false},
        {"MBAP length lies", {0x12, 0x34, 0, 0, 0, 9, 1, 3, 0, 0, 0, 2}, Drop, 0, true, false, false},
    };
    for (const Case& c : cases) {
        const TModbusAdu adu = DecodeModbusAdu(c.adu, kTwoProjects);
        EXPECT_EQ(adu.Action, c.action) << c.what;
        EXPECT_EQ(adu.Exception, c.exception) << c.what;
        // A dropped ADU produces no answer, so the fields describing it are not checked.
        if (c.action == Drop) {
            continue;
        }
        EXPECT_EQ(adu.IsRead, c.isRead) << c.what;
        EXPECT_EQ(adu.Counted, c.counted) << c.what;
        EXPECT_EQ(adu.Error, c.error) << c.what;
        EXPECT_EQ(adu.TransactionId, 0x1234) << c.what;
    }
}

TEST(ModbusRequest, ExecutedRequestsCarryTheirVariablesAndValues) {
    // Register 2002 / 2 = variable 1001, which is project 1's variable 1. Six registers hold three
    // variables, and Words is sized to receive them.
    const TModbusAdu read = DecodeModbusAdu(Read(2002, 6), kTwoProjects);
    EXPECT_EQ(read.Request.FirstVar, 1001);
    EXPECT_EQ(read.Request.Count, 3);
    EXPECT_TRUE(read.Request.IsRead);
    EXPECT_EQ(read.Words.size(), 6u);

    // Address 4 / 2 = variable 2. The data bytes 1..4 are read big-endian into two words.
    const TModbusAdu write = DecodeModbusAdu(Write(4, 2, 4, 4), kTwoProjects);
    EXPECT_EQ(write.Request.FirstVar, 2);
    EXPECT_EQ(write.Request.Count, 1);
    EXPECT_FALSE(write.Request.IsRead);
    EXPECT_EQ(write.Words, (std::vector<std::uint16_t>{0x0102, 0x0304}));

    // The 33-project map: project 2's second variable is at 1-based register 403.
    const TModbusAdu wide = DecodeModbusAdu(Read(402, 2), ModbusGeometryFor(33));
    EXPECT_EQ(wide.Action, TModbusAction::Execute);
    EXPECT_EQ(wide.Request.FirstVar, 201);
}

TEST(ModbusRequest, StreamIsSplitIntoAdusUntilItCannotBeFramed) {
    Bytes stream = Read(0, 2);
    Append(stream, Write(0, 2, 4, 4));
    Append(stream, Bytes{0x12, 0x34, 0, 0, 0});  // the start of a third

    std::vector<TModbusAdu> adus;
    // The read (12 bytes) and the write (17 bytes) are consumed. The five bytes of the incomplete
    // third header stay in the stream for later input.
    EXPECT_EQ(DecodeModbusStream(stream, kTwoProjects, adus), 12 + 17);
    ASSERT_EQ(adus.size(), 2u);
    EXPECT_EQ(adus[0].Function, 3);
    EXPECT_EQ(adus[1].Function, 16);

    // Garbage after a good request: the good one is kept, the stream is lost.
    Bytes bad = Read(0, 2);
    // Protocol id 7 makes this frame unframable, so the whole stream gives -1. The ADU decoded
    // before it is still returned.
    Append(bad, Bytes{0, 1, 0, 7, 0, 6, 1, 3, 0, 0, 0, 2});
    adus.clear();
    EXPECT_EQ(DecodeModbusStream(bad, kTwoProjects, adus), -1);
    EXPECT_EQ(adus.size(), 1u);
}

TEST(ModbusRequest, AnswersAreModbusTcpFrames) {
    TModbusAdu read = DecodeModbusAdu(Read(0, 2), kTwoProjects);
    read.Words = {0x0000, 0x3FC0};
    Bytes out;
    // The length of 7 is the unit, the function, a byte count of 4 and the four data bytes.
    AppendModbusAnswer(out, read);
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 0, 0, 7, 1, 3, 4, 0x00, 0x00, 0x3F, 0xC0}));

    out.clear();
    // A write answer echoes the address and register count, giving a length of 6.
    AppendModbusAnswer(out, DecodeModbusAdu(Write(0x0102, 4, 8, 8), kTwoProjects));
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 0, 0, 6, 1, 16, 0x01, 0x02, 0, 4}));

    out.clear();
    // The unknown function 0x2B to unit 7 is answered with the function code plus 0x80 (0xAB) and
    // exception 0x0B.
    AppendModbusAnswer(out, DecodeModbusAdu(Adu(7, {0x2B, 0x0E}), kTwoProjects));
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 0, 0, 3, 7, 0xAB, 0x0B}));

    // An exception set by the execution replaces the data.
    read.Exception = kModbusDeviceBusy;
    out.clear();
    // The data is replaced by function 0x83 and the busy code 6, so the length drops to 3.
    AppendModbusAnswer(out, read);
    EXPECT_EQ(out, (Bytes{0x12, 0x34, 0, 0, 0, 3, 1, 0x83, 6}));
}
