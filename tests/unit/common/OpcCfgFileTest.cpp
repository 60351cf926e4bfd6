/*
 * Tests the OPC client configuration: net, COM and LAN projects with IO servers and variables,
 * saved through the object archive and loaded back. Before each test, the fixture deletes the
 * registry's Software key and reloads protocol settings, so password stores and the scrambling
 * table start from their built-in state. Tests cover round trips in both archive formats and the
 * saved XML's layout and attribute set. They also cover where passwords go, file permissions,
 * password scrambling, fixes made after loading, and rejected files leaving the in-memory
 * configuration as it was.
 */
#include "common/OpcCfgFile.h"
#include "common/OpcCfgPlain.h"
#include "common/ProtocolSettings.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDomDocument>
#include <QFile>

namespace {

// The manager's password store, the registry key a NoSavePass password is written to by
// configurations built with it.
const QString kStore = kManagerPasswordKey;

// Creates the project through the factory for its kind; any kind other than pkNet and pkCom gets a
// LAN project. The returned reference is to the element now owned by cfg.Projects.
TOpcNetClientCfg& AddProject(TOpcCfgFile& cfg, std::int32_t kind, const QString& name) {
    auto prj = kind == pkNet ? cfg.NewNetPrj() : kind == pkCom ? cfg.NewComPrj() : cfg.NewLanPrj();
    prj->Name = name;
    prj->DispName = QStringLiteral("站") + name;
    cfg.Projects.push_back(std::move(prj));
    return *cfg.Projects.back();
}

// A digest is set only when there are variables. Variable fields vary with i (i % 4, i % 2, only i
// == 2 true), so a field dropped or swapped in a round trip shows up.
TOpcIOServerCfg& AddIOServer(TOpcNetClientCfg& prj, const QString& name, int vars) {
    prj.IOServers.push_back(prj.NewIOServer());
    TOpcIOServerCfg& io = *prj.IOServers.back();
    io.Name = name;
    io.StrMD5 = vars > 0 ? QStringLiteral("0123456789ABCDEF0123456789ABCDEF") : QString();
    for (int i = 0; i < vars; ++i) {
        io.Vars.push_back(TOpcCfgVar{i + 1, QStringLiteral("温度%1").arg(i), i % 4, i % 2, 7, i == 2});
    }
    return io;
}

// Writes cfg in the given archive format (the manager always writes XML; binary files are read too).
void SaveAs(TOpcCfgFile& cfg, const QString& file, int format) {
    auto ar = OpenArchiveForStore(file, format);
    cfg.LoadStore(*ar);
    // ASSERT_TRUE in a void helper ends only this helper; the calling test carries on.
    ASSERT_TRUE(ar->Close());
}

// Returns the document even when setContent fails; the failure is only reported through the
// expectation.
QDomDocument ReadXml(const QString& file) {
    QDomDocument doc;
    EXPECT_TRUE(doc.setContent(testenv::ReadFile(file)));
    return doc;
}

QStringList ChildNames(const QDomElement& e) {
    QStringList names;
    for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) {
        names << c.tagName();
    }
    return names;
}

class OpcCfgFileTest : public ::testing::Test {
  protected:
    // The registry key is deleted before Reload, so settings written by an earlier test are not
    // carried over. Each test also gets an empty directory.
    void SetUp() override {
        platform::Registry(platform::RegRoot::LocalMachine).DeleteKey("Software");
        ProtocolSettings::Reload();
        dir_ = testenv::FreshDir("cfg");
    }
    QString File(const QString& name) const { return dir_ + "/" + name; }
    QString dir_;
};

}  // namespace

