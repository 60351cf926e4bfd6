/*
 * Tests the object archive, which stores a tree of named nodes holding key/value pairs in a binary
 * or an XML file. Binary tests compare the writer's output with images built by hand through Bytes
 * and WithHeader. They also feed images with single words altered to the reader, to check each
 * structural rule it enforces. The parameterized tests run the same write, Close, reopen and read
 * sequence through the abstract CQmObjAr interface for both formats. Other tests cover the XML
 * encoding, attribute order, line endings and hand-written forms, and how OpenArchiveForLoad and
 * OpenArchiveForStore choose a format.
 */
#include "common/ObjStore.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QRegularExpression>
#include <QtEndian>

namespace {

// Builds expected binary images by hand, independent of the writer.
struct Bytes {
    // Each method appends little-endian data and returns the builder, so chained calls lay out
    // bytes in file order.
    QByteArray data;
    Bytes& u32(std::uint32_t v) {
        char b[4];
        qToLittleEndian(v, b);
        data.append(b, 4);
        return *this;
    }
    // Each QChar becomes two bytes, low byte first, plus a two-byte terminator, so n characters
    // take 2n + 2 bytes. For example, "PRJ0" takes 10.
    Bytes& text(const QString& s) {  // UTF-16LE plus terminator
        for (QChar c : s) {
            data.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
        }
        data.append(2, '\0');
        return *this;
    }
    // A double is appended as its 8-byte image in little-endian order.
    Bytes& real(double v) {
        char b[8];
        qToLittleEndian(v, b);
        data.append(b, 8);
        return *this;
    }
    // Zero bytes that bring records up to the rounded lengths the writer uses.
    Bytes& pad(int n) {
        data.append(n, '\0');
        return *this;
    }
};

// Prefixes the 16-byte header: the magic word, the total file size including these 16 bytes, and
// two zero words. An 80-byte file therefore carries a 64-byte image.
QByteArray WithHeader(const QByteArray& image) {
    Bytes b;
    b.u32(0xF0FFCCFF).u32(static_cast<std::uint32_t>(image.size() + 16)).u32(0).u32(0);
    return b.data + image;
}

QString TempFile(const QString& name) {
    return testenv::FreshDir(QStringLiteral("objstore")) + "/" + name;
}

// An XML document as the writer stores text: UTF-16LE after a byte-order mark.
QByteArray Utf16WithBom(const QString& text) {
    // Prepends the FF FE byte-order mark to the raw UTF-16 code units of text.
    return QByteArray("\xFF\xFE", 2) +
           QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// Opens the file for writing and checks the archive reports store mode before the test writes to
// it.
std::unique_ptr<CQmObjAr> StoreArchive(const QString& file, int format) {
    auto ar = OpenArchiveForStore(file, format);
    EXPECT_TRUE(ar->IsStore());
    return ar;
}

}  // namespace

// In these images each record header has six words: record length, parent node number (0 for the
// root), own node number, child count, value count, and name length in characters.
TEST(ObjStoreBin, EmptyArchiveIsTheEightyByteFile) {
    const QString file = TempFile("empty.bin");
    auto ar = StoreArchive(file, afBinary);
    ASSERT_TRUE(ar->Close());

    Bytes image;
    image.u32(1).u32(8);                                // directory: N = 1, root at 8
    image.u32(56).u32(0).u32(1).u32(0).u32(0).u32(13);  // root record header
    // The 13-character root name takes 28 bytes, so 24 + 28 = 52, padded to 56. Records are
    // rounded up to a multiple of 8 bytes.
    image.text("BIN_OBJ_STORE").pad(4);
    const QByteArray expected = WithHeader(image.data);
    // 8 directory bytes + 56 record bytes + 16 header bytes = 80.
    ASSERT_EQ(expected.size(), 80);
    EXPECT_EQ(testenv::ReadFile(file), expected);
}

TEST(ObjStoreBin, SmallArchiveMatchesHandMadeImage) {
    const QString file = TempFile("small.bin");
    auto ar = StoreArchive(file, afBinary);
    ar->WriteInt("Count", 1);
    ar->BeginObject("PRJ0");
    ar->WriteString("Name", QStringLiteral("设备"));
    ar->WriteDouble("R", 1.5);
    ar->EndObject();
    ASSERT_TRUE(ar->Close());

    Bytes image;
    // Two nodes follow the count. The root sits just past the 12-byte directory at 12, and PRJ0 at
    // 12 + 88 = 100.
    image.u32(2).u32(12).u32(100);  // directory
    // root: 24 + 4 (one child) + 12 (one value) + 28 (name) + 12 (key) + 4 (datum) = 84 -> 88
    image.u32(88).u32(0).u32(1).u32(1).u32(1).u32(13);
    image.u32(2);  // child number
    // A value entry holds the key offset and the datum offset, both from the record's start, then
    // a third word. Root layout: 24 header + 4 child + 12 entry = 40; the 28-byte name puts the
    // key at 68; "Count" (12 bytes) puts the datum at 80.
    image.u32(68).u32(80).u32(0xFFFFFFFF);
    image.text("BIN_OBJ_STORE").text("Count").u32(1).pad(4);
    // PRJ0: 24 + 24 (two values) + 10 (name) + 10 + 6 + 4 + 8 = 86 -> 88
    image.u32(88).u32(1).u32(2).u32(0).u32(2).u32(4);
    // PRJ0 layout: 24 header + 24 for two entries = 48; its name ends at 58 where key "Name"
    // starts. The two-character datum starts at 68, key "R" at 74 and the real at 78, ending at
    // 86.
    image.u32(58).u32(68).u32(0);
    image.u32(74).u32(78).u32(0xFFFFFFFE);
    // A string datum is laid out like a name, UTF-16LE with a terminator. Two pad bytes take 86 to
    // 88.
    image.text("PRJ0").text("Name").text(QStringLiteral("设备")).text("R").real(1.5).pad(2);
    EXPECT_EQ(testenv::ReadFile(file), WithHeader(image.data));
}

// Both archive formats behave the same through the abstract interface.
class ObjStoreFormats : public ::testing::TestWithParam<int> {};

// Load uses afDefault, so the format must be recognized from the file itself.
TEST_P(ObjStoreFormats, WritesAndReadsBackTheTree) {
    const QString file = TempFile("tree.dat");
    {
        auto ar = StoreArchive(file, GetParam());
        // The title mixes non-ASCII text with quote, angle bracket and ampersand characters, which
        // the XML form must escape on write and restore on read.
        ar->WriteString("Title", QStringLiteral("锅炉房 \"A\" <1> & 2"));
        ar->WriteInt("Neg", -123456);
        ar->WriteDouble("Real", 0.1);
        ar->WriteDateTime("When", QDateTime(QDate(2026, 12, 12), QTime(8, 30, 15, 250)));
        ar->BeginObject("Child");
        ar->WriteString("Which", "first");
        ar->BeginObject("Inner");
        ar->WriteInt("Depth", 2);
        ar->EndObject();
        ar->EndObject();
        ar->BeginObject("Child");
        ar->WriteString("Which", "second");
        ar->EndObject();
        EXPECT_TRUE(ar->HasObject("Child"));
        EXPECT_FALSE(ar->HasObject("Missing"));
        ASSERT_TRUE(ar->Close());
    }
    QString why;
    auto ar = OpenArchiveForLoad(file, afDefault, &why);
    ASSERT_TRUE(ar) << why.toStdString();
    EXPECT_FALSE(ar->IsStore());
    EXPECT_EQ(ar->ReadString("Title", ""), QStringLiteral("锅炉房 \"A\" <1> & 2"));
    EXPECT_EQ(ar->ReadInt("Neg", 0), -123456);
    EXPECT_DOUBLE_EQ(ar->ReadDouble("Real", 0), 0.1);
    EXPECT_EQ(ar->ReadDateTime("When", {}), QDateTime(QDate(2026, 12, 12), QTime(8, 30, 15, 250)));
    EXPECT_EQ(ar->ReadInt("Absent", 77), 77);
    EXPECT_EQ(ar->ReadString("Absent", "dflt"), "dflt");
    EXPECT_TRUE(ar->HasObject("Child"));
    // HasObject searches only the current node's children. Inner exists, but under Child, so it is
    // not found from the root.
    EXPECT_FALSE(ar->HasObject("Inner"));
    ar->BeginObject("Child");  // the first of two siblings with that name
    EXPECT_EQ(ar->ReadString("Which", ""), "first");
    ar->BeginObject("Inner");
    EXPECT_EQ(ar->ReadInt("Depth", 0), 2);
    ar->EndObject();
    ar->EndObject();
    // This read is checked again after the two EndObject calls, to show they returned to the root
    // rather than staying in a child.
    EXPECT_EQ(ar->ReadInt("Neg", 0), -123456);  // back at the root
    EXPECT_FALSE(ar->HasFault());
    // A missing child sets a fault whose text names it. Close still returns true afterwards.
    ar->BeginObject("Nowhere");
    EXPECT_TRUE(ar->HasFault());
    EXPECT_TRUE(ar->Fault().contains("Nowhere"));
    EXPECT_TRUE(ar->Close());
}

// absent keeps 42, not the -1 its LoadStore would read. LoadStoreChild therefore leaves an absent
// child untouched, and no fault is raised, unlike a bare BeginObject on a missing name.
TEST_P(ObjStoreFormats, LoadStoreChildKeepsDefaultsOfAnAbsentChild) {
    struct Part : CQmLoadStoreAble {
        int value = 42;
        void LoadStore(CQmObjAr& ar) override {
            if (ar.IsStore()) {
                ar.WriteInt("V", value);
            } else {
                value = ar.ReadInt("V", -1);
            }
        }
    };
    const QString file = TempFile("child.dat");
    {
        auto ar = StoreArchive(file, GetParam());
        Part stored;
        stored.value = 7;
        LoadStoreChild(*ar, "Present", stored);
        ASSERT_TRUE(ar->Close());
    }
    auto ar = OpenArchiveForLoad(file, afDefault);
    ASSERT_TRUE(ar);
    Part present;
    Part absent;
    LoadStoreChild(*ar, "Present", present);
    LoadStoreChild(*ar, "Absent", absent);
    EXPECT_EQ(present.value, 7);
    EXPECT_EQ(absent.value, 42);
    EXPECT_FALSE(ar->HasFault());
}

// Forty children are written, each name twice. Lookup by name must return the first one written,
// in any order and for repeated requests.
TEST_P(ObjStoreFormats, ManyChildrenAreFoundByNameTheFirstOfANameFirst) {
    const QString file = TempFile("many.dat");
    {
        auto ar = StoreArchive(file, GetParam());
        for (int round = 0; round < 2; ++round) {  // the second round repeats every name
            for (int n = 0; n < 20; ++n) {
                ar->BeginObject(QString("C%1").arg(n));
                ar->WriteInt("Round", round);
                ar->WriteInt("N", n);
                ar->EndObject();
            }
        }
        ASSERT_TRUE(ar->Close());
    }
    auto ar = OpenArchiveForLoad(file, afDefault);
    ASSERT_TRUE(ar);
    for (int n : {7, 0, 19, 3, 7}) {  // out of order and again
        const QString name = QString("C%1").arg(n);
        EXPECT_TRUE(ar->HasObject(name));
        ar->BeginObject(name);
        // Round 0 shows the first of two same-named siblings was chosen.
        EXPECT_EQ(ar->ReadInt("Round", -1), 0) << n;
        EXPECT_EQ(ar->ReadInt("N", -1), n);
        ar->EndObject();
    }
    EXPECT_FALSE(ar->HasObject("C20"));
    // Names are matched whole: "C" is a prefix of every child name yet is not found.
    EXPECT_FALSE(ar->HasObject("C"));
    EXPECT_FALSE(ar->HasFault());
    ar->BeginObject("C20");
    EXPECT_TRUE(ar->Fault().contains("C20"));
    EXPECT_EQ(ar->ReadInt("N", -1), -1);  // nothing is read inside a missing node
    ar->EndObject();
}

// Runs each TEST_P once per format; the lambda names the instances Binary and Xml in test output.
INSTANTIATE_TEST_SUITE_P(BinaryAndXml, ObjStoreFormats, ::testing::Values(int{afBinary}, int{afXml}),
                         [](const auto& p) { return p.param == afBinary ? "Binary" : "Xml"; });

// Typed reads convert only some stored kinds. An integer widens to double, and string text that
// parses is taken as an integer. A double never reads as an integer, and an integer never reads as
// a string. Each refusal returns the default.
TEST(ObjStoreBin, TypedReadsConvertOrFallBack) {
    const QString file = TempFile("typed.bin");
    {
        auto ar = StoreArchive(file, afBinary);
        ar->WriteInt("I", 5);
        ar->WriteDouble("D", 2.5);
        ar->WriteString("S", "12");
        ar->WriteString("Bad", "x1");
        ASSERT_TRUE(ar->Close());
    }
    auto ar = OpenArchiveForLoad(file, afBinary);
    ASSERT_TRUE(ar);
    EXPECT_DOUBLE_EQ(ar->ReadDouble("I", 0), 5.0);  // integer widened
    EXPECT_EQ(ar->ReadInt("D", -1), -1);            // real is not an integer
    EXPECT_EQ(ar->ReadInt("S", -1), 12);            // text parsed
    EXPECT_EQ(ar->ReadInt("Bad", -1), -1);
    EXPECT_EQ(ar->ReadString("I", "none"), "none");  // integer is not text
    EXPECT_EQ(ar->ReadString("S", ""), "12");
}

// The good image has a root, a child N holding a string and an integer, and an empty grandchild M.
// Every case changes one word, and each must make OpenBytes fail and set a fault.
TEST(ObjStoreBin, RejectsImagesThatDoNotFit) {
    const QString file = TempFile("good.bin");
    {
        auto ar = StoreArchive(file, afBinary);
        ar->BeginObject("N");
        ar->WriteString("K", "v");
        ar->WriteInt("I", 1);
        ar->BeginObject("M");
        ar->EndObject();
        ar->EndObject();
        ASSERT_TRUE(ar->Close());
    }
    const QByteArray good = testenv::ReadFile(file);
    // Record offsets from the directory (image offsets + 16 for the header). Node 2 ("N") has one
    // child, so its value table starts 28 bytes into its record.
    const std::uint32_t root = 16 + qFromLittleEndian<std::uint32_t>(good.constData() + 20);
    const std::uint32_t node = 16 + qFromLittleEndian<std::uint32_t>(good.constData() + 24);
    const std::uint32_t leaf = 16 + qFromLittleEndian<std::uint32_t>(good.constData() + 28);
    // Copies the good image and overwrites one little-endian word at a file offset, so each case
    // differs from good in exactly one field.
    auto patched = [&](std::uint32_t at, std::uint32_t value) {
        QByteArray bytes = good;
        qToLittleEndian(value, bytes.data() + at);
        return bytes;
    };
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // File offsets used below: 0 magic, 4 size, 16 node count, 20/24/28 record offsets. Inside a
    // record: +4 parent, +8 node number, +16 value count, +20 name length, +24 first child number.
    // N's value table starts at +28, and its second entry's datum offset lies at +28 + 12 + 4.
    const Case cases[] = {
        {"header only", good.left(16)},
        {"wrong magic", patched(0, 0xF0FFCCFE)},
        {"size one more", patched(4, static_cast<std::uint32_t>(good.size() + 1))},
        {"size one less", patched(4, static_cast<std::uint32_t>(good.size() - 1))},
        {"truncated",
         [&] {
             // Drops the last 8 bytes and rewrites the size word to the shorter length. The header
             // then agrees with the file, and the failure must come from record data that no
             // longer fits.
             QByteArray b = good.left(good.size() - 8);
             qToLittleEndian(static_cast<std::uint32_t>(b.size()), b.data() + 4);
             return b;
         }()},
        {"node count too large", patched(16, 0x40000000)},
        {"node count zero", patched(16, 0)},
        {"record offset outside", patched(24, 0x7FFFFFF0)},
        {"record length too large", patched(node, 0x1000)},
        {"wrong node number", patched(node + 8, 5)},
        {"child number out of range", patched(root + 24, 9)},
        {"root listed as a child", patched(node + 24, 1)},
        {"value count too large", patched(node + 16, 100)},
        {"name length past the record", patched(node + 20, 1000)},
        {"key offset outside", patched(node + 28, 4000)},
        {"datum offset outside", patched(node + 28 + 12 + 4, 4000)},
        {"child claims another parent", patched(leaf + 4, 1)},
        {"node is its own parent", patched(leaf + 4, 3)},
        {"child listed by another node", patched(root + 24, 3)},
    };
    for (const Case& c : cases) {
        CQmObjArBin ar;
        EXPECT_FALSE(ar.OpenBytes(c.bytes)) << c.what;
        EXPECT_TRUE(ar.HasFault()) << c.what;
    }
    CQmObjArBin ar;
    // The unaltered image opens, so each failure above comes from its one changed word.
    EXPECT_TRUE(ar.OpenBytes(good));
}

// The stored file must start with the FF FE mark and an XML declaration naming UTF-16, and must
// put the root element on its own CRLF-terminated line.
TEST(ObjStoreXml, FileIsUtf16WithBomDeclarationAndCrLf) {
    const QString file = TempFile("doc.xml");
    {
        auto ar = StoreArchive(file, afXml);
        ar->BeginObject("PRJ0");
        ar->WriteString("DispName", QStringLiteral("一号站"));
        ar->EndObject();
        ASSERT_TRUE(ar->Close());
    }
    const QByteArray bytes = testenv::ReadFile(file);
    ASSERT_GE(bytes.size(), 4);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    const QString text =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2), (bytes.size() - 2) / 2);
    EXPECT_TRUE(text.startsWith(R"(<?xml version="1.0" encoding="UTF-16"?>)")) << text.left(60).toStdString();
    EXPECT_TRUE(text.contains("\r\n<XML_OBJ_STORE>\r\n")) << text.toStdString();
    // The pattern matches an LF following any character other than CR, so every line break in the
    // file must be CRLF.
    EXPECT_FALSE(text.contains(QRegularExpression("[^\r]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("一号站")));
}

// Two separate runs must give byte-identical files, so XML output is reproducible between runs.
TEST(ObjStoreXml, ValuesKeepTheirWritingOrder) {
    const QString dir = testenv::FreshDir("xmlorder");
    QByteArray first;
    for (int run = 0; run < 2; ++run) {
        const QString file = dir + QString("/order%1.xml").arg(run);
        auto ar = StoreArchive(file, afXml);
        ar->BeginObject("PRJ0");
        for (const char* key : {"Zeta", "Alpha", "Mid", "Beta", "Omega", "Gamma"}) {
            ar->WriteString(key, key);
        }
        ar->WriteString("Alpha", "again");  // an attribute is written once, with the last value
        ar->EndObject();
        ASSERT_TRUE(ar->Close());
        const QByteArray bytes = testenv::ReadFile(file);
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData() + 2),
                                                (bytes.size() - 2) / 2);
        // Attributes appear in first-written order. Alpha stays second, where it was first
        // written, yet holds the value of the later write.
        EXPECT_TRUE(text.contains(
            R"(<PRJ0 Zeta="Zeta" Alpha="again" Mid="Mid" Beta="Beta" Omega="Omega" Gamma="Gamma"/>)"))
            << text.toStdString();
        if (run == 0) {
            first = bytes;
        } else {
            EXPECT_EQ(bytes, first);
        }
    }
}

