// Devices on direct links: the bit-packed bulk read, addressing by position, serial framing,
// link faults and values that change by themselves.

#include "link/dmNetClient.h"
#include "tools/vek-devsim/DevSimDirect.h"
#include "unit/devsim/DevSimTestPackets.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {

using namespace devsim;
using namespace devsimtest;

// Builds a ptIOReadEx request with session 9. Length is set after the runs are written, so the
// header covers the data.
TQmPacket ReadEx(const std::vector<TReadRun>& runs, std::uint32_t seq = 0x1234, std::uint32_t remote = 0) {
    TQmPacket p = Packet(ptIOReadEx, 9, remote, seq, 0);
    PutIOReadExData(p, runs);
    SetTotalLength(p);
    return p;
}

// Collects everything DecodeIOReadExAck reports. In a consistent reply, errors and bits are equal,
// as the round-trip test expects both to be 6.
struct TDecoded {
    TReadExResult result;
    std::vector<TReadExValue> values;
    int errors = 0;
    int bits = 0;
};

TDecoded Decode(const TQmPacket& reply, const std::vector<int>& netTypes) {
    TDecoded d;
    d.result = DecodeIOReadExAck(reply, netTypes, d.values, d.errors, d.bits);
    return d;
}

// --- encoding -----------------------------------------------------------------------------------

TEST(ReadExEncoding, TypesOneOneEightShareTheFirstByte) {
    // Two type-1 values take one bit each (1, then 0), and the type-8 float follows at bit 2. That
    // makes 34 bits, packed low bit first into 5 bytes after a zero error count with no bitmap.
    TQmPacket p;
    ASSERT_TRUE(PutIOReadExAckData(p, {1, 1, 8}, {{true, true, 1}, {true, true, 0}, {true, true, 2.5}}));
    const std::uint64_t stream = 1u | (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(2.5f)) << 2);
    ASSERT_EQ(p.DataLen(), 2 + 5);
    EXPECT_EQ(p.DataU16(0), 0) << "no errors, no bitmap";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.Data()[2 + i], static_cast<std::uint8_t>(stream >> (8 * i))) << "byte " << i;
    }
}

TEST(ReadExEncoding, EveryNetworkTypeRoundTripsThroughTheClientDecoder) {
    struct TCase {
        int netType;
        double value;
        double decoded;  // what the client reads back
    };
    // Narrowing seen by the client: type 2 wraps 200 to -56, type 3 truncates 1234.9 to 1234, type
    // 5 wraps 256 to 0, and type 8 rounds 1e30 to single precision.
    const std::vector<TCase> cases = {
        {1, 1, 1},
        {1, 5, 1},
        {2, -128, -128},
        {2, 127, 127},
        {2, 200, -56},
        {3, -32768, -32768},
        {3, 1234.9, 1234},
        {4, -2147483648.0, -2147483648.0},
        {4, 7, 7},
        {5, 255, 255},
        {5, 256, 0},
        {6, 65535, 65535},
        {7, -1, -1},
        {8, -0.125, -0.125},
        {8, 1e30, static_cast<double>(1e30f)},
        {0, 42, 0},
        {9, 42, 0},
    };
    // 17 entries: the bitmap takes two words; every third entry has no value.
    std::vector<int> types;
    std::vector<TReadExValue> values;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        types.push_back(cases[i].netType);
        // Entries with i % 3 == 1 (1, 4, 7, 10, 13, 16) get no value, which gives the 6 errors
        // expected below.
        values.push_back({i % 3 != 1, true, cases[i].value});
    }
    TQmPacket p = Packet(ptIOReadExACK, 0, 0, 1, 0);
    ASSERT_TRUE(PutIOReadExAckData(p, types, values));
    SetTotalLength(p);
    const TDecoded d = Decode(p, types);
    ASSERT_EQ(d.result, TReadExResult::Ok);
    EXPECT_EQ(d.errors, 6);
    EXPECT_EQ(d.bits, 6);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i << " type " << cases[i].netType);
        EXPECT_EQ(d.values[i].Valid, i % 3 != 1);
        // Values are compared only where the decoder marks them both valid and decoded.
        if (d.values[i].Valid && d.values[i].Decoded) {
            EXPECT_EQ(d.values[i].Value, cases[i].decoded);
        }
    }
}

