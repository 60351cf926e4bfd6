/*
 * Tests that drive a simulated device by passing request packets to Handle, then check the reply
 * packets, the write log from TakeWrites and the stored variables. HundredVariables builds the
 * shared configuration. ParseEntries turns an enumeration reply into TEntry records so IDs, types,
 * flags and names can be compared. The tests cover the connect reply and its checksum, paged
 * enumeration, reads that mix present and missing values, write modes and refusals, malformed
 * requests, and remote ID zero. Each test builds its own device, so no write log or changed value
 * carries over between tests.
 */
#include "tools/vek-devsim/DevSimDevice.h"
#include "unit/devsim/DevSimTestPackets.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>

namespace {

using namespace devsim;
using namespace devsimtest;

// IO client 5 with IDs 1..100 (type cycling 1, 2, 3) and a name-only IO client 6.
TSimDeviceConfig HundredVariables() {
    TSimDeviceConfig config;
    config.serial = QStringLiteral("10000000008");
    // The four session values come back in the connect ACK at data offsets 0, 4, 6 and 8, in this
    // order. The third caps the IDs in one read, since 51 are refused. The fourth caps the items
    // in one write, since 21 are refused.
    config.session = {3, 1024, 50, 20};
    TSimIOClientConfig io;
    io.id = 5;
    io.name = QStringLiteral("Main");
    // The unsigned counter stops once it reaches 0 after ID 1, so IDs 100 down to 1 are each added
    // once.
    for (std::uint16_t id = 100; id >= 1; --id) {  // out of order on purpose: the device sorts by ID
        // Type cycles as id % 3 + 1, so ID 1 gets 2 (int, raw 10), ID 2 gets 3 (float, raw 2.5)
        // and ID 3 gets 1 (bool, raw 3 % 2 = 1). These are the values the read test expects.
        const auto type = static_cast<std::uint8_t>(id % 3 + 1);
        const std::uint32_t raw =
            type == kTypeFloat ? FloatRaw(id + 0.5f) : (type == kTypeBool ? id % 2 : id * 10u);
        // IDs 10, 20, …, 100 are read-only, so a write to ID 10 is refused with code 12.
        const std::uint8_t flags = id % 10 == 0 ? kFlagReadOnly : kFlagRW;
        io.variables.push_back(
            Var(id, id % 4 == 0 ? QStringLiteral("变量%1").arg(id) : QStringLiteral("Var%1").arg(id), type,
                raw, flags));
    }
    config.ioClients.push_back(io);
    // Client 6 has no variables, so its connect reply reports a count and an ID range of zero.
    TSimIOClientConfig nameOnly;
    nameOnly.id = 6;
    nameOnly.name = QStringLiteral("Other");
    config.ioClients.push_back(nameOnly);
    return config;
}

// One enumeration entry, with its fields in wire order; the tests parse netType but do not compare
// it.
struct TEntry {
    std::uint16_t id;
    std::uint8_t type, flags, netType;
    QString name;
};

// Data starts with a u16 position at 0 and a u16 entry count at 2, and entries follow from offset
// 4. Each entry holds a u16 ID, type, flags and netType bytes, an unread byte at 5, a u16 unit
// count at 6, then that many 16-bit name units. For example, 5 units make an entry of 8 + 10 = 18
// bytes.
std::vector<TEntry> ParseEntries(const TQmPacket& reply) {
    std::vector<TEntry> entries;
    int offset = 4;
    for (int i = 0; i < reply.DataU16(2); ++i) {
        const std::uint16_t units = reply.DataU16(offset + 6);
        entries.push_back({reply.DataU16(offset), reply.Data()[offset + 2], reply.Data()[offset + 3],
                           reply.Data()[offset + 4], TextAt(reply, offset + 8, units)});
        // The last 16-bit unit of each name must be zero.
        EXPECT_EQ(reply.DataU16(offset + 8 + 2 * (units - 1)), 0) << "name not zero-terminated";
        offset += 8 + 2 * units;
    }
    // The entries must end exactly at DataLen, with no trailing bytes and no overrun.
    EXPECT_EQ(offset, reply.DataLen());
    return entries;
}

TEST(DevSimDevice, ConnectReportsSessionParametersRangeAndChecksum) {
    TSimDevice device(HundredVariables());
    // The reply echoes the request's session 77, remote 5 and Seq. A 48-byte Length with 32 data
    // bytes leaves a 16-byte header.
    const TDeviceReplies replies = device.Handle(Packet(ptIOConnect, 77, 5, 0x10001005, 48));
    ASSERT_EQ(replies.packets.size(), 1u);
    const TQmPacket& r = replies.packets[0];
    EXPECT_EQ(r.Type(), ptIOConnectACK);
    EXPECT_EQ(r.DataLen(), 32);
    EXPECT_EQ(r.Length, 48);
    EXPECT_EQ(r.SessionID(), 77u);
    EXPECT_EQ(r.RemoteID(), 5u);
    EXPECT_EQ(r.Seq(), 0x10001005u);
    EXPECT_EQ(r.DataU16(0), 3);
    EXPECT_EQ(r.DataU16(4), 1024);
    EXPECT_EQ(r.DataU16(6), 50);
    EXPECT_EQ(r.DataU16(8), 20);
    // Offsets 10, 12 and 14 hold the variable count (100), the lowest ID (1) and the highest ID
    // (100). The 16 bytes from offset 16 hold the checksum.
    EXPECT_EQ(r.DataU16(10), 100);
    EXPECT_EQ(r.DataU16(12), 1);
    EXPECT_EQ(r.DataU16(14), 100);
    // The expected checksum is an MD5 over each variable's enumeration-entry bytes, in the order
    // the device stores them.
    QCryptographicHash md5(QCryptographicHash::Md5);
    for (const TSimVarConfig& v : device.IOClient(5)->variables) {
        md5.addData(EnumEntryBytes(DictionaryEntry(v)));
    }
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(r.Data() + 16), 16), md5.result());
}