// Covers all three project kinds, a non-ASCII password, both address pairs and an IO server
// without variables. Each format is saved with SaveAs and loaded with LoadFromFile, which finds
// the format itself.
TEST_F(OpcCfgFileTest, FullConfigurationRoundTripsInBothFormats) {
    TOpcPlainCfgFile cfg(kStore);
    TOpcNetClientCfg& net = AddProject(cfg, pkNet, "12345678903");
    net.Password = QStringLiteral("pa$s密码");
    net.Address = "host.example";
    net.Port = 7251;
    net.AddressBak = "bak.example";
    net.PortBak = 7252;
    net.Server_RefreshDelayMS = 1500;
    net.ClientPri = 2;
    AddIOServer(net, "IO-A", 5);
    AddIOServer(net, QStringLiteral("空"), 0);
    TOpcNetClientCfg& com = AddProject(cfg, pkCom, "com");
    com.ComNumber = 3;
    com.ComBaud = 19200;
    com.ComSlaveID = 9;
    com.OptLevel = 2;
    com.DictCheckSum = "CHK";
    TOpcNetClientCfg& lan = AddProject(cfg, pkLan, "lan");
    lan.IpName = "10.0.0.7:7300";
    AddIOServer(lan, "L", 3);

    for (int format : {int{afXml}, int{afBinary}}) {
        // The format number in the name keeps the XML and binary files apart.
        const QString file = File(QString("full%1.dat").arg(format));
        SaveAs(cfg, file, format);
        TOpcPlainCfgFile loaded(kStore);
        QString why;
        ASSERT_TRUE(LoadFromFile(loaded, file, &why)) << why.toStdString();
        ASSERT_EQ(loaded.Projects.size(), 3u);
        for (std::size_t p = 0; p < 3; ++p) {
            const TOpcNetClientCfg& a = *cfg.Projects[p];
            const TOpcNetClientCfg& b = *loaded.Projects[p];
            // Owner must point at the loaded configuration, and each IO server's Owner at its
            // loaded project, not at the objects in cfg.
            EXPECT_EQ(b.Owner, &loaded);
            EXPECT_EQ(std::tie(a.ComType, a.ComNumber, a.ComBaud, a.ComSlaveID, a.OptLevel, a.Port, a.PortBak,
                               a.Server_RefreshDelayMS, a.ClientPri, a.NoSavePass),
                      std::tie(b.ComType, b.ComNumber, b.ComBaud, b.ComSlaveID, b.OptLevel, b.Port, b.PortBak,
                               b.Server_RefreshDelayMS, b.ClientPri, b.NoSavePass));
            EXPECT_EQ(QStringList({a.DictCheckSum, a.Name, a.Password, a.Address, a.DispName, a.AddressBak,
                                   a.IpName}),
                      QStringList({b.DictCheckSum, b.Name, b.Password, b.Address, b.DispName, b.AddressBak,
                                   b.IpName}));
            ASSERT_EQ(a.IOServers.size(), b.IOServers.size());
            for (std::size_t i = 0; i < a.IOServers.size(); ++i) {
                EXPECT_EQ(b.IOServers[i]->Owner, &b);
                EXPECT_EQ(a.IOServers[i]->Name, b.IOServers[i]->Name);
                EXPECT_EQ(a.IOServers[i]->StrMD5, b.IOServers[i]->StrMD5);
                EXPECT_EQ(a.IOServers[i]->Vars, b.IOServers[i]->Vars);
            }
        }
    }
}

// Projects are stored grouped by kind, with their own counts and node names. The COM project was
// added first and is written first, yet loading orders projects net, then COM, then LAN.
TEST_F(OpcCfgFileTest, ProjectsAreStoredByKindAndLoadNetComLan) {
    TOpcPlainCfgFile cfg;
    AddProject(cfg, pkCom, "c0");
    AddProject(cfg, pkNet, "n0");
    AddProject(cfg, pkNet, "n1");
    const QString file = File("order.Dat");
    ASSERT_TRUE(SaveToFile(cfg, file));

    const QDomElement root = ReadXml(file).documentElement();
    EXPECT_EQ(root.attribute("Count"), "2");
    EXPECT_EQ(root.attribute("ComCount"), "1");
    EXPECT_EQ(root.attribute("LanCount"), "0");
    EXPECT_EQ(ChildNames(root), QStringList({"ComPrj0", "PRJ0", "PRJ1"}));
    const QDomElement prj = root.firstChildElement("PRJ0");
    QStringList keys;
    const QDomNamedNodeMap attrs = prj.attributes();
    for (int i = 0; i < attrs.count(); ++i) {
        keys << attrs.item(i).nodeName();
    }
    keys.sort();
    // With NoSavePass false the password is stored as EPass and no plain Password attribute
    // appears. Both lists are sorted, so the check does not depend on the order QDomNamedNodeMap
    // returns attributes.
    QStringList expected = {"ComType",    "ComNumber",    "ComBaud",  "ComSlaveID",
                            "OptLevel",   "DictCheckSum", "Name",     "NoSavePass",
                            "EPass",      "Address",      "DispName", "Port",
                            "AddressBak", "IpName",       "PortBak",  "Server_RefreshDelayMS",
                            "ClientPri",  "Count"};
    expected.sort();
    EXPECT_EQ(keys, expected);

    TOpcPlainCfgFile loaded;
    ASSERT_TRUE(LoadFromFile(loaded, file));
    QStringList names;
    for (const auto& p : loaded.Projects) {
        names << p->Name;
    }
    EXPECT_EQ(names, QStringList({"n0", "n1", "c0"}));
}