TEST(ReadExEncoding, AReportedErrorCountThatDiffersIsCaughtByTheClient) {
    TQmPacket p = Packet(ptIOReadExACK, 0, 0, 1, 0);
    // The last argument reports one error while both values are valid. The decoder finds no
    // missing value in the bitmap, which does not match the count.
    ASSERT_TRUE(PutIOReadExAckData(p, {4, 4}, {{true, true, 1}, {true, true, 2}}, 1));
    SetTotalLength(p);
    EXPECT_EQ(p.DataLen(), 2 + 2 + 8) << "a bitmap follows a count that is not 0";
    EXPECT_EQ(Decode(p, {4, 4}).result, TReadExResult::ErrorCountMismatch);

    // 400 four-byte values need 1600 bytes, which one packet cannot hold, so the encoder returns
    // false.
    const std::vector<int> many(400, 4);
    EXPECT_FALSE(PutIOReadExAckData(p, many, std::vector<TReadExValue>(400, {true, true, 0})))
        << "1600 bytes do not fit a packet";
}

// --- the device ---------------------------------------------------------------------------------

// IDs 10, 20, 30, 40 (bool/1, int/3, float/8, int/2); ID 20 has no value.
TSimDeviceConfig Device(TSimLink link) {
    TSimDeviceConfig config;
    config.serial = QStringLiteral("10000000008");
    config.link = link;
    config.session = {8, 256, 40, 32};
    TSimIOClientConfig io;
    io.id = 3;
    io.name = QStringLiteral("Main");
    io.variables = {Var(10, QStringLiteral("Run"), kTypeBool, 1),
                    Var(20, QStringLiteral("Level"), kTypeInt, 7),
                    Var(30, QStringLiteral("Temp"), kTypeFloat, FloatRaw(-4.5f)),
                    Var(40, QStringLiteral("Mode"), kTypeInt, static_cast<std::uint32_t>(-3))};
    // Positions 0 to 3 map to IDs 10, 20, 30 and 40. Each netType sets how that value is packed in
    // ReadEx replies.
    io.variables[0].netType = 1;
    io.variables[1].netType = 3;
    io.variables[1].valid = false;
    io.variables[2].netType = 8;
    io.variables[3].netType = 2;
    config.ioClients.push_back(io);
    return config;
}

TEST(DevSimDirect, ReadExOnADirectLinkNamesVariablesByPosition) {
    for (TSimLink link : {TSimLink::Lan, TSimLink::Serial}) {
        TSimDevice device(Device(link));
        // On LAN and serial links, runs give positions: {0, 2} covers IDs 10 and 20, and {3, 1}
        // covers ID 40. This is why the decode types are 1, 3, 2.
        const TDeviceReplies replies = device.Handle(ReadEx({{0, 2}, {3, 1}}, 0x5678));
        ASSERT_EQ(replies.packets.size(), 1u);
        const TQmPacket& r = replies.packets[0];
        EXPECT_EQ(r.Type(), ptIOReadExACK);
        EXPECT_EQ(r.Seq(), 0x5678u);
        EXPECT_EQ(r.SessionID(), 9u);
        EXPECT_EQ(r.Length, TQmPacket::kHeaderSize + r.DataLen());
        const TDecoded d = Decode(r, {1, 3, 2});
        ASSERT_EQ(d.result, TReadExResult::Ok);
        // The single error is ID 20, which is marked invalid in the configuration.
        EXPECT_EQ(d.errors, 1);
        EXPECT_TRUE(d.values[0].Valid);
        EXPECT_EQ(d.values[0].Value, 1);
        EXPECT_FALSE(d.values[1].Valid);
        EXPECT_EQ(d.values[2].Value, -3);
    }
}