TEST(DevSimDevice, ChecksumOverrideAndDictionaryChange) {
    TSimDeviceConfig config = HundredVariables();
    // A configured checksum is what Checksum returns until ChangeDictionary runs. After that, each
    // call yields a value that differs from the one before.
    config.checksum = std::array<std::uint8_t, 16>{};
    TSimDevice device(config);
    const TSimIOClientConfig& io = *device.IOClient(5);
    EXPECT_EQ(device.Checksum(io), (std::array<std::uint8_t, 16>{}));
    device.ChangeDictionary();
    const auto first = device.Checksum(io);
    EXPECT_NE(first, (std::array<std::uint8_t, 16>{}));
    device.ChangeDictionary();
    EXPECT_NE(device.Checksum(io), first);
    // The reported checksum is the one of the IO client asked for; a name-only client has none.
    const TDeviceReplies other = device.Handle(Packet(ptIOConnect, 0, 6, 1, 48));
    EXPECT_EQ(other.packets.at(0).DataU16(10), 0);
    EXPECT_EQ(other.packets.at(0).DataU16(12), 0);
    EXPECT_EQ(other.packets.at(0).DataU16(14), 0);
}

TEST(DevSimDevice, EnumVarPagesGivePositionsAndEntries) {
    TSimDevice device(HundredVariables());
    struct TCase {
        // Each case gives the requested first ID and count, then the expected position, entry
        // count and first returned ID. Entries cover IDs in [first, first + count). The position
        // counts the variables below first, so first = 0 and count = 1 returns none, and 101
        // returns position 100 with none.
        std::uint16_t first, count, position, n, firstId;
    };
    for (const TCase& c : {TCase{1, 9, 0, 9, 1}, TCase{10, 9, 9, 9, 10}, TCase{100, 9, 99, 1, 100},
                           TCase{0, 1, 0, 0, 0}, TCase{101, 9, 100, 0, 0}}) {
        SCOPED_TRACE(c.first);
        const TDeviceReplies replies = device.Handle(EnumVar(5, c.first, c.count, 1234));
        ASSERT_EQ(replies.packets.size(), 1u);
        const TQmPacket& r = replies.packets[0];
        EXPECT_EQ(r.Type(), ptIOEnumVarACK);
        EXPECT_EQ(r.Seq(), 1234u);
        EXPECT_EQ(r.DataU16(0), c.position);
        const std::vector<TEntry> entries = ParseEntries(r);
        ASSERT_EQ(entries.size(), c.n);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::uint16_t id = static_cast<std::uint16_t>(c.firstId + i);
            EXPECT_EQ(entries[i].id, id);
            EXPECT_EQ(entries[i].type, id % 3 + 1);
            EXPECT_EQ(entries[i].flags, id % 10 == 0 ? kFlagReadOnly : kFlagRW);
            EXPECT_EQ(entries[i].name,
                      id % 4 == 0 ? QStringLiteral("变量%1").arg(id) : QStringLiteral("Var%1").arg(id));
        }
    }
}