// With NoSavePass the password leaves the file and goes, scrambled, to the store the configuration
// was made with. Loading with another store's key yields an empty password and does not create
// that key.
TEST_F(OpcCfgFileTest, NoSavePassKeepsThePasswordInTheRegistry) {
    TOpcPlainCfgFile cfg(kStore);
    TOpcNetClientCfg& prj = AddProject(cfg, pkNet, "12345678903");
    prj.Password = "secret";
    prj.NoSavePass = true;
    const QString file = File("nosave.Dat");
    ASSERT_TRUE(SaveToFile(cfg, file));

    const QDomElement node = ReadXml(file).documentElement().firstChildElement("PRJ0");
    EXPECT_FALSE(node.hasAttribute("EPass"));
    EXPECT_FALSE(node.hasAttribute("Password"));
    EXPECT_EQ(node.attribute("NoSavePass"), "1");
    EXPECT_EQ(ReadSavedPasswordFrom(kManagerPasswordKey, "12345678903"), ScramblePassword("secret"));
    EXPECT_TRUE(ReadSavedPasswordFrom(kServerPasswordKey, "12345678903").isEmpty());

    TOpcPlainCfgFile loaded(kStore);
    ASSERT_TRUE(LoadFromFile(loaded, file));
    EXPECT_TRUE(loaded.Projects[0]->NoSavePass);
    EXPECT_EQ(loaded.Projects[0]->Password, "secret");

    TOpcPlainCfgFile server(kServerPasswordKey);  // the server's store knows nothing yet
    ASSERT_TRUE(LoadFromFile(server, file));
    EXPECT_TRUE(server.Projects[0]->Password.isEmpty());
    EXPECT_FALSE(platform::Registry(platform::RegRoot::LocalMachine).KeyExists(kServerPasswordKey));
}

TEST_F(OpcCfgFileTest, SavedFilesAreTheOwnersAlone) {
    // Under the usual mask a new file would be readable by everyone, and a replaced file keeps its
    // mode unless the writer narrows it.
    const testenv::ScopedUmask mask(022);
    TOpcPlainCfgFile cfg(kStore);
    AddProject(cfg, pkNet, "12345678903").Password = "secret";
    ASSERT_TRUE(QDir(dir_).mkpath(QStringLiteral("工程配置")));
    const struct {
        QString file;
        int format;
        bool replaces;  // a file readable by everyone is there before
    } cases[] = {
        {"VekOpc.Dat", afXml, false},
        {"VekOpc.Dat", afXml, true},
        {QStringLiteral("工程配置/plant.opccfg"), afXml, false},
        {"plant.bin", afBinary, true},
    };
    // The cases are a new XML file, a replaced one, one under a non-ASCII subdirectory and a
    // replaced binary file. Each must end with mode 0600 and still load the password.
    for (const auto& c : cases) {
        const QString path = File(c.file);
        SCOPED_TRACE(path.toStdString() + (c.replaces ? " replaced" : " new"));
        QFile::remove(path);
        if (c.replaces) {
            testenv::WriteFile(path, "old");
            ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ReadGroup | QFileDevice::ReadOther));
        }
        if (c.format == afXml) {
            ASSERT_TRUE(SaveToFile(cfg, path));  // as the manager saves the shared file and exports
        } else {
            SaveAs(cfg, path, c.format);
        }
        EXPECT_EQ(testenv::PermissionBits(path), static_cast<mode_t>(0600));
        TOpcPlainCfgFile loaded(kStore);
        ASSERT_TRUE(LoadFromFile(loaded, path));
        ASSERT_EQ(loaded.Projects.size(), 1u);
        EXPECT_EQ(loaded.Projects[0]->Password, "secret");
    }
}

// A plain Password attribute is read when EPass is empty. Saving writes the scrambled form to
// EPass and drops Password.
TEST_F(OpcCfgFileTest, PlainPasswordIsReadAndRewrittenScrambled) {
    const QString file = File("plain.Dat");
    testenv::WriteFile(file, R"(<?xml version="1.0"?>
<XML_OBJ_STORE Count="1"><PRJ0 Name="1" EPass="" Password="open sesame"/></XML_OBJ_STORE>)");
    TOpcPlainCfgFile cfg;
    ASSERT_TRUE(LoadFromFile(cfg, file));
    EXPECT_EQ(cfg.Projects[0]->Password, "open sesame");

    ASSERT_TRUE(SaveToFile(cfg, file));
    const QDomElement node = ReadXml(file).documentElement().firstChildElement("PRJ0");
    EXPECT_EQ(node.attribute("EPass"), ScramblePassword("open sesame"));
    EXPECT_FALSE(node.hasAttribute("Password"));
}