TEST(DevSimDirect, ReadExOnTheNetLinkNamesVariablesById) {
    TSimDevice device(Device(TSimLink::Net));
    // On the net link, runs name IDs 30 and 40 directly, and remote 3 selects the client.
    const TQmPacket r = device.Handle(ReadEx({{30, 1}, {40, 1}}, 1, 3)).packets.at(0);
    const TDecoded d = Decode(r, {8, 2});
    ASSERT_EQ(d.result, TReadExResult::Ok);
    EXPECT_EQ(d.values[0].Value, -4.5);
    EXPECT_EQ(d.values[1].Value, -3);
}

TEST(DevSimDirect, ReadExRefusalsAndMalformedRequests) {
    TSimDevice device(Device(TSimLink::Serial));
    // Positions 2 to 4 go past the last position, 3, so the request is refused with
    // kDevRefuseParam.
    const TQmPacket unknown = device.Handle(ReadEx({{2, 3}})).packets.at(0);
    EXPECT_EQ(unknown.Type(), ptDevNakEx);
    EXPECT_EQ(unknown.DataU16(0), kDevRefuseParam);

    // Far more than the device has.
    const TQmPacket huge = device.Handle(ReadEx({{0, 60000}})).packets.at(0);
    EXPECT_EQ(huge.Type(), ptDevNakEx);

    TQmPacket odd = ReadEx({{0, 1}});
    // With DataLen cut to 3, the run is no longer whole, so Handle flags the request malformed and
    // sends no reply.
    odd.SetDataLen(3);
    SetTotalLength(odd);
    EXPECT_TRUE(device.Handle(odd).malformed);

    TQmPacket none = ReadEx({});
    // An empty run list still gets a well-formed reply with no values.
    const TDecoded empty = Decode(device.Handle(none).packets.at(0), {});
    EXPECT_EQ(empty.result, TReadExResult::Ok);
}

TEST(DevSimDirect, ReplyLargerThanThePacketSizeIsRefused) {
    TSimDeviceConfig config = Device(TSimLink::Lan);
    config.ioClients[0].variables.clear();
    // IDs start at 0, so each position equals its ID.
    for (std::uint16_t id = 0; id < 70; ++id) {
        config.ioClients[0].variables.push_back(Var(id, QStringLiteral("V%1").arg(id), kTypeInt, id));
    }
    // Replies of at most 256 bytes: 16 + 2 + 2 x 4 + 4 x 57 = 254 fits (even with a bitmap), 58 do not.
    TSimDevice device(config);
    EXPECT_EQ(device.Handle(ReadEx({{0, 57}})).packets.at(0).Type(), ptIOReadExACK);
    EXPECT_EQ(device.Handle(ReadEx({{0, 58}})).packets.at(0).Type(), ptDevNakEx);
}

TEST(DevSimDirect, ErrorCountFaultCoversTheNextReplies) {
    TSimDevice device(Device(TSimLink::Lan));
    // The next two replies report a wrong error count, the third is correct again, and the pending
    // counter reaches zero.
    device.FaultErrorCount(2);
    const std::vector<int> types = {1, 3, 8, 2};
    EXPECT_EQ(Decode(device.Handle(ReadEx({{0, 4}})).packets.at(0), types).result,
              TReadExResult::ErrorCountMismatch);
    EXPECT_EQ(Decode(device.Handle(ReadEx({{0, 4}})).packets.at(0), types).result,
              TReadExResult::ErrorCountMismatch);
    EXPECT_EQ(Decode(device.Handle(ReadEx({{0, 4}})).packets.at(0), types).result, TReadExResult::Ok);
    EXPECT_EQ(device.PendingErrorCountFaults(), 0);
}

