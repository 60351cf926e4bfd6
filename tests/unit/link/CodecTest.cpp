// The messages of the device link: each encoder's output parses back to what went in, and every
// parser refuses data cut short of its layout.

#include "link/QmMultiHostDef_Codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// A packet of `type` whose data `put` writes, as received.
TQmPacket Encoded(std::uint16_t type, const std::function<void(TQmPacket&)>& put) {
    // Length is set from DataLen after put has run, so the header agrees with the data, as in a
    // packet that arrived whole.
    TQmPacket p;
    p.SetType(type);
    put(p);
    p.Length = TQmPacket::kHeaderSize + p.DataLen();
    return p;
}

// The same packet with `cut` bytes fewer of data.
TQmPacket Cut(TQmPacket p, int cut) {
    // DataLen and Length shrink together, so the packet stays self-consistent and only the layout
    // is short. A cut larger than DataLen would wrap the 16-bit length.
    p.SetDataLen(static_cast<std::uint16_t>(p.DataLen() - cut));
    p.Length -= cut;
    return p;
}

}  // namespace

// U16 reads little-endian, so bytes 1 and 2 give 0x0201. The second U16 needs byte 3, which lies
// beyond DataLen 3, so it yields 0 and fails the reader. Every later read then yields 0, even one
// that would fit.
TEST(Codec, ReaderStaysFailedOnceAReadOverruns) {
    TQmPacket p;
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    std::memcpy(p.Data(), data, sizeof data);
    p.SetDataLen(3);  // two bytes beyond DataLen are left over in the buffer
    p.Length = TQmPacket::kHeaderSize + 5;
    TPacketReader r(p);
    EXPECT_EQ(r.U16(), 0x0201);
    EXPECT_EQ(r.U16(), 0);  // needs bytes 2 and 3; only 2 is data
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.U8(), 0);  // byte 2 exists, but the reader stays failed
    EXPECT_EQ(r.Remaining(), 0);

    // Here DataLen still claims 3 bytes, but Length says only 2 arrived. Skipping 3 must fail, so
    // the reader is bounded by the received length as well as by DataLen.
    p.Length = TQmPacket::kHeaderSize + 2;  // a DataLen that claims more than arrived
    TPacketReader shortRead(p);
    shortRead.Skip(3);
    EXPECT_FALSE(shortRead.Ok());
}

// The ids 3 and 4 sit together before their 32-bit raw values, and every field is little-endian.
// For example, 0x3FC00000 appears as bytes 00 00 C0 3F.
TEST(Codec, ReadReplyOnTheWire) {
    const TQmPacket p = Encoded(ptIOReadACK, [](TQmPacket& q) {
        PutIOReadAck(q, TIOReadAck{{9}, {{3, 1}, {4, 0x3FC00000u}}});
    });
    const std::uint8_t wire[] = {2, 0, 1, 0, 9, 0, 3, 0, 4, 0, 1, 0, 0, 0, 0x00, 0x00, 0xC0, 0x3F};
    ASSERT_EQ(p.DataLen(), sizeof wire);
    EXPECT_EQ(std::memcmp(p.Data(), wire, sizeof wire), 0);
}