TEST_F(OpcCfgFileTest, ScramblingRoundTripsAndIsAlwaysSixtyFourDigits) {
    // The built-in table as 64 hex digits; an empty password scrambles to exactly this text.
    const QString table = "3A1F216CD703925E457A182B6E4CF011A368593D840ECB57B6221D796245AF33";
    EXPECT_EQ(ScramblePassword(""), table);
    EXPECT_EQ(ScramblePassword("A").left(4), "7B1F");  // 0x1F3A + 0x41, low byte first
    const QString full = QStringLiteral("0123456789abcdef");
    // Every length from 0 to 16 scrambles to 64 hex digits and unscrambles to the same password.
    for (qsizetype n = 0; n <= 16; ++n) {
        const QString pw = full.left(n);
        const QString s = ScramblePassword(pw);
        EXPECT_EQ(s.size(), 64);
        EXPECT_EQ(UnscramblePassword(s), pw);
    }
    EXPECT_EQ(UnscramblePassword(ScramblePassword(QStringLiteral("密码ÿ\u00A0x"))),
              QStringLiteral("密码ÿ\u00A0x"));
    EXPECT_EQ(UnscramblePassword(ScramblePassword(full + "XYZ")), full);  // at most 16 characters
    // Empty, too short and non-hex inputs unscramble to the empty string.
    for (const char* bad : {"", "12", "ZZ1F216CD703925E457A182B6E4CF011A368593D840ECB57B6221D796245AF33"}) {
        EXPECT_TRUE(UnscramblePassword(bad).isEmpty()) << bad;
    }
}

// A 64-digit PasswordTable value in the protocol settings key replaces the built-in table once
// ProtocolSettings::Reload runs. A value that is not hex is ignored, and scrambling matches the
// built-in result again.
TEST_F(OpcCfgFileTest, ScramblingTableComesFromTheProtocolSetting) {
    const QString before = ScramblePassword("pw");
    platform::Registry reg(platform::RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKey(ProtocolSettings::kKey, true));
    reg.WriteString("PasswordTable", QString(64, '0'));
    ProtocolSettings::Reload();
    EXPECT_EQ(ScramblePassword("pw").left(8), "70007700");
    reg.WriteString("PasswordTable", "not hex");  // ignored: the built-in table applies
    ProtocolSettings::Reload();
    EXPECT_EQ(ScramblePassword("pw"), before);
}

// An IO server without variables is saved with Count 0, its StrMD5 as set, and no child nodes.
// Loading clears the digest.
TEST_F(OpcCfgFileTest, EmptyIOServerHasNoVariableNodesAndLosesItsDigest) {
    TOpcPlainCfgFile cfg;
    AddIOServer(AddProject(cfg, pkNet, "n"), "io", 0).StrMD5 = "FFFF";
    const QString file = File("empty-io.Dat");
    ASSERT_TRUE(SaveToFile(cfg, file));
    const QDomElement io = ReadXml(file).documentElement().firstChildElement("PRJ0").firstChildElement("IO0");
    EXPECT_EQ(io.attribute("Count"), "0");
    EXPECT_EQ(io.attribute("StrMD5"), "FFFF");
    EXPECT_TRUE(ChildNames(io).isEmpty());

    TOpcPlainCfgFile loaded;
    ASSERT_TRUE(LoadFromFile(loaded, file));
    EXPECT_TRUE(loaded.Projects[0]->IOServers[0]->StrMD5.isEmpty());
}