TEST(DevSimDirect, WritesOnADirectLinkNamePositionsAndTakeABatchOf32) {
    TSimDeviceConfig config = Device(TSimLink::Serial);
    // IDs 100 to 131 take positions 4 to 35, so the device holds 36 variables.
    for (std::uint16_t id = 100; id < 132; ++id) {
        config.ioClients[0].variables.push_back(Var(id, QStringLiteral("W%1").arg(id), kTypeInt, 0));
    }
    TSimDevice device(config);
    std::vector<TWriteItem> items = {{2, FloatRaw(9.25f)}};
    // Position 2 (ID 30, float) plus positions 5 to 35 makes 32 items, matching the session's
    // write limit of 32. Position 35 is ID 131 and gets 35 × 2 = 70.
    for (std::uint16_t position = 5; position < 36; ++position) {
        items.push_back({position, position * 2u});
    }
    const TQmPacket ack = device.Handle(Write(0, items, 0x00ABCDEF)).packets.at(0);
    EXPECT_EQ(ack.Type(), ptIOWriteACK);
    EXPECT_EQ(ack.Seq(), 0x00ABCDEFu);
    EXPECT_EQ(device.Variable(0, 30)->raw, FloatRaw(9.25f));
    EXPECT_EQ(device.Variable(0, 131)->raw, 70u);
    const std::vector<TWriteRecord> writes = device.TakeWrites();
    ASSERT_EQ(writes.size(), 32u);
    // The log reports the ID the position maps to, not the position itself.
    EXPECT_EQ(writes[0].id, 30) << "reported by the configured ID";
    EXPECT_EQ(writes[0].value, 9.25);
    EXPECT_EQ(writes[31].id, 131);

    // The connect reply carries what the serial and LAN clients copy.
    const TQmPacket connect = device.Handle(Packet(ptIOConnect, 1, 0, 2, 48)).packets.at(0);
    EXPECT_EQ(connect.Type(), ptIOConnectACK);
    EXPECT_EQ(connect.DataU16(4), 256);
    EXPECT_EQ(connect.DataU16(8), 32);
    EXPECT_EQ(connect.DataU16(10), 36);
}

// --- serial frames ------------------------------------------------------------------------------

QByteArray Frame(std::uint32_t seq, int dataLen = 4, bool goodCheck = true) {
    // The frame check is computed while RemoteID is still 0 and then stored there. With goodCheck
    // false, check + 1 is stored, so a reader rejects the frame.
    TQmPacket p = Packet(ptIOEnumVar, 1, 0, seq, dataLen);
    for (int i = 0; i < dataLen; ++i) {
        p.Data()[i] = static_cast<std::uint8_t>(i * 37);
    }
    const std::uint16_t check = FrameCheck(p);
    p.SetRemoteID(goodCheck ? check : static_cast<std::uint16_t>(check + 1));
    return QByteArray(reinterpret_cast<const char*>(p.Buf.data()), p.Length);
}

// Chunks arrive 1 ms apart by default, well within the stale limit. After each chunk, every
// completed frame is drained, so the Seqs come back in arrival order.
std::vector<std::uint32_t> FeedAll(TSerialFrameReader& reader, const std::vector<QByteArray>& chunks,
                                   std::int64_t gapMs = 1) {
    std::vector<std::uint32_t> seqs;
    std::int64_t now = 0;
    for (const QByteArray& chunk : chunks) {
        reader.Feed(reinterpret_cast<const std::uint8_t*>(chunk.constData()),
                    static_cast<std::size_t>(chunk.size()), now += gapMs);
        while (const std::optional<TQmPacket> frame = reader.Next()) {
            seqs.push_back(frame->Seq());
        }
    }
    return seqs;
}

std::vector<QByteArray> Bytewise(const QByteArray& bytes) {
    std::vector<QByteArray> chunks;
    for (char c : bytes) {
        chunks.emplace_back(1, c);
    }
    return chunks;
}