TEST(ObjStoreXml, LineFeedsReadBackAsCrLf) {
    const QString file = TempFile("lines.xml");
    {
        auto ar = StoreArchive(file, afXml);
        ar->WriteString("Lf", "a\nb");
        ar->WriteString("CrLf", "a\r\nb");
        ar->WriteString("Cr", "a\rb\nc");
        ASSERT_TRUE(ar->Close());
    }
    auto ar = OpenArchiveForLoad(file, afDefault);
    ASSERT_TRUE(ar);
    // A lone LF comes back as CRLF and an existing CRLF is not doubled. The "Cr" value, which
    // holds a lone CR, comes back exactly as written, LF included.
    EXPECT_EQ(ar->ReadString("Lf", ""), "a\r\nb");
    EXPECT_EQ(ar->ReadString("CrLf", ""), "a\r\nb");
    EXPECT_EQ(ar->ReadString("Cr", ""), "a\rb\nc");
    EXPECT_EQ(ar->ReadInt("Lf", 9), 9);  // not a number: the default
    EXPECT_EQ(ar->ReadInt("Missing", 9), 9);
}

// The same archive in the writer's form and in forms a hand or another tool may give it: single
// quotes, white space around '=' and in end tags, references the writer does not use, a comment,
// UTF-8 without a declaration. All read to the same values.
TEST(ObjStoreXml, DocumentsInOtherFormsReadTheSame) {
    const QString declaration = R"(<?xml version="1.0" encoding="UTF-16"?>)";
    // The writer's form uses CRLF breaks, double quotes, named entities, and a supplementary-plane
    // character written directly.
    const QString writerForm = QString::fromUtf16(
        u"\r\n<XML_OBJ_STORE>\r\n"
        u"  <V0 Name=\"&lt;泵站&gt; &amp; &quot;1&quot; &apos;\U0001F600\" Text=\"a&#10;b&#13;&#9;c\" "
        u"ID=\"-12\"/>\r\n"
        u"  <V1 Name=\"\"/>\r\n</XML_OBJ_STORE>\r\n");
    // The hand form uses single quotes, spaces and a tab around attributes, and decimal and hex
    // references in both digit cases. It also has a bare double quote inside single quotes and an
    // end tag with white space before '>'.
    const QString handForm = QString::fromUtf16(
        u"<XML_OBJ_STORE>"
        u"<V0 Name = '&#60;泵站&#x3E; &#38; \"1\" &apos;&#x1F600;'\tText='a&#xA;b&#xd;&#x9;c' ID='-12' ></V0 "
        u">"
        u"<V1 Name=''/></XML_OBJ_STORE>");
    // "<XML_OBJ_STORE>" is 15 characters long, so the comment lands just before the first child
    // element.
    const QString commented = QString(handForm).insert(15, "<!-- made by hand -->");
    // Each form appears once as UTF-16 with a mark and declaration and once as UTF-8 with neither,
    // six documents in all.
    const QByteArray documents[] = {Utf16WithBom(declaration + writerForm),
                                    Utf16WithBom(declaration + handForm),
                                    Utf16WithBom(declaration + commented),
                                    writerForm.toUtf8(),
                                    handForm.toUtf8(),
                                    commented.toUtf8()};
    for (const QByteArray& bytes : documents) {
        CQmObjArXML ar;
        ASSERT_TRUE(ar.OpenBytes(bytes)) << ar.Fault().toStdString();
        // The root, V0 and V1 make three nodes. NodeName(2) and NodeValues(1) show the nodes are
        // indexed in document order from the root at 0.
        ASSERT_EQ(ar.NodeCount(), 3);
        EXPECT_EQ(ar.NodeName(2), "V1");
        const std::vector<CQmObjArXML::Value> values = ar.NodeValues(1);
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(values[0].first, "Name");
        EXPECT_EQ(values[2], CQmObjArXML::Value("ID", "-12"));
        ar.BeginObject("V0");
        // Named entities, decimal and hex references all decode to the same text, and the emoji
        // comes out as one supplementary character.
        EXPECT_EQ(ar.ReadString("Name", ""), QString::fromUtf16(u"<泵站> & \"1\" '\U0001F600"));
        EXPECT_EQ(ar.ReadString("Text", ""), "a\nb\r\tc");
        EXPECT_EQ(ar.ReadInt("ID", 0), -12);
        ar.EndObject();
        ar.BeginObject("V1");
        // An empty attribute is present and yields the empty string, not the default.
        EXPECT_EQ(ar.ReadString("Name", "default"), "");
        ar.EndObject();
        EXPECT_FALSE(ar.HasFault());
    }
}

