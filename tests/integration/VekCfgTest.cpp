// Runs the vek-cfg tool as a real process on archives written by the archive writers.

#include "common/OpcCfgPlain.h"
#include "support/TestEnv.h"
#include "support/VekCfgRun.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <ostream>

namespace {

using RunResult = testenv::TVekCfgRun;

// "vek-cfg ARGS".
RunResult RunCfg(const QStringList& args) {
    // Every test starts the tool as a separate process through this helper, so exit code, standard
    // output and standard error all come from a real run.
    return testenv::RunVekCfg(args);
}

// --- a configuration with every project kind, Chinese names and hidden variables --------------

struct PrjSpec {
    // One of pkCom, pkNet or pkLan; SummarisesProjects uses it directly as an index into a
    // three-slot array, so each kind value must lie in 0..2.
    std::int32_t kind;
    const char16_t* name;
    const char16_t* dispName;
    int ioServers;
    // Variables in each IO server, not in the whole project, so a project holds ioServers *
    // varsPerIO variables.
    int varsPerIO;
};

// Two Net projects, one Com and one Lan. Tank B has no variables, so its IO server gets an empty
// StrMD5, and every project except Tank B has a variable with index 2, which is written hidden.
const PrjSpec kProjects[] = {
    {pkCom, u"00000000011", u"水厂出口", 1, 3},
    {pkNet, u"12345678903", u"泵站一号", 2, 4},
    {pkLan, u"20000000005", u"Tank B", 1, 0},
    {pkNet, u"12345678911", u"加压站", 1, 5},
};

// Builds one project per kProjects entry, each with its IO servers and variables, so the binary
// and XML writers both receive the same tree.
void BuildConfig(TOpcPlainCfgFile& cfg) {
    for (const PrjSpec& spec : kProjects) {
        auto prj = std::make_unique<TOpcPlainNetClient>(&cfg, spec.kind, QString());
        prj->Name = QString::fromUtf16(spec.name);
        prj->DispName = QString::fromUtf16(spec.dispName);
        // Takes the last three characters of the serial name, so "00000000011" gets the password
        // "pw-011".
        prj->Password = QStringLiteral("pw-") + prj->Name.right(3);
        prj->Address = QStringLiteral("login.example.net");
        prj->Port = 7250;
        // Only the Lan project gets an IP name and only the Com project gets a port number and
        // baud rate; the other kinds keep empty or zero values, so the comparison covers both
        // filled and empty fields.
        prj->IpName = spec.kind == pkLan ? QStringLiteral("192.168.1.20") : QString();
        prj->ComNumber = spec.kind == pkCom ? 3 : 0;
        prj->ComBaud = spec.kind == pkCom ? 9600 : 0;
        for (int n = 0; n < spec.ioServers; ++n) {
            auto io = std::make_unique<TOpcPlainIOServer>(prj.get());
            io->Name = QStringLiteral("IO-%1").arg(n);
            io->StrMD5 = spec.varsPerIO > 0 ? QStringLiteral("00112233445566778899AABBCCDDEEFF") : QString();
            for (int v = 0; v < spec.varsPerIO; ++v) {
                TOpcCfgVar var;
                // Makes IDs unique within a project: IO server n, variable v gives 100n + v + 1,
                // for example n = 1, v = 3 gives 104.
                var.ID = 100 * n + v + 1;
                var.Name = QStringLiteral("温度%1_%2").arg(n).arg(v);
                var.Type = v % 4;
                var.RW = v % 2;
                // Type cycles through 0..3, RW alternates 0/1 and NetType cycles through 2..4, so
                // every value of each field appears in at least one project.
                var.NetType = 2 + v % 3;
                var.Hide = v == 2;
                io->Vars.push_back(var);
            }
            prj->IOServers.push_back(std::move(io));
        }
        cfg.Projects.push_back(std::move(prj));
    }
}

void WriteBinaryConfig(const QString& path) {
    TOpcPlainCfgFile cfg;
    BuildConfig(cfg);
    // The configuration goes into a binary archive opened for storing. The file is only complete
    // once Close returns true. An ASSERT in a void helper leaves only the helper; the calling test
    // keeps running.
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(path, afBinary);
    cfg.LoadStore(*ar);
    ASSERT_TRUE(ar->Close());
}

void WriteXmlConfig(const QString& path) {
    TOpcPlainCfgFile cfg;
    BuildConfig(cfg);
    // The same tree as WriteBinaryConfig, written through SaveToFile instead of a raw archive.
    ASSERT_TRUE(SaveToFile(cfg, path));
}

// The projects as text, for comparing two loaded configurations.
QString Describe(const TOpcCfgFile& cfg) {
    // One line per project, one indented line per IO server and a deeper line per variable, so two
    // configurations are equal exactly when these strings are equal, order included.
    QString text;
    for (const auto& p : cfg.Projects) {
        text += QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9\n")
                    .arg(p->ComType)
                    .arg(p->Name, p->DispName, p->Password, p->Address)
                    .arg(p->Port)
                    .arg(p->IpName)
                    .arg(p->ComNumber)
                    .arg(p->ComBaud);
        for (const auto& io : p->IOServers) {
            text += QStringLiteral("  IO %1|%2\n").arg(io->Name, io->StrMD5);
            for (const TOpcCfgVar& v : io->Vars) {
                text += QStringLiteral("    %1|%2|%3|%4|%5|%6\n")
                            .arg(v.ID)
                            .arg(v.Name)
                            .arg(v.Type)
                            .arg(v.RW)
                            .arg(v.NetType)
                            .arg(v.Hide);
            }
        }
    }
    return text;
}

// A load failure is recorded as a test failure with the loader's reason, but the description of
// whatever was loaded is still returned and compared.
QString LoadedDescription(const QString& path) {
    TOpcPlainCfgFile cfg;
    QString why;
    EXPECT_TRUE(LoadFromFile(cfg, path, &why)) << why.toStdString();
    return Describe(cfg);
}

// --- a generic archive with every value type ------------------------------------------------

struct ValueSpec {
    const char* key;
    std::int32_t type;
    const char16_t* text;
    std::int32_t intValue;
    double realValue;
};

// Covers one negative integer, a real that is exact in binary, Chinese text, text with a lone line
// feed and quotes, and the largest 32-bit integer, so the dump must not overflow or round it.
const ValueSpec kValues[] = {
    {"Count", ovtInt, u"", -5, 0},
    {"Scale", ovtReal, u"", 0, 0.125},
    {"DispName", ovtText, u"泵站一号", 0, 0},
    {"Note", ovtText, u"line 1\nline 2 \"quoted\"", 0, 0},
    {"Big", ovtInt, u"", 2147483647, 0},
};

// Root values, then two siblings named "A" (the first with a child "B") and a node "C".
void WriteMixed(CQmObjAr& ar) {
    // ovtInt and ovtReal pick their own writer; every other type falls to WriteString with the
    // text field.
    for (const ValueSpec& v : kValues) {
        switch (v.type) {
            case ovtInt:
                ar.WriteInt(QLatin1String(v.key), v.intValue);
                break;
            case ovtReal:
                ar.WriteDouble(QLatin1String(v.key), v.realValue);
                break;
            default:
                ar.WriteString(QLatin1String(v.key), QString::fromUtf16(v.text));
                break;
        }
    }
    // B is written inside the first A. The second A is an empty sibling with the same name, which
    // shows that duplicate child names are kept.
    ar.BeginObject(QStringLiteral("A"));
    ar.BeginObject(QStringLiteral("B"));
    ar.WriteString(QStringLiteral("Name"), QStringLiteral("变量"));
    ar.EndObject();
    ar.EndObject();
    ar.BeginObject(QStringLiteral("A"));
    ar.EndObject();
    ar.BeginObject(QStringLiteral("C"));
    ar.WriteInt(QStringLiteral("ID"), 7);
    ar.EndObject();
}

// format is afBinary or afXml; the same tree is written in either case.
void WriteMixedFile(const QString& path, int format) {
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(path, format);
    WriteMixed(*ar);
    ASSERT_TRUE(ar->Close());
}

// The XML archive's reading rule: a lone line feed reads back as CR LF.
QString XmlReadsBack(QString text) {
    if (text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) {
        text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    }
    return text;
}

// The value as the XML archive holds it: text, with a lone line feed read back as CR LF.
QString AsXmlText(const ValueSpec& v) {
    // Gives the expected dump text for one kValues entry: integers in decimal, reals through
    // ObjStoreText::FromDouble, text as written, then the line-feed rule on top.
    return XmlReadsBack(v.type == ovtInt    ? QString::number(v.intValue)
                        : v.type == ovtReal ? ObjStoreText::FromDouble(v.realValue)
                                            : QString::fromUtf16(v.text));
}

QJsonObject ParseDump(const RunResult& r) {
    QJsonParseError error{};
    // The tool's standard output must be one JSON document. On a parse error the test records a
    // failure and gets an empty object back.
    const QJsonDocument doc = QJsonDocument::fromJson(r.out.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return doc.object();
}

// A dump with each node's values sorted by key and the root's name dropped (each archive names its
// own root): equal for two archives with the same tree whatever order their values are in.
QJsonObject Canonical(QJsonObject node, bool isRoot = true) {
    if (isRoot) {
        // Only the top level drops its name; children keep theirs, because a child's name is part
        // of the tree.
        node.remove(QStringLiteral("name"));
    }
    QJsonArray values = node.value(QStringLiteral("values")).toArray();
    std::vector<QJsonValue> sorted(values.begin(), values.end());
    // Sorting by key string means value order no longer matters. Children stay in file order and
    // are canonicalised one by one below.
    std::sort(sorted.begin(), sorted.end(), [](const QJsonValue& a, const QJsonValue& b) {
        return a.toObject().value(QStringLiteral("key")).toString() <
               b.toObject().value(QStringLiteral("key")).toString();
    });
    QJsonArray sortedValues;
    for (const QJsonValue& v : sorted) {
        sortedValues.append(v);
    }
    node.insert(QStringLiteral("values"), sortedValues);
    QJsonArray children;
    for (const QJsonValue& c : node.value(QStringLiteral("children")).toArray()) {
        children.append(Canonical(c.toObject(), false));
    }
    node.insert(QStringLiteral("children"), children);
    return node;
}

// A dump with every value turned into text as it reads back from an XML archive.
QJsonObject AsText(QJsonObject node) {
    // Rewrites each value as the XML round trip would return it and relabels it as text. This lets
    // a typed binary dump be compared with a dump of a file that went through XML.
    QJsonArray values;
    for (const QJsonValue& item : node.value(QStringLiteral("values")).toArray()) {
        QJsonObject v = item.toObject();
        const QString type = v.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("text")) {
            v.insert(QStringLiteral("value"), XmlReadsBack(v.value(QStringLiteral("value")).toString()));
        } else if (type == QLatin1String("int")) {
            // The integer becomes a decimal string, so -5 becomes "-5" and 2147483647 keeps all
            // its digits.
            v.insert(QStringLiteral("value"), QString::number(v.value(QStringLiteral("value")).toInteger()));
        } else if (type == QLatin1String("real")) {
            v.insert(QStringLiteral("value"),
                     ObjStoreText::FromDouble(v.value(QStringLiteral("value")).toDouble()));
        }
        // Set after the branches, so a value of any other type also ends up labelled as text with
        // its value unchanged.
        v.insert(QStringLiteral("type"), QStringLiteral("text"));
        values.append(v);
    }
    node.insert(QStringLiteral("values"), values);
    QJsonArray children;
    for (const QJsonValue& c : node.value(QStringLiteral("children")).toArray()) {
        children.append(AsText(c.toObject()));
    }
    node.insert(QStringLiteral("children"), children);
    return node;
}

// Serialised JSON is compared as text so that a failure prints both trees in full.
std::string Json(const QJsonObject& node) {
    return QJsonDocument(node).toJson().toStdString();
}

// Returns the first value whose key matches, or an empty object if none does, so a missing key
// shows up as an empty key in the later checks.
QJsonObject FindValue(const QJsonObject& node, const QString& key) {
    for (const QJsonValue& v : node.value(QStringLiteral("values")).toArray()) {
        if (v.toObject().value(QStringLiteral("key")).toString() == key) {
            return v.toObject();
        }
    }
    return {};
}

// Child names in file order, duplicates kept, for example {"A", "A", "C"} for the mixed tree.
QStringList Names(const QJsonObject& node) {
    QStringList names;
    for (const QJsonValue& c : node.value(QStringLiteral("children")).toArray()) {
        names << c.toObject().value(QStringLiteral("name")).toString();
    }
    return names;
}

std::uint32_t U32(const QByteArray& bytes, qsizetype offset) {
    // Reads four little-endian bytes at a byte offset without a bounds check; offset + 4 must not
    // exceed the array size.
    return qFromLittleEndian<std::uint32_t>(bytes.constData() + offset);
}

void PutU32(QByteArray& bytes, qsizetype offset, std::uint32_t value) {
    // Overwrites four bytes in place, little-endian; the array must already reach offset + 4.
    qToLittleEndian(value, bytes.data() + offset);
}

QByteArray Utf16Le(const QString& text) {
    // Starts with the UTF-16 little-endian byte order mark, then writes each UTF-16 code unit low
    // byte first. Characters outside the basic plane arrive as two QChar units and need no special
    // case.
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// --- the tool's command line --------------------------------------------------------------

struct UsageCase {
    const char* label;
    QStringList args;
    int exitCode;
    // Help requests expect exit code 0 with usage on standard output; malformed command lines
    // expect exit code 2 with usage on standard error.
    const char* stream;   // "out" or "err": where the usage text goes
    // Only a substring is checked, so several cases, such as NoFormat, give just the start of the
    // usage line.
    const char* usageOf;  // the usage line expected
};

// Google Test uses this to print the parameter in failure output; only the label is shown.
void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.label;
}

class VekCfgUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(VekCfgUsage, AnswersWithUsage) {
    const UsageCase& c = GetParam();
    const RunResult r = RunCfg(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    // Chooses which captured stream must contain the usage line; any value other than "out"
    // selects standard error.
    const QString& text = QLatin1String(c.stream) == QLatin1String("out") ? r.out : r.err;
    EXPECT_TRUE(text.contains(QLatin1String(c.usageOf))) << text.toStdString();
}

// The labels double as test name suffixes, so they must be unique and contain only identifier
// characters.
INSTANTIATE_TEST_SUITE_P(
    Commands, VekCfgUsage,
    ::testing::Values(
        UsageCase{"ToolHelp", {"--help"}, 0, "out", "Usage: vek-cfg <command>"},
        UsageCase{"DumpHelp", {"dump", "--help"}, 0, "out", "Usage: vek-cfg dump FILE"},
        UsageCase{
            "ConvertHelp", {"convert", "-h"}, 0, "out", "Usage: vek-cfg convert IN OUT --format xml|bin"},
        UsageCase{"CheckHelp", {"check", "--help"}, 0, "out", "Usage: vek-cfg check FILE"},
        UsageCase{"NoCommand", {}, 2, "err", "Usage: vek-cfg <command>"},
        UsageCase{"UnknownCommand", {"show", "x"}, 2, "err", "Usage: vek-cfg <command>"},
        UsageCase{"UnknownOption", {"dump", "--pretty", "x"}, 2, "err", "Usage: vek-cfg dump FILE"},
        UsageCase{"FormatOnDump", {"dump", "--format", "xml", "x"}, 2, "err", "Usage: vek-cfg dump FILE"},
        UsageCase{"MissingFile", {"check"}, 2, "err", "Usage: vek-cfg check FILE"},
        UsageCase{"ExtraFile", {"check", "a", "b"}, 2, "err", "Usage: vek-cfg check FILE"},
        UsageCase{"NoFormat", {"convert", "a", "b"}, 2, "err", "Usage: vek-cfg convert"},
        UsageCase{"BadFormat", {"convert", "a", "b", "--format=json"}, 2, "err", "Usage: vek-cfg convert"},
        UsageCase{
            "FormatWithoutValue", {"convert", "a", "b", "--format"}, 2, "err", "Usage: vek-cfg convert"},
        UsageCase{"AddNetHelp", {"add-net", "--help"}, 0, "out", "Usage: vek-cfg add-net --serial SERIAL"},
        UsageCase{"AddNetWithoutSerial",
                  {"add-net", "--password", "x", "--name", "a"},
                  2,
                  "err",
                  "Usage: vek-cfg add-net"},
        UsageCase{
            "OptionValueMissing", {"add-com", "--name", "a", "--port"}, 2, "err", "Usage: vek-cfg add-com"},
        UsageCase{"OptionOfAnotherCommand", {"add-lan", "--port", "1"}, 2, "err", "Usage: vek-cfg add-lan"},
        UsageCase{"EditWithoutChange", {"edit", "a"}, 2, "err", "Usage: vek-cfg edit DISPNAME"},
        UsageCase{"RefreshNeitherNameNorAll", {"refresh"}, 2, "err", "Usage: vek-cfg refresh DISPNAME|--all"},
        UsageCase{"ExportWithoutFile", {"export"}, 2, "err", "Usage: vek-cfg export FILE"}),
    [](const ::testing::TestParamInfo<UsageCase>& param) { return std::string(param.param.label); });

// --- dump ----------------------------------------------------------------------------------

class VekCfgDump : public ::testing::TestWithParam<int> {};

TEST_P(VekCfgDump, PrintsTreeWithTypesAndChineseTexts) {
    const int format = GetParam();
    // The binary archive keeps types and value order; the XML archive keeps neither, so the checks
    // below split on this flag.
    const bool binary = format == afBinary;
    const QString path =
        testenv::FreshDir(QStringLiteral("dump%1").arg(format)) + QStringLiteral("/mixed.arc");
    WriteMixedFile(path, format);

    const RunResult r = RunCfg({QStringLiteral("dump"), path});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject root = ParseDump(r);
    EXPECT_EQ(root.value(QStringLiteral("name")).toString(),
              binary ? QStringLiteral("BIN_OBJ_STORE") : QStringLiteral("XML_OBJ_STORE"));
    ASSERT_EQ(root.value(QStringLiteral("values")).toArray().size(),
              static_cast<qsizetype>(std::size(kValues)));
    for (qsizetype i = 0; i < static_cast<qsizetype>(std::size(kValues)); ++i) {
        const ValueSpec& spec = kValues[i];
        const QString key = QLatin1String(spec.key);
        // The binary archive keeps the writing order.
        const QJsonObject v =
            binary ? root.value(QStringLiteral("values")).toArray().at(i).toObject() : FindValue(root, key);
        ASSERT_EQ(v.value(QStringLiteral("key")).toString(), key);
        const QJsonValue value = v.value(QStringLiteral("value"));
        if (!binary) {
            // Every XML value dumps as text, including integers and reals.
            EXPECT_EQ(v.value(QStringLiteral("type")).toString(), QStringLiteral("text"));
            EXPECT_EQ(value.toString(), AsXmlText(spec)) << spec.key;
        } else if (spec.type == ovtInt) {
            EXPECT_EQ(v.value(QStringLiteral("type")).toString(), QStringLiteral("int"));
            // Typed values must come out as JSON numbers, not as quoted strings.
            EXPECT_TRUE(value.isDouble());
            EXPECT_EQ(value.toInteger(), spec.intValue);
        } else if (spec.type == ovtReal) {
            EXPECT_EQ(v.value(QStringLiteral("type")).toString(), QStringLiteral("real"));
            EXPECT_TRUE(value.isDouble());
            EXPECT_EQ(value.toDouble(), spec.realValue);
        } else {
            EXPECT_EQ(v.value(QStringLiteral("type")).toString(), QStringLiteral("text"));
            EXPECT_EQ(value.toString(), QString::fromUtf16(spec.text));
        }
    }
    EXPECT_EQ(Names(root), QStringList({"A", "A", "C"}));
    const QJsonObject firstA = root.value(QStringLiteral("children")).toArray().at(0).toObject();
    EXPECT_EQ(Names(firstA), QStringList({"B"}));
    const QJsonObject b = firstA.value(QStringLiteral("children")).toArray().at(0).toObject();
    EXPECT_EQ(FindValue(b, QStringLiteral("Name")).value(QStringLiteral("value")).toString(),
              QStringLiteral("变量"));
    // The second A, written empty, must dump an empty children array rather than inherit B from
    // its namesake.
    EXPECT_TRUE(root.value(QStringLiteral("children"))
                    .toArray()
                    .at(1)
                    .toObject()
                    .value(QStringLiteral("children"))
                    .toArray()
                    .isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Formats, VekCfgDump, ::testing::Values(afBinary, afXml),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == afBinary ? "Binary" : "Xml");
                         });

TEST(VekCfgDumpXml, ListsAttributesInFileOrder) {
    const QString path = testenv::FreshDir(QStringLiteral("dumporder")) + QStringLiteral("/order.xml");
    // Deliberately unsorted keys; the dump must keep the attribute order of the file, not an
    // alphabetical one.
    const QStringList keys = {"Zeta", "Alpha", "Mid", "Beta"};
    // The file is built by hand, not by the archive writer, so the attribute order is fixed by
    // this loop.
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<XML_OBJ_STORE");
    for (const QString& key : keys) {
        text += QStringLiteral(" %1=\"%2\"").arg(key, key.toLower());
    }
    text += QStringLiteral("/>\r\n");
    testenv::WriteFile(path, Utf16Le(text));

    const RunResult r = RunCfg({QStringLiteral("dump"), path});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    QStringList dumped;
    for (const QJsonValue& v : ParseDump(r).value(QStringLiteral("values")).toArray()) {
        dumped << v.toObject().value(QStringLiteral("key")).toString();
    }
    EXPECT_EQ(dumped, keys);
}

// --- convert ---------------------------------------------------------------------------------

struct RoundTrip {
    const char* label;
    int sourceFormat;
    // Writes the source file at the given path before any conversion runs.
    std::function<void(const QString&)> writeSource;
    bool typedSource;  // the source holds integers or reals, which XML turns into text
    // Only then is back expected to match src byte for byte in length.
    bool keepsLength;  // only text without lone line feeds: the round trip gives a file of the same length
    // Enables the extra check that the configuration loader reads the same projects from all three
    // files.
    bool isConfig;     // the source is a project configuration
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.label;
}

class VekCfgConvert : public ::testing::TestWithParam<RoundTrip> {};

// Source -> other format -> source format: the tree (values compared per key, since the XML
// writer's attribute order is its own) and the loaded configuration survive.
TEST_P(VekCfgConvert, RoundTripKeepsTreeAndConfiguration) {
    const RoundTrip& c = GetParam();
    const QString dir = testenv::FreshDir(QStringLiteral("convert_") + QLatin1String(c.label));
    const bool fromBinary = c.sourceFormat == afBinary;
    const QString src = dir + QStringLiteral("/source.arc");
    const QString mid = dir + QStringLiteral("/middle.arc");
    const QString back = dir + QStringLiteral("/back.arc");
    c.writeSource(src);
    const QString otherFormat = fromBinary ? QStringLiteral("xml") : QStringLiteral("bin");
    const QString sameFormat = fromBinary ? QStringLiteral("bin") : QStringLiteral("xml");

    // The first conversion passes the format as a separate argument and the second as
    // --format=VALUE, so both spellings are exercised.
    RunResult r = RunCfg({QStringLiteral("convert"), src, mid, QStringLiteral("--format"), otherFormat});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    r = RunCfg({QStringLiteral("convert"), mid, back, QStringLiteral("--format=") + sameFormat});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // Each file is of the requested kind.
    const QByteArray magic("\xFF\xCC\xFF\xF0", 4);
    // These leading bytes mark a binary archive: middle has them exactly when the source was XML,
    // and back has them exactly when the source was binary.
    EXPECT_EQ(testenv::ReadFile(mid).startsWith(magic), !fromBinary);
    EXPECT_EQ(testenv::ReadFile(back).startsWith(magic), fromBinary);
    // The XML file of the pair must start with the UTF-16 little-endian byte order mark.
    EXPECT_TRUE(testenv::ReadFile(fromBinary ? mid : back).startsWith(QByteArray("\xFF\xFE", 2)));

    const QJsonObject source = ParseDump(RunCfg({QStringLiteral("dump"), src}));
    const QJsonObject middle = ParseDump(RunCfg({QStringLiteral("dump"), mid}));
    const QJsonObject result = ParseDump(RunCfg({QStringLiteral("dump"), back}));
    // Integers and reals turn into text in XML and stay text when converted back to binary, so a
    // typed source is compared in its text form.
    const QJsonObject sourceAsText = c.typedSource ? AsText(source) : source;
    // From binary, the middle file is XML and matches the text form. From XML, the middle file is
    // binary, built from text values, and matches the source as it stands.
    EXPECT_EQ(Json(Canonical(middle)), Json(Canonical(fromBinary ? sourceAsText : source)));
    EXPECT_EQ(Json(Canonical(result)), Json(Canonical(sourceAsText)));
    if (c.keepsLength) {
        // Same values and nodes: the files have the same length whatever the value order.
        EXPECT_EQ(testenv::ReadFile(back).size(), testenv::ReadFile(src).size());
    }
    if (c.isConfig) {
        // Both the converted file and the restored file must load to the same projects as the
        // source, whichever format they are in.
        EXPECT_EQ(LoadedDescription(mid), LoadedDescription(src));
        EXPECT_EQ(LoadedDescription(back), LoadedDescription(src));
    }
}

void WriteTextOnlyBinary(const QString& path) {
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(path, afBinary);
    // Counts are stored as strings, so the binary file holds only text and converts without any
    // type loss.
    ar->WriteString(QStringLiteral("Count"), QStringLiteral("1"));
    ar->BeginObject(QStringLiteral("PRJ0"));
    ar->WriteString(QStringLiteral("Name"), QStringLiteral("12345678903"));
    ar->WriteString(QStringLiteral("DispName"), QStringLiteral("泵站一号"));
    ar->WriteString(QStringLiteral("Count"), QStringLiteral("0"));
    ar->EndObject();
    ASSERT_TRUE(ar->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, VekCfgConvert,
    ::testing::Values(RoundTrip{"BinaryConfig", afBinary, WriteBinaryConfig, true, false, true},
                      RoundTrip{"XmlConfig", afXml, WriteXmlConfig, false, true, true},
                      RoundTrip{"TextOnlyBinary", afBinary, WriteTextOnlyBinary, false, true, true},
                      RoundTrip{"MixedBinary", afBinary,
                                [](const QString& p) { WriteMixedFile(p, afBinary); }, true, false, false},
                      RoundTrip{"MixedXml", afXml, [](const QString& p) { WriteMixedFile(p, afXml); }, false,
                                false, false}),
    [](const ::testing::TestParamInfo<RoundTrip>& param) { return std::string(param.param.label); });

struct ConvertFailure {
    const char* label;
    std::function<void(const QString&)> writeInput;
    const char* format;
    // When true, the output path lies in a subfolder that FreshDir never creates, so writing it
    // must fail.
    bool outputInMissingFolder;
    const char* expected;  // a word the message must carry
};

void PrintTo(const ConvertFailure& c, std::ostream* os) {
    *os << c.label;
}

class VekCfgConvertFails : public ::testing::TestWithParam<ConvertFailure> {};

TEST_P(VekCfgConvertFails, ExitsNonZeroWithReason) {
    const ConvertFailure& c = GetParam();
    const QString dir = testenv::FreshDir(QStringLiteral("convfail_") + QLatin1String(c.label));
    const QString in = dir + QStringLiteral("/in.arc");
    const QString out =
        dir + (c.outputInMissingFolder ? QStringLiteral("/missing/out.arc") : QStringLiteral("/out.arc"));
    c.writeInput(in);
    const RunResult r =
        RunCfg({QStringLiteral("convert"), in, out, QStringLiteral("--format"), QLatin1String(c.format)});
    // Exit code 1 marks a failed operation, apart from the exit code 2 for usage errors. No output
    // file may be left behind.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String(c.expected))) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(out));
}

// The archive is written through the given callback, then closed, so each failure case needs only
// its own writes.
void WriteBinaryWith(const QString& path, const std::function<void(CQmObjAr&)>& fill) {
    std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(path, afBinary);
    fill(*ar);
    ASSERT_TRUE(ar->Close());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VekCfgConvertFails,
    ::testing::Values(ConvertFailure{"TruncatedInput",
                                     [](const QString& p) {
                                         WriteBinaryConfig(p);
                                         // Drops the last eight bytes of a valid archive; the
                                         // message must mention the size field.
                                         testenv::WriteFile(p, testenv::ReadFile(p).chopped(8));
                                     },
                                     "xml", false, "size field"},
                      ConvertFailure{"MissingInput", [](const QString&) {}, "bin", false, "not found"},
                      ConvertFailure{"UnwritableOutput", WriteXmlConfig, "bin", true, "cannot write"},
                      ConvertFailure{"UnwritableXmlOutput", WriteBinaryConfig, "xml", true, "cannot write"},
                      ConvertFailure{"NameNotXml",
                                     [](const QString& p) {
                                         WriteBinaryWith(p, [](CQmObjAr& ar) {
                                             // A name with a space in it is expected to make the
                                             // conversion to XML fail, with the offending name in
                                             // the message.
                                             ar.BeginObject(QStringLiteral("two words"));
                                             ar.EndObject();
                                         });
                                     },
                                     "xml", false, "two words"},
                      ConvertFailure{"KeyTwice",
                                     [](const QString& p) {
                                         WriteBinaryWith(p, [](CQmObjAr& ar) {
                                             // Two root values share one key, and conversion to
                                             // XML must refuse with a message containing "twice".
                                             ar.WriteInt(QStringLiteral("Count"), 1);
                                             ar.WriteInt(QStringLiteral("Count"), 2);
                                         });
                                     },
                                     "xml", false, "twice"},
                      ConvertFailure{"NodeIsItsOwnChild",
                                     [](const QString& p) {
                                         WriteBinaryWith(p, [](CQmObjAr& ar) {
                                             ar.BeginObject(QStringLiteral("A"));
                                             ar.BeginObject(QStringLiteral("B"));
                                             ar.EndObject();
                                             ar.EndObject();
                                         });
                                         QByteArray bytes = testenv::ReadFile(p);
                                         // Reads the u32 at byte 24 and adds 16 to get where node
                                         // 2's record starts; 2 is then written 24 bytes into that
                                         // record.
                                         const std::uint32_t nodeA =
                                             16 + U32(bytes, 16 + 8);   // record of node 2
                                         PutU32(bytes, nodeA + 24, 2);  // its child: itself
                                         testenv::WriteFile(p, bytes);
                                     },
                                     "bin", false, "not a child"},
                      ConvertFailure{"ControlCharacter",
                                     [](const QString& p) {
                                         WriteBinaryWith(p, [](CQmObjAr& ar) {
                                             // The value holds a control character, and the
                                             // refusal message must name the key, Bell.
                                             ar.WriteString(QStringLiteral("Bell"), QStringLiteral("a\x07z"));
                                         });
                                     },
                                     "xml", false, "Bell"}),
    [](const ::testing::TestParamInfo<ConvertFailure>& param) { return std::string(param.param.label); });

// --- check ---------------------------------------------------------------------------------

class VekCfgCheck : public ::testing::TestWithParam<int> {};

TEST_P(VekCfgCheck, SummarisesProjects) {
    const QString path =
        testenv::FreshDir(QStringLiteral("check%1").arg(GetParam())) + QStringLiteral("/VekOpc.Dat");
    if (GetParam() == afBinary) {
        WriteBinaryConfig(path);
    } else {
        WriteXmlConfig(path);
    }
    const RunResult r = RunCfg({QStringLiteral("check"), path});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // Tallies the expected counts from kProjects: 4 projects (Net 2, Com 1, Lan 1), 5 IO servers
    // and 3 + 8 + 0 + 5 = 16 variables.
    int kinds[3] = {0, 0, 0};
    int ioTotal = 0;
    int varTotal = 0;
    for (const PrjSpec& spec : kProjects) {
        ++kinds[spec.kind];
        ioTotal += spec.ioServers;
        varTotal += spec.ioServers * spec.varsPerIO;
    }
    EXPECT_TRUE(r.out.contains(QStringLiteral("Projects: %1 (Net %2, Com %3, Lan %4)")
                                   .arg(std::size(kProjects))
                                   .arg(kinds[pkNet])
                                   .arg(kinds[pkCom])
                                   .arg(kinds[pkLan])))
        << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains(QStringLiteral("Total: %1 IO servers, %2 variables").arg(ioTotal).arg(varTotal)))
        << r.out.toStdString();
    // One line per project, Net first, then Com, then Lan, as the loader orders them.
    const QStringList lines = r.out.split(QLatin1Char('\n'));
    // The index of the previously found line. Each next project line must appear later, which
    // checks the Net, Com, Lan order and the order within each kind.
    qsizetype last = -1;
    for (std::int32_t kind : {pkNet, pkCom, pkLan}) {
        for (const PrjSpec& spec : kProjects) {
            if (spec.kind != kind) {
                continue;
            }
            const QString kindName = kind == pkNet   ? QStringLiteral("Net")
                                     : kind == pkCom ? QStringLiteral("Com")
                                                     : QStringLiteral("Lan");
            const QString expected =
                QStringLiteral("%1  Name=%2  DispName=%3  IO servers: %4  variables: %5")
                    .arg(kindName, QString::fromUtf16(spec.name), QString::fromUtf16(spec.dispName))
                    .arg(spec.ioServers)
                    .arg(spec.ioServers * spec.varsPerIO);
            const auto it = std::find_if(lines.begin(), lines.end(),
                                         [&](const QString& l) { return l.trimmed() == expected; });
            ASSERT_NE(it, lines.end()) << expected.toStdString() << "\n" << r.out.toStdString();
            EXPECT_GT(it - lines.begin(), last);
            last = it - lines.begin();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, VekCfgCheck, ::testing::Values(afBinary, afXml),
                         [](const ::testing::TestParamInfo<int>& param) {
                             return std::string(param.param == afBinary ? "Binary" : "Xml");
                         });

struct Damage {
    const char* label;
    std::function<void(const QString&)> make;
    // A substring, not a full message, because the exact wording comes from the loader.
    const char* expected;  // a word of the fault the message must carry
};

void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.label;
}

class VekCfgCheckDamaged : public ::testing::TestWithParam<Damage> {};

// The tool reports the loader's own reason, and the reason names the fault.
TEST_P(VekCfgCheckDamaged, ExitsNonZeroNamingTheFault) {
    const Damage& c = GetParam();
    const QString path = testenv::FreshDir(QStringLiteral("damaged_") + QLatin1String(c.label)) +
                         QStringLiteral("/VekOpc.Dat");
    c.make(path);
    // The file is first loaded in-process to get the loader's reason; the case is void unless
    // loading fails with a non-empty reason.
    TOpcPlainCfgFile cfg;
    QString why;
    ASSERT_FALSE(LoadFromFile(cfg, path, &why));
    ASSERT_FALSE(why.isEmpty());

    const RunResult r = RunCfg({QStringLiteral("check"), path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(why)) << r.err.toStdString() << " / " << why.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String(c.expected))) << r.err.toStdString();
    // A failed check prints nothing to standard output, so no partial summary can be mistaken for
    // a result.
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
}

// Rewrites a file written by `write` with `change` applied to its bytes.
std::function<void(const QString&)> Damaged(void (*write)(const QString&),
                                            std::function<void(QByteArray&)> change) {
    // write and change are captured by value, so the returned callable stays usable after Damaged
    // returns.
    return [write, change](const QString& path) {
        write(path);
        QByteArray bytes = testenv::ReadFile(path);
        change(bytes);
        testenv::WriteFile(path, bytes);
    };
}

// An XML configuration whose IO server announces one variable more than it holds.
void WriteXmlMissingVar(const QString& path) {
    // The IO server declares Count="3" but holds only V0 and V1, so the loader must name the
    // missing V2.
    testenv::WriteFile(
        path, Utf16Le(QStringLiteral(
                  "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                  "<XML_OBJ_STORE Count=\"1\" ComCount=\"0\" LanCount=\"0\">\r\n"
                  "  <PRJ0 ComType=\"0\" Name=\"12345678903\" DispName=\"泵站一号\" Count=\"1\">\r\n"
                  "    <IO0 Name=\"IO-0\" StrMD5=\"00112233445566778899AABBCCDDEEFF\" Count=\"3\">\r\n"
                  "      <V0 ID=\"1\" Name=\"温度0\" Type=\"1\" RW=\"0\" Hide=\"0\" NetType=\"2\"/>\r\n"
                  "      <V1 ID=\"2\" Name=\"温度1\" Type=\"1\" RW=\"0\" Hide=\"0\" NetType=\"2\"/>\r\n"
                  "    </IO0>\r\n"
                  "  </PRJ0>\r\n"
                  "</XML_OBJ_STORE>\r\n")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VekCfgCheckDamaged,
    ::testing::Values(
        Damage{"TruncatedBinary", Damaged(WriteBinaryConfig, [](QByteArray& b) { b.chop(b.size() / 3); }),
               "size"},
        Damage{"SizeFieldPlusOne",
               Damaged(WriteBinaryConfig, [](QByteArray& b) { PutU32(b, 4, U32(b, 4) + 1); }), "size"},
        Damage{"HeaderOnly", Damaged(WriteBinaryConfig, [](QByteArray& b) { b.truncate(16); }), "short"},
        Damage{"RecordOutsideImage",
               Damaged(WriteBinaryConfig,
                       [](QByteArray& b) { PutU32(b, 16 + 8, static_cast<std::uint32_t>(b.size())); }),
               "record 2"},
        Damage{"ChildNumberOutOfRange",
               Damaged(WriteBinaryConfig,
                       [](QByteArray& b) {
                           // The value 100000 written at byte 24 of node 1's record must be
                           // rejected as a child number out of range.
                           const std::uint32_t root = 16 + U32(b, 16 + 4);  // record of node 1
                           PutU32(b, root + 24, 100000);                    // its first child
                       }),
               "child number"},
        Damage{"MalformedXml", Damaged(WriteXmlConfig, [](QByteArray& b) { b.chop(b.size() / 2 | 1); }),
               "XML"},
        Damage{
            "XmlNotAnArchive",
            [](const QString& p) { testenv::WriteFile(p, "<?xml version=\"1.0\"?><config Count=\"1\"/>"); },
            "config"},
        Damage{"XmlCountWithoutNode", WriteXmlMissingVar, "V2"},
        Damage{"MissingFile", [](const QString&) {}, "not found"}),
    [](const ::testing::TestParamInfo<Damage>& param) { return std::string(param.param.label); });

}  // namespace