// When a project's address is one of the built-in hosts and its backup is empty, AfterLoad fills
// in a fixed backup host and PortBak 7300. Addresses are matched without regard to case. Other
// hosts, or a backup already set, leave AddressBak as it was and PortBak at 0.
TEST_F(OpcCfgFileTest, AfterLoadCompletesTheBackupOfBuiltInServers) {
    struct Case {
        const char* address;
        const char* backup;
        const char* expectedBackup;
        int expectedPortBak;
    };
    const Case cases[] = {
        {"LOGIN.vek-a.example", "", "login2.vek-a.example", 7300},
        {"vek-b.example", "", "backup.vek-b.example", 7300},
        {"WWW.VEK-B.EXAMPLE", "", "backup.vek-b.example", 7300},
        {"other.example", "", "", 0},
        {"vek-b.example", "mine.example", "mine.example", 0},
    };
    TOpcPlainCfgFile cfg;
    for (const Case& c : cases) {
        TOpcNetClientCfg& p = AddProject(cfg, pkNet, c.address);
        p.Address = c.address;
        p.AddressBak = c.backup;
        p.Port = 7300;
    }
    const QString file = File("builtin.Dat");
    ASSERT_TRUE(SaveToFile(cfg, file));
    TOpcPlainCfgFile loaded;
    ASSERT_TRUE(LoadFromFile(loaded, file));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(loaded.Projects[i]->AddressBak, cases[i].expectedBackup) << cases[i].address;
        EXPECT_EQ(loaded.Projects[i]->PortBak, cases[i].expectedPortBak) << cases[i].address;
    }

    // LoginHostA and LoginHostABak add a host pair after Reload. A direct AfterLoad call applies
    // it, again matching the address without regard to case.
    platform::Registry reg(platform::RegRoot::LocalMachine);
    ASSERT_TRUE(reg.OpenKey(ProtocolSettings::kKey, true));
    reg.WriteString("LoginHostA", "plant-login.example");
    reg.WriteString("LoginHostABak", "plant-login2.example");
    ProtocolSettings::Reload();
    TOpcPlainCfgFile custom;
    TOpcNetClientCfg& p = AddProject(custom, pkNet, "x");
    p.Address = "Plant-Login.example";
    p.AfterLoad();
    EXPECT_EQ(p.AddressBak, "plant-login2.example");
}

TEST_F(OpcCfgFileTest, RejectedFileLeavesTheConfigurationUnchanged) {
    TOpcPlainCfgFile source;
    AddIOServer(AddProject(source, pkNet, "n"), "io", 3);
    const QString bin = File("src.bin");
    SaveAs(source, bin, afBinary);
    QByteArray truncated = testenv::ReadFile(bin);
    truncated.chop(8);

    struct Case {
        const char* what;
        QByteArray bytes;
        const char* fault;
    };
    // The cases are a Count naming an absent variable node, a negative or huge count, unclosed
    // XML, and a binary file 8 bytes short. The reason must contain the listed word, case ignored.
    const Case cases[] = {
        {"missing variable node",
         R"(<XML_OBJ_STORE Count="1"><PRJ0 Count="1"><IO0 Count="2"><V0 ID="1"/></IO0></PRJ0></XML_OBJ_STORE>)",
         "V1"},
        {"negative count", R"(<XML_OBJ_STORE Count="-1"/>)", "Count"},
        {"huge variable count",
         R"(<XML_OBJ_STORE Count="1"><PRJ0 Count="1"><IO0 Count="2000000000"/></PRJ0></XML_OBJ_STORE>)",
         "Count"},
        {"malformed XML", "<XML_OBJ_STORE Count=\"1\"><PRJ0>", "malformed"},
        {"truncated binary", truncated, "size"},
    };
    for (const Case& c : cases) {
        TOpcPlainCfgFile cfg;
        AddProject(cfg, pkLan, "keep");
        const QString file = File("bad.Dat");
        testenv::WriteFile(file, c.bytes);
        QString why;
        EXPECT_FALSE(LoadFromFile(cfg, file, &why)) << c.what;
        EXPECT_TRUE(why.contains(c.fault, Qt::CaseInsensitive)) << c.what << ": " << why.toStdString();
        // The project added before the load must survive each rejected file, so a failed load does
        // not replace the configuration.
        ASSERT_EQ(cfg.Projects.size(), 1u) << c.what;
        EXPECT_EQ(cfg.Projects[0]->Name, "keep");
    }
    TOpcPlainCfgFile cfg;
    QString why;
    EXPECT_FALSE(LoadFromFile(cfg, File("does-not-exist.Dat"), &why));
    EXPECT_TRUE(why.contains("not found"));
}

// Count 2 plus LanCount 1 gives three projects. Missing nodes keep defaults: PRJ0 has an empty
// name, and the LAN project exists with only its kind set.
TEST_F(OpcCfgFileTest, MissingProjectNodesKeepTheirDefaults) {
    const QString file = File("sparse.Dat");
    testenv::WriteFile(
        file, R"(<XML_OBJ_STORE Count="2" LanCount="1"><PRJ1 Name="second" Port="x"/></XML_OBJ_STORE>)");
    TOpcPlainCfgFile cfg;
    ASSERT_TRUE(LoadFromFile(cfg, file));
    ASSERT_EQ(cfg.Projects.size(), 3u);
    EXPECT_TRUE(cfg.Projects[0]->Name.isEmpty());
    EXPECT_EQ(cfg.Projects[1]->Name, "second");
    EXPECT_EQ(cfg.Projects[1]->Port, 0);  // unparsable integer text: the default
    EXPECT_EQ(cfg.Projects[2]->ComType, pkLan);
}