// Integers are read as their text converts, whatever form the text has.
TEST(ObjStoreXml, ReadIntFollowsTheTextConversion) {
    const QStringList texts = {"7",           "-0",         "0042", "+7", " 12 ", "999999999", "2147483647",
                               "-2147483648", "2147483648", "1e3",  "",   "-",    "12a",       "１２"};
    const QString file = TempFile("ints.xml");
    {
        auto ar = StoreArchive(file, afXml);
        for (int i = 0; i < texts.size(); ++i) {
            ar->WriteString(QString("K%1").arg(i), texts[i]);
        }
        ASSERT_TRUE(ar->Close());
    }
    auto ar = OpenArchiveForLoad(file, afDefault);
    ASSERT_TRUE(ar);
    for (int i = 0; i < texts.size(); ++i) {
        bool ok = false;
        // The expected value comes from QString::toInt, base 10, on the trimmed text. ReadInt must
        // accept and reject exactly what that conversion does, falling back to -5 whenever it
        // fails.
        const int converted = texts[i].trimmed().toInt(&ok, 10);
        EXPECT_EQ(ar->ReadInt(QString("K%1").arg(i), -5), ok ? converted : -5) << texts[i].toStdString();
    }
    EXPECT_EQ(ar->ReadInt("K3", -5), 7);   // "+7"
    EXPECT_EQ(ar->ReadInt("K4", -5), 12);  // " 12 "
    EXPECT_EQ(ar->ReadInt("K8", -5), -5);  // out of range
}