TEST(SerialFrames, ReassembledWhateverTheReadSizes) {
    const QByteArray junk = QByteArray::fromHex("FFFF00000000FFFF0000000000000000AA");
    struct TCase {
        const char* name;
        std::vector<QByteArray> chunks;
        std::vector<std::uint32_t> seqs;
        std::uint64_t garbage;
    };
    // Garbage counts what the reader discards: all of the junk, the 16 + 10 = 26 bytes of the
    // frame with a bad check, and the 16 header bytes that claim 500 data bytes, after which frame
    // 11 is still found.
    const std::vector<TCase> cases = {
        {"whole", {Frame(1)}, {1}, 0},
        {"byte by byte", Bytewise(Frame(2, 48)), {2}, 0},
        {"two in one read", {Frame(3) + Frame(4, 0)}, {3, 4}, 0},
        {"split across reads",
         {Frame(5).left(7), Frame(5).mid(7) + Frame(6, 30).left(20), Frame(6, 30).mid(20)},
         {5, 6},
         0},
        {"garbage first", {junk + Frame(7)}, {7}, static_cast<std::uint64_t>(junk.size())},
        {"bad check, then a good frame", {Frame(8, 10, false), Frame(9)}, {9}, 26},
        {"a header claiming more data, then a frame", {Frame(10, 500).left(16) + Frame(11)}, {11}, 16},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSerialFrameReader reader;
        EXPECT_EQ(FeedAll(reader, c.chunks), c.seqs);
        EXPECT_EQ(reader.GarbageBytes(), c.garbage);
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

TEST(SerialFrames, APartialFrameIsGivenUpAfterSilence) {
    TSerialFrameReader reader;
    auto feed = [&](const QByteArray& bytes, std::int64_t now) {
        reader.Feed(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                    static_cast<std::size_t>(bytes.size()), now);
        const std::optional<TQmPacket> frame = reader.Next();
        return frame ? frame->Seq() : 0u;
    };
    // The gap limit is inclusive: bytes arriving exactly kStaleMs later still complete frame 1. At
    // kStaleMs + 1, the 30 pending bytes of frame 2 are discarded as garbage before frame 3 is
    // read.
    const QByteArray first = Frame(1, 40);
    // Within the silence limit the rest completes the frame; after it the old bytes are dropped.
    EXPECT_EQ(feed(first.left(30), 0), 0u);
    EXPECT_EQ(reader.Pending(), 30u);
    EXPECT_EQ(feed(first.mid(30), TSerialFrameReader::kStaleMs), 1u);
    EXPECT_EQ(feed(Frame(2, 40).left(30), 1000), 0u);
    EXPECT_EQ(feed(Frame(3), 1000 + TSerialFrameReader::kStaleMs + 1), 3u);
    EXPECT_EQ(reader.GarbageBytes(), 30u);
}

// --- direct links -------------------------------------------------------------------------------

std::vector<TQmPacket> SplitReplies(const QByteArray& bytes) {
    // The reader must find neither garbage nor leftovers, so every reply is a whole frame with a
    // valid check.
    TSerialFrameReader reader;  // replies must pass the same check the requests do
    reader.Feed(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size()), 0);
    std::vector<TQmPacket> replies;
    while (std::optional<TQmPacket> frame = reader.Next()) {
        replies.push_back(*frame);
    }
    EXPECT_EQ(reader.GarbageBytes(), 0u);
    EXPECT_EQ(reader.Pending(), 0u);
    return replies;
}

QByteArray SerialRequest(TQmPacket p) {
    // RemoteID is zeroed first so the check is computed the same way Frame computes it.
    p.SetRemoteID(0);
    p.SetRemoteID(FrameCheck(p));
    return QByteArray(reinterpret_cast<const char*>(p.Buf.data()), p.Length);
}

QByteArray Send(TSimDirectLink& link, const QByteArray& bytes, std::int64_t now = 0) {
    return link.OnSerialBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                              static_cast<std::size_t>(bytes.size()), now);
}