TEST(DevSimDevice, EnumVarReplyStaysWithinThePacketSize) {
    TSimDeviceConfig config;
    config.serial = QStringLiteral("10000000008");
    config.session.packetSize = 256;
    TSimIOClientConfig io;
    io.id = 1;
    io.name = QStringLiteral("Long");
    for (std::uint16_t id = 1; id <= 9; ++id) {
        io.variables.push_back(Var(id, QString(40, QLatin1Char('a' + id)), kTypeInt, 0));
    }
    config.ioClients.push_back(io);
    TSimDevice device(config);
    // All nine entries are asked for, but the reply is cut to what the 256-byte packet size holds.
    const TQmPacket r = device.Handle(EnumVar(1, 1, 9)).packets.at(0);
    EXPECT_LE(r.Length, 256);
    EXPECT_EQ(r.DataU16(2), 2);  // 16 + 4 + 2 x 90 fits, a third entry would not
    EXPECT_EQ(ParseEntries(r).size(), 2u);
}

TEST(DevSimDevice, ReadDeliversValuesAndListsIdsWithoutValue) {
    TSimDevice device(HundredVariables());
    QString error;
    ASSERT_TRUE(device.Invalidate(5, 4, error));
    // ID 4 has no value and ID 999 does not exist, so both end up in the list of IDs without a
    // value.
    const TQmPacket r = device.Handle(Read(5, {3, 4, 999, 2, 1}, 55)).packets.at(0);
    EXPECT_EQ(r.Type(), ptIOReadACK);
    EXPECT_EQ(r.Seq(), 55u);
    ASSERT_EQ(r.DataU16(0), 3);  // g
    ASSERT_EQ(r.DataU16(2), 2);  // b
    // Data holds good and bad counts, the bad IDs (4, 999), the good IDs in request order (3, 2,
    // 1), then a 4-byte value for each good ID. That gives 4 + 2×2 + 6×3 = 26 bytes.
    EXPECT_EQ(r.DataLen(), 4 + 2 * 2 + 6 * 3);
    EXPECT_EQ(r.DataU16(4), 4);
    EXPECT_EQ(r.DataU16(6), 999);
    EXPECT_EQ(r.DataU16(8), 3);
    EXPECT_EQ(r.DataU16(10), 2);
    EXPECT_EQ(r.DataU16(12), 1);
    EXPECT_EQ(r.DataU32(14), 1u);                       // ID 3: bool
    EXPECT_EQ(r.DataU32(18), FloatRaw(2.5f));           // ID 2: IEEE single
    EXPECT_EQ(r.DataU32(22), 10u);                      // ID 1: int32
    // SetValue checks the value against the variable's type. A fraction is refused for an int32,
    // while -1234 is stored in two's complement.
    EXPECT_FALSE(device.SetValue(5, 4, 17.25, error));  // ID 4 is an int32
    ASSERT_TRUE(device.SetValue(5, 4, -1234, error));
    const TQmPacket again = device.Handle(Read(5, {4})).packets.at(0);
    EXPECT_EQ(again.DataU16(0), 1);
    EXPECT_EQ(again.DataU32(6), static_cast<std::uint32_t>(-1234));
}