// One repeated attribute makes the whole open fail, with a fault naming the key, and leaves no
// nodes loaded.
TEST(ObjStoreXml, RepeatedKeyIsRejected) {
    const QString text = QString::fromUtf16(
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<XML_OBJ_STORE>\r\n  <V0 A=\"1\" B=\"2\" "
        u"A=\"3\"/>\r\n"
        u"</XML_OBJ_STORE>\r\n");
    CQmObjArXML ar;
    EXPECT_FALSE(ar.OpenBytes(Utf16WithBom(text)));
    EXPECT_TRUE(ar.Fault().contains("'A' redefined")) << ar.Fault().toStdString();
    EXPECT_EQ(ar.NodeCount(), 0);
}

// An unclosed element, empty input and a foreign root element must each fail with a non-empty
// fault.
TEST(ObjStoreXml, RejectsMalformedAndForeignDocuments) {
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"not closed", "<?xml version=\"1.0\"?><XML_OBJ_STORE><PRJ0></XML_OBJ_STORE>"},
        {"empty", ""},
        {"other root", "<html/>"},
    };
    for (const auto& c : cases) {
        CQmObjArXML ar;
        EXPECT_FALSE(ar.OpenBytes(c.bytes)) << c.what;
        EXPECT_FALSE(ar.Fault().isEmpty()) << c.what;
    }
}