TEST(DevSimDirect, SerialRepliesCarryTheFrameCheckAndTheSlaveAddress) {
    TSimDevice device(Device(TSimLink::Serial));
    TSimDirectLink link(device, 1);
    // Both requests go in one serial read, and the output holds both replies back to back.
    const QByteArray out = Send(link, SerialRequest(Packet(ptIOConnect, 7, 0, 0x10001001, 48)) +
                                          SerialRequest(ReadEx({{0, 4}}, 0x1002)));
    const std::vector<TQmPacket> replies = SplitReplies(out);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].Type(), ptIOConnectACK);
    EXPECT_EQ(replies[0].SessionID(), 7u);
    EXPECT_EQ(replies[0].Seq(), 0x10001001u);
    EXPECT_EQ(replies[0].RemoteID(), FrameCheck(replies[0]));
    EXPECT_EQ(replies[1].Type(), ptIOReadExACK);
    EXPECT_EQ(Decode(replies[1], {1, 3, 8, 2}).values[2].Value, -4.5);

    TQmPacket bad = Packet(ptIOConnect, 7, 0, 1, 48);
    // With one bit of the check flipped, the request gets no reply and is not counted among the
    // requests.
    bad.SetRemoteID(FrameCheck(bad) ^ 0x0100u);
    EXPECT_TRUE(
        Send(link, QByteArray(reinterpret_cast<const char*>(bad.Buf.data()), bad.Length), 1000).isEmpty());
    EXPECT_EQ(link.Stats().requests, 2u) << "a request with a wrong check is not taken";
}

TEST(DevSimDirect, LinkFaultsHoldBackOrGarbleReplies) {
    TSimDevice device(Device(TSimLink::Serial));
    TSimDirectLink link(device, 1);
    const QByteArray connect = SerialRequest(Packet(ptIOConnect, 7, 0, 1, 48));
    auto exchange = [&](std::int64_t now) {
        const QByteArray out = Send(link, connect, now);
        TSerialFrameReader reader;
        reader.Feed(reinterpret_cast<const std::uint8_t*>(out.constData()),
                    static_cast<std::size_t>(out.size()), 0);
        return std::pair{out.size(), reader.Next().has_value()};  // bytes sent, passes the check
    };
    // The replies counted are exchanges 0, 1 and 4. Exchanges 2 and 3 are held back by the drop
    // count and exchange 6 by loss 1.0. The silent exchange 5 is counted as a request only. The 48
    // bytes are a full connect ACK.
    link.Faults().badCheck = 1;
    EXPECT_EQ(exchange(0), (std::pair{qsizetype{48}, false}));
    EXPECT_EQ(exchange(1), (std::pair{qsizetype{48}, true}));
    link.Faults().drop = 2;
    EXPECT_EQ(exchange(2).first, 0);
    EXPECT_EQ(exchange(3).first, 0);
    EXPECT_EQ(exchange(4).first, 48);
    device.SetSilent(true);
    EXPECT_EQ(exchange(5).first, 0);
    device.SetSilent(false);
    link.Faults().loss = 1.0;
    EXPECT_EQ(exchange(6).first, 0);
    EXPECT_EQ(link.Stats().requests, 7u);
    EXPECT_EQ(link.Stats().replies, 3u);
    EXPECT_EQ(link.Stats().dropped, 3u) << "a silent device makes no reply to hold back";
}

TEST(DevSimDirect, ASilentDeviceTakesNoWrite) {
    TSimDevice device(Device(TSimLink::Lan));
    TSimDirectLink link(device, 1);
    const std::uint32_t before = device.Variable(0, 30)->raw;
    device.SetSilent(true);
    // A silent device neither applies nor logs the write. After it speaks again, the same write
    // with a new Seq sets ID 30, which is at position 2.
    EXPECT_TRUE(link.OnDatagram(Write(0, {{2, FloatRaw(9.25f)}}, 5)).empty());
    EXPECT_EQ(device.Variable(0, 30)->raw, before);
    EXPECT_TRUE(device.TakeWrites().empty());
    device.SetSilent(false);
    ASSERT_EQ(link.OnDatagram(Write(0, {{2, FloatRaw(9.25f)}}, 6)).size(), 1u);
    EXPECT_EQ(device.Variable(0, 30)->raw, FloatRaw(9.25f));
}