// For each message, the encoded packet must parse back equal. It must also be at least `minimal`
// bytes long and fail to parse at every shorter length.
TEST(Codec, EveryMessageRoundTripsAndRefusesShortData) {
    TIOConnectAck connectAck;
    connectAck.Params = {8, 1, 1024, 64, 32, 3, 1, 3};
    connectAck.Checksum[0] = 0xAB;
    connectAck.Checksum[15] = 0x01;
    const TIOEnumVarAck enumAck{
        2, {{7, 3, 0x81, 8, QStringLiteral("水温")}, {9, 1, 0x02, 1, QStringLiteral("Pump")}}};
    const TIOClientPage page{16, 18, {{101, QStringLiteral("io16")}, {102, QStringLiteral("io17")}}};
    const TLoginAccepted redirect{2, 700, 10, QStringLiteral("127.0.0.1:7251")};
    const TLoginReq login{QStringLiteral("12345678903"), QStringLiteral("$OPC_42"), kLoginMagic,
                          kManageLoginFlags};
    TLoginChallenge challenge{};
    challenge[31] = 0x5A;
    const std::vector<TIOValue> writes{{1, 5}, {2, 0xFFFFFFFFu}};

    const struct {
        const char* name;
        std::uint16_t type;
        std::function<void(TQmPacket&)> put;
        std::function<bool(const TQmPacket&)> parsesBack;  // parses and equals what was put
        int minimal;                                       // bytes of data a parse needs
    } cases[] = {
        {"IOConnect", ptIOConnect,
         [](TQmPacket& p) {
             PutIOConnect(p, {2, QStringLiteral("COMOPC")});
         },
         [](const TQmPacket& p) {
             const auto m = ParseIOConnect(p);
             return m && m->ClientPri == 2 && m->ClientName == "COMOPC";
         },
         48},
        {"IOConnectACK", ptIOConnectACK, [&](TQmPacket& p) { PutIOConnectAck(p, connectAck); },
         [&](const TQmPacket& p) {
             const auto m = ParseIOConnectAck(p);
             return m && m->Params.MaxReplyBytes == 1024 && m->Params.LastID == 3 &&
                    m->Params.Reserved == 1 && m->Checksum == connectAck.Checksum &&
                    ChecksumText(m->Checksum).startsWith("AB00");
         },
         32},
        {"IOEnumVar", ptIOEnumVar,
         [](TQmPacket& p) {
             PutIOEnumVar(p, {18, 9});
         },
         [](const TQmPacket& p) {
             const auto m = ParseIOEnumVar(p);
             return m && m->FirstID == 18 && m->Count == 9;
         },
         4},
        {"IOEnumVarACK", ptIOEnumVarACK, [&](TQmPacket& p) { EXPECT_EQ(PutIOEnumVarAck(p, enumAck), 2); },
         [&](const TQmPacket& p) {
             const auto m = ParseIOEnumVarAck(p);
             return m && m->Position == 2 && m->Entries.size() == 2 && m->Entries[0].Name == "水温" &&
                    m->Entries[0].Flags == 0x81 && m->Entries[1].NetType == 1 && m->Entries[1].ID == 9;
         },
         4 + 8 + 2 * 3 + 8 + 2 * 5},
        {"IORead", ptIORead,
         [](TQmPacket& p) {
             PutIORead(p, {4, 5, 6});
         },
         [](const TQmPacket& p) {
             return ParseIORead(p) == std::vector<std::uint16_t>{4, 5, 6};
         },
         8},
        {"IOWrite", ptIOWrite, [&](TQmPacket& p) { PutIOWrite(p, writes); },
         [&](const TQmPacket& p) {
             const auto m = ParseIOWrite(p);
             return m && m->size() == 2 && (*m)[1].ID == 2 && (*m)[1].Raw == 0xFFFFFFFFu;
         },
         14},
        {"DevNakEx", ptDevNakEx, [](TQmPacket& p) { PutRefusal(p, 16); },
         [](const TQmPacket& p) { return ParseRefusal(p) == 16; }, 2},
        {"LoginReq", ptLoginReq, [&](TQmPacket& p) { PutLoginReq(p, login); },
         [&](const TQmPacket& p) {
             const auto m = ParseLoginReq(p);
             return p.DataLen() == 128 && m && m->Serial == login.Serial &&
                    m->ClientName == login.ClientName && m->Magic == kLoginMagic &&
                    m->Flags == kManageLoginFlags;
         },
         100},
        {"LoginChallenge", ptLoginChallenge,
         [&](TQmPacket& p) {
             PutLoginReq(p, login);
             PutLoginChallenge(p, challenge);
         },
         [&](const TQmPacket& p) {
             return ParseLoginChallenge(p) == challenge && ParseLoginReq(p)->Serial == login.Serial;
         },
         128},
        {"LoginRedirect", ptLoginRedirect, [&](TQmPacket& p) { PutLoginAccepted(p, redirect, true); },
         [&](const TQmPacket& p) {
             const auto m = ParseLoginAccepted(p);
             return m && m->ClientPri == 2 && m->DelayFloorMs == 700 && m->RefreshIn100Ms == 10 &&
                    m->Redirect == redirect.Redirect;
         },
         17 + 14 + 1},
        {"QueryIOClientACK", ptQueryIOClientACK, [&](TQmPacket& p) { PutIOClientPage(p, page); },
         [&](const TQmPacket& p) {
             const auto m = ParseIOClientPage(p);
             return m && m->Start == 16 && m->Total == 18 && m->Entries.size() == 2 &&
                    m->Entries[1].ID == 102 && m->Entries[1].Name == "io17";
         },
         8 + 2 * 36},
        {"ManageCmd", 0x800E, [](TQmPacket& p) { PutManageCmd(p, QStringLiteral("SetPass 1"), 0x6B); },
         [](const TQmPacket& p) { return ParseManageCmd(p, 0x6B) == QStringLiteral("SetPass 1"); }, 0},
    };
    for (const auto& c : cases) {
        const TQmPacket p = Encoded(c.type, c.put);
        EXPECT_TRUE(c.parsesBack(p)) << c.name;
        EXPECT_GE(p.DataLen(), c.minimal) << c.name;
        // The shortened data length equals minimal - cut, so it runs from minimal - 1 down to 0.
        // With IORead's 8, the tried lengths are 7 down to 0.
        for (int cut = 1; c.minimal > 0 && cut <= c.minimal; ++cut) {
            const TQmPacket shorter = Cut(p, p.DataLen() - c.minimal + cut);
            EXPECT_FALSE(c.parsesBack(shorter)) << c.name << " with " << shorter.DataLen() << " bytes";
        }
    }
}