TEST(DevSimDevice, TooManyReadIdsAreRefused) {
    TSimDevice device(HundredVariables());
    // The data holds 51 zero IDs and is long enough, so the request is not malformed. It is
    // refused with code 16 because 51 exceeds the session's read limit of 50.
    TQmPacket request = Packet(ptIORead, 0, 5, 3, 2 + 2 * 51);
    request.SetDataU16(0, 51);
    const TQmPacket r = device.Handle(request).packets.at(0);
    EXPECT_EQ(r.Type(), ptDevNakEx);
    EXPECT_EQ(r.DataU16(0), 16);
}

TEST(DevSimDevice, WriteModes) {
    struct TCase {
        TWriteMode mode;
        std::vector<std::uint16_t> firstReplies;
        bool appliedAfterFirst;
        std::vector<std::uint16_t> secondReplies;  // the same write (same Seq) again
    };
    // Ack applies the write and acknowledges each send. Delay first answers ptDevDelay without
    // applying, then the resend with the same Seq is applied and acked. Nak never applies.
    // Overflow sends a 48-byte overflow packet before the ACK and applies the write.
    const std::vector<TCase> cases = {
        {TWriteMode::Ack, {ptIOWriteACK}, true, {ptIOWriteACK}},
        {TWriteMode::Delay, {ptDevDelay}, false, {ptIOWriteACK}},
        {TWriteMode::Nak, {ptDevNAK}, false, {ptDevNAK}},
        {TWriteMode::Overflow, {ptIOWriteOverflow, ptIOWriteACK}, true, {ptIOWriteOverflow, ptIOWriteACK}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(WriteModeText(c.mode).toStdString());
        TSimDevice device(HundredVariables());
        device.SetWriteMode(c.mode);
        const TQmPacket write =
            Write(5, {{1, static_cast<std::uint32_t>(-5)}, {2, FloatRaw(9.75f)}}, 0x1000AAAA);
        auto types = [](const TDeviceReplies& replies) {
            std::vector<std::uint16_t> t;
            for (const TQmPacket& p : replies.packets) {
                EXPECT_EQ(p.Seq(), 0x1000AAAAu);
                EXPECT_EQ(p.RemoteID(), 5u);
                if (p.Type() == ptIOWriteOverflow) {
                    EXPECT_EQ(p.DataLen(), 48);
                }
                t.push_back(p.Type());
            }
            return t;
        };
        EXPECT_EQ(types(device.Handle(write)), c.firstReplies);
        EXPECT_EQ(device.Variable(5, 1)->raw == static_cast<std::uint32_t>(-5), c.appliedAfterFirst);
        EXPECT_EQ(types(device.Handle(write)), c.secondReplies);
        const bool appliedAtLast = c.mode != TWriteMode::Nak;
        EXPECT_EQ(device.Variable(5, 1)->raw == static_cast<std::uint32_t>(-5), appliedAtLast);
        EXPECT_EQ(device.Variable(5, 2)->raw == FloatRaw(9.75f), appliedAtLast);
        // Two items times two sends gives four records. For Delay the second send is logged as
        // "ack".
        const std::vector<TWriteRecord> writes = device.TakeWrites();
        ASSERT_EQ(writes.size(), 4u);
        EXPECT_EQ(writes[0].serial, QStringLiteral("10000000008"));
        EXPECT_EQ(writes[0].io, 5u);
        EXPECT_EQ(writes[0].id, 1);
        EXPECT_EQ(writes[0].value, -5.0);
        EXPECT_EQ(writes[1].id, 2);
        EXPECT_EQ(writes[1].value, 9.75);
        EXPECT_EQ(writes[0].seq, 0x1000AAAAu);
        EXPECT_EQ(writes[0].result, WriteModeText(c.mode));
        EXPECT_EQ(writes[2].result,
                  c.mode == TWriteMode::Delay ? QStringLiteral("ack") : WriteModeText(c.mode));
        EXPECT_TRUE(device.TakeWrites().empty());
    }
}

TEST(DevSimDevice, WritesTheDeviceCannotTakeAreRefused) {
    struct TCase {
        const char* what;
        std::vector<TWriteItem> items;
        std::uint16_t code;
    };
    // Read-only and unknown IDs get code 12, a bool value of 2 gets code 13, and an empty write or
    // 21 items (over the limit of 20) gets code 16.
    const std::vector<TCase> cases = {
        {"read-only", {{10, 1}}, 12},
        {"unknown ID", {{1, 1}, {500, 1}}, 12},
        {"bool out of range", {{3, 2}}, 13},
        {"no values", {}, 16},
        {"more than the device takes", std::vector<TWriteItem>(21, TWriteItem{3, 1}), 16},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TSimDevice device(HundredVariables());
        const std::uint32_t before = device.Variable(5, 1)->raw;
        const TDeviceReplies replies = device.Handle(Write(5, c.items));
        ASSERT_EQ(replies.packets.size(), 1u);
        EXPECT_EQ(replies.packets[0].Type(), ptDevNakEx);
        EXPECT_EQ(replies.packets[0].DataU16(0), c.code);
        // A write is all or nothing: valid ID 1 stays unchanged when another item is refused, yet
        // every item is still logged as refused.
        EXPECT_EQ(device.Variable(5, 1)->raw, before);
        const std::vector<TWriteRecord> writes = device.TakeWrites();
        ASSERT_EQ(writes.size(), c.items.size());
        for (const TWriteRecord& w : writes) {
            EXPECT_EQ(w.result, QStringLiteral("refused"));
        }
    }
}

TEST(DevSimDevice, MalformedRequestsAreDroppedAndOthersRefused) {
    TSimDevice device(HundredVariables());
    struct TCase {
        const char* what;
        TQmPacket request;
    };
    // The bad requests are a Length shorter than the 16-byte header, a Length one byte short of
    // header plus DataLen, an EnumVar with only 3 data bytes, a read count of 4 with 3 IDs, and a
    // write DataLen too short for its item.
    TQmPacket shortHeader = Packet(ptIOConnect, 0, 5, 1, 0);
    shortHeader.Length = 12;
    TQmPacket dataBeyondDatagram = Read(5, {1, 2});
    dataBeyondDatagram.Length -= 1;
    TQmPacket readTooShort = Read(5, {1, 2, 3});
    readTooShort.SetDataU16(0, 4);
    TQmPacket writeTooShort = Write(5, {{1, 1}});
    writeTooShort.SetDataLen(7);
    SetTotalLength(writeTooShort);
    for (const TCase& c :
         {TCase{"header cut", shortHeader}, TCase{"DataLen beyond datagram", dataBeyondDatagram},
          TCase{"enum without data", Packet(ptIOEnumVar, 0, 5, 1, 3)},
          TCase{"read count beyond data", readTooShort}, TCase{"write values beyond data", writeTooShort}}) {
        SCOPED_TRACE(c.what);
        const TDeviceReplies replies = device.Handle(c.request);
        EXPECT_TRUE(replies.malformed);
        EXPECT_TRUE(replies.packets.empty());
    }
    // An unknown type (0x0012) or an unknown remote ID (99) is well formed, so it gets a bare
    // ptDevNAK with no data instead of being dropped.
    for (const TQmPacket& request : {Packet(0x0012, 0, 5, 1, 0), Packet(ptIOConnect, 0, 99, 1, 48)}) {
        const TDeviceReplies replies = device.Handle(request);
        EXPECT_FALSE(replies.malformed);
        ASSERT_EQ(replies.packets.size(), 1u);
        EXPECT_EQ(replies.packets[0].Type(), ptDevNAK);
        EXPECT_EQ(replies.packets[0].DataLen(), 0);
    }
    EXPECT_TRUE(device.TakeWrites().empty());
}

TEST(DevSimDevice, RemoteIdZeroMeansTheFirstIOClient) {
    TSimDevice device(HundredVariables());
    // Remote 0 resolves to client 5, the first configured, so the count of 100 comes back.
    const TQmPacket r = device.Handle(Packet(ptIOConnect, 0, 0, 1, 48)).packets.at(0);
    EXPECT_EQ(r.Type(), ptIOConnectACK);
    EXPECT_EQ(r.DataU16(10), 100);
}

}  // namespace