TEST(DevSimDirect, LanLinkAnswersDatagramsAndDropsOversizedOnes) {
    TSimDevice device(Device(TSimLink::Lan));
    TSimDirectLink link(device, 1);
    const std::vector<TQmPacket> replies = link.OnDatagram(ReadEx({{0, 4}}, 0xBEEF));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Seq(), 0xBEEFu);
    // On the LAN link, a reply's RemoteID stays 0 instead of carrying a frame check.
    EXPECT_EQ(replies[0].RemoteID(), 0u);
    TQmPacket oversized = Packet(ptIORead, 0, 0, 1, 4);
    // Both the oversized datagram and the read whose count of 5 exceeds its 2 data bytes are
    // counted as malformed, not as requests.
    oversized.Length = TQmPacket::kMaxReceived + 1;
    EXPECT_TRUE(link.OnDatagram(oversized).empty());
    TQmPacket shortRead = Packet(ptIORead, 0, 0, 1, 2);
    shortRead.SetDataU16(0, 5);
    EXPECT_TRUE(link.OnDatagram(shortRead).empty());
    EXPECT_EQ(link.Stats().malformed, 2u);
    EXPECT_EQ(link.Stats().requests, 1u);
}

// --- values that change -------------------------------------------------------------------------

TEST(DevSimChanges, RampsWrapAndTogglesFlip) {
    TSimDeviceConfig config = Device(TSimLink::Lan);
    std::vector<TSimVarConfig>& vars = config.ioClients[0].variables;
    // The fields are kind, step, period in ms, minimum and maximum. ID 10 toggles every 100 ms.
    vars[0].change = TSimChange{TSimChange::Kind::Toggle, 0, 100, 0, 0};
    vars[1].valid = true;
    vars[1].change = TSimChange{TSimChange::Kind::Ramp, 2, 100, 0, 10};     // 7 -> 9 -> 0 (past 10) -> 2
    vars[2].change = TSimChange{TSimChange::Kind::Ramp, -0.5, 100, -5, 5};  // -4.5 -> -5 -> 5 (below -5)
    TSimDevice device(config);
    ASSERT_TRUE(device.HasChanges());
    // Converts the stored raw value to a number according to the variable's type.
    auto value = [&](std::uint16_t id) {
        const TSimVarConfig* v = device.Variable(3, id);
        return RawToNumber(v->type, v->raw);
    };
    EXPECT_FALSE(device.ApplyChanges(1000)) << "the first call only fixes the start";
    EXPECT_FALSE(device.ApplyChanges(1099));
    EXPECT_TRUE(device.ApplyChanges(1100));
    EXPECT_EQ(value(10), 0);
    EXPECT_EQ(value(20), 9);
    EXPECT_EQ(value(30), -5);
    // Steps stay anchored to the 1000 ms start, so 1250 applies the step due at 1200 and 1300
    // applies the next one.
    device.ApplyChanges(1250);  // one more period is due, not one and a half
    EXPECT_EQ(value(10), 1);
    EXPECT_EQ(value(20), 0);
    EXPECT_EQ(value(30), 5);

    // An invalid value stays put; a value that is set moves on from there.
    QString error;
    ASSERT_TRUE(device.Invalidate(3, 20, error));
    ASSERT_TRUE(device.SetValue(3, 30, 1.0, error));
    // ID 20 keeps its last value while invalid. ID 30 steps from the set value, 1.0 - 0.5 = 0.5.
    device.ApplyChanges(1300);
    EXPECT_FALSE(device.Variable(3, 20)->valid);
    EXPECT_EQ(value(20), 0);
    EXPECT_EQ(value(30), 0.5);
    EXPECT_FALSE(TSimDevice(Device(TSimLink::Lan)).HasChanges());
}

}  // namespace