// Each case builds data that is long enough but inconsistent in itself, and the parser must refuse
// it.
TEST(Codec, LayoutsTheirParsersRefuse) {
    const struct {
        const char* name;
        std::uint16_t type;
        std::function<void(TQmPacket&)> put;
        std::function<bool(const TQmPacket&)> parses;
    } cases[] = {
        {"redirect without its terminator", ptLoginRedirect,
         [](TQmPacket& p) {
             PutLoginAccepted(p, {1, 500, 0, QStringLiteral("host:1")}, true);
             // Dropping the last byte removes the terminator of the redirect text.
             p.SetDataLen(static_cast<std::uint16_t>(p.DataLen() - 1));
         },
         [](const TQmPacket& p) { return ParseLoginAccepted(p).has_value(); }},
        {"IO client page past its total", ptQueryIOClientACK,
         [](TQmPacket& p) {
             // The page starts at 10 and holds two entries, but the total is only 11.
             PutIOClientPage(p, {10, 11, {{1, "a"}, {2, "b"}}});
         },
         [](const TQmPacket& p) { return ParseIOClientPage(p).has_value(); }},
        {"read reply counting more values than it holds", ptIOReadACK,
         [](TQmPacket& p) { TPacketWriter(p).U16(3).U16(0).U16(1).U32(7); },
         [](const TQmPacket& p) { return ParseIOReadAck(p).has_value(); }},
        {"dictionary entry whose name runs past the data", ptIOEnumVarACK,
         [](TQmPacket& p) { TPacketWriter(p).U16(0).U16(1).U16(1).U8(3).U8(1).U8(8).U8(0).U16(40).U16('x'); },
         [](const TQmPacket& p) { return ParseIOEnumVarAck(p).has_value(); }},
        {"manage command of an odd length", 0x800E, [](TQmPacket& p) { TPacketWriter(p).U8(1); },
         [](const TQmPacket& p) { return ParseManageCmd(p, 0x6B).has_value(); }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.parses(Encoded(c.type, c.put))) << c.name;
    }
}

// Nine 18-byte entries are offered, but the size limit passed to the encoder cuts the reply short.
// The encoder returns how many entries it wrote.
TEST(Codec, EnumVarRepliesStopAtTheDevicesPacketSize) {
    TIOEnumVarAck ack;
    for (int i = 0; i < 9; ++i) {
        ack.Entries.push_back({static_cast<std::uint16_t>(i), 2, 1, 4, QStringLiteral("var%1").arg(i)});
    }
    TQmPacket p;
    // 16 header + 4 + entries of 8 + 2 x 5 = 18 bytes: 80 bytes take three entries.
    EXPECT_EQ(PutIOEnumVarAck(p, ack, 16 + 4 + 3 * 18 + 17), 3);
    // The packet was not built through Encoded, so Length has to be set by hand before parsing.
    p.Length = TQmPacket::kHeaderSize + p.DataLen();
    const auto parsed = ParseIOEnumVarAck(p);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Entries.size(), 3u);
}