// The file extensions do not match the formats, so afDefault must choose by content. Asking for a
// missing file, an unknown format 7, or binary on an XML file yields no archive.
TEST(ObjStoreOpen, PicksTheFormat) {
    const QString dir = testenv::FreshDir("formats");
    const QString bin = dir + "/cfg.XBIN";
    const QString xml = dir + "/other.Dat";
    for (const auto& [file, format] : {std::pair{bin, int{afBinary}}, std::pair{xml, int{afXml}}}) {
        auto ar = OpenArchiveForStore(file, format);
        ar->WriteString("Which", format == afBinary ? "bin" : "xml");
        ASSERT_TRUE(ar->Close());
    }
    auto which = [](const std::unique_ptr<CQmObjAr>& ar) {
        return ar ? ar->ReadString("Which", "?") : "none";
    };
    EXPECT_EQ(which(OpenArchiveForLoad(bin, afDefault)), "bin");
    EXPECT_EQ(which(OpenArchiveForLoad(xml, afDefault)), "xml");
    EXPECT_EQ(which(OpenArchiveForLoad(xml, afXml)), "xml");
    EXPECT_EQ(which(OpenArchiveForLoad(dir + "/cfg.Dat", afXml)), "bin");  // the .XBIN sibling
    EXPECT_EQ(which(OpenArchiveForLoad(bin, afBinary)), "bin");
    EXPECT_EQ(which(OpenArchiveForLoad(dir + "/missing.Dat", afBinary)), "none");
    EXPECT_EQ(which(OpenArchiveForLoad(bin, 7)), "none");
    EXPECT_EQ(which(OpenArchiveForLoad(xml, afBinary)), "none");  // XML read as binary

    // Binary magic with a wrong size field: taken for binary and rejected.
    QByteArray fake = testenv::ReadFile(xml);
    // Gives XML content the binary magic, in the byte order WithHeader writes it. Detection then
    // takes the file for binary, and the fault must name the size word that disagrees with the
    // file length.
    fake.replace(0, 4, QByteArray::fromHex("FFCCFFF0"));
    testenv::WriteFile(dir + "/fake.Dat", fake);
    QString why;
    EXPECT_EQ(which(OpenArchiveForLoad(dir + "/fake.Dat", afDefault, &why)), "none");
    EXPECT_TRUE(why.contains("size")) << why.toStdString();
}

TEST(ObjStoreOpen, DefaultStoreFormatIsBinaryAndOthersXml) {
    const QString dir = testenv::FreshDir("storeformats");
    for (const auto& [format, binary] :
         {std::pair{0, true}, std::pair{1, false}, std::pair{2, true}, std::pair{9, false}}) {
        const QString file = dir + QString("/f%1").arg(format);
        auto ar = OpenArchiveForStore(file, format);
        ASSERT_TRUE(ar->Close());
        // Only the first four bytes are checked: the magic word binary files begin with.
        EXPECT_EQ(testenv::ReadFile(file).startsWith(QByteArray::fromHex("FFCCFFF0")), binary) << format;
    }
}
