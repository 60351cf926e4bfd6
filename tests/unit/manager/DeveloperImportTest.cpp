// Import of a device's variables from a developer project file: the mapping table by project
// kind, the replacement of the IO servers, and damaged files that leave the project unchanged.

#include "common/ObjStore.h"
#include "common/OpcCfgPlain.h"
#include "manager/model/DeveloperImport.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// One variable as it is written to the project file. netW and netR are stored as NetW and NetR,
// and they decide RW and Hide after the import.
struct DevVar {
    const char* name;
    int type;
    int netType;
    int netW;
    int netR;
};

// What a written developer project leaves out or announces wrongly.
struct Damage {
    bool noBasicOpt = false;
    bool noDictMgr = false;
    std::optional<int> count;  // VCount instead of the number of variables
};

// Writes an XML archive with a BasicOpt node (project name and dictionary checksum) and a DictMgr
// node holding VCount and one VarN node per variable. Damage can leave out either node, or
// announce a VCount that differs from the number of Var nodes written.
QString WriteProject(const QString& name, const std::vector<DevVar>& vars, const Damage& damage = {}) {
    const QString path = testenv::FreshDir(QStringLiteral("developer-import")) + QLatin1Char('/') + name;
    const std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(path, afXml);
    if (!damage.noBasicOpt) {
        ar->BeginObject(QStringLiteral("BasicOpt"));
        ar->WriteString(QStringLiteral("PrjName"), QStringLiteral("Boiler"));
        ar->WriteString(QStringLiteral("DictCheckSum"), QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
        ar->EndObject();
    }
    if (!damage.noDictMgr) {
        ar->BeginObject(QStringLiteral("DictMgr"));
        // count overrides only the announced VCount; the Var nodes still follow vars. So count 4
        // with three variables leaves Var3 missing, and count -1 or 65537 with no variables
        // announces nodes that are absent.
        ar->WriteInt(QStringLiteral("VCount"), damage.count.value_or(static_cast<int>(vars.size())));
        for (std::size_t i = 0; i < vars.size(); ++i) {
            ar->BeginObject(QStringLiteral("Var") + QString::number(i));
            ar->WriteString(QStringLiteral("Name"), QString::fromUtf8(vars[i].name));
            ar->WriteInt(QStringLiteral("Type"), vars[i].type);
            ar->WriteInt(QStringLiteral("NetDataType"), vars[i].netType);
            ar->WriteInt(QStringLiteral("NetW"), vars[i].netW);
            ar->WriteInt(QStringLiteral("NetR"), vars[i].netR);
            ar->WriteInt(QStringLiteral("Pri"), 1);
            ar->EndObject();
        }
        ar->EndObject();
    }
    // The archive must close successfully before the import reads the file, or the file on disk
    // may be incomplete.
    EXPECT_TRUE(ar->Close());
    return path;
}

// Closed is neither written nor read over the network, Level is read only, and SetPoint is written
// only.
const std::vector<DevVar> kVars = {{"Closed", 1, 1, 0, 0}, {"Level", 2, 4, 0, 1}, {"SetPoint", 3, 8, 1, 0}};

// A project with two IO servers and a checksum of its own.
std::unique_ptr<TOpcNetClientCfg> PrjWithTwoIOServers(TOpcPlainCfgFile& cfg, std::int32_t kind) {
    // Any kind other than pkNet or pkCom gets a LAN project.
    auto prj = kind == pkNet ? cfg.NewNetPrj() : kind == pkCom ? cfg.NewComPrj() : cfg.NewLanPrj();
    // The "OLD" checksum and the two marked IO servers let each test see whether the import
    // replaced them or left the project untouched.
    prj->DictCheckSum = QStringLiteral("OLD");
    for (const char* name : {"A", "B"}) {
        prj->IOServers.push_back(prj->NewIOServer());
        prj->IOServers.back()->Name = QString::fromLatin1(name);
        prj->IOServers.back()->StrMD5 = QStringLiteral("5EC0DE0123456789ABCDEF0123456789");
    }
    return prj;
}

}  // namespace

TEST(DeveloperImport, MapsTheVariablesByProjectKind) {
    const QString file = WriteProject(QStringLiteral("boiler.VEKPRJ"), kVars);
    // Hidden flags of Closed (NetW 0, NetR 0), Level (NetR only), SetPoint (NetW).
    const struct {
        std::int32_t kind;
        bool hidden[3];
    } cases[] = {
        {pkNet, {true, false, false}}, {pkLan, {true, false, false}}, {pkCom, {false, false, false}}};
    TOpcPlainCfgFile cfg;
    for (const auto& c : cases) {
        auto prj = PrjWithTwoIOServers(cfg, c.kind);
        QString why;
        // why carries the reason on failure, so printing it explains an unexpected refusal.
        ASSERT_TRUE(ImportDeveloperProject(*prj, file, &why)) << why.toStdString();
        EXPECT_EQ(prj->DictCheckSum, QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
        // The two IO servers are replaced by a single one named after PrjName, with StrMD5
        // cleared. DictCheckSum is taken from BasicOpt.
        ASSERT_EQ(prj->IOServers.size(), 1u);
        const TOpcIOServerCfg& io = *prj->IOServers.front();
        EXPECT_EQ(io.Name, QStringLiteral("Boiler"));
        EXPECT_TRUE(io.StrMD5.isEmpty());
        ASSERT_EQ(io.Vars.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const TOpcCfgVar& var = io.Vars[i];
            // IDs are the zero-based positions of the variables in the file.
            EXPECT_EQ(var.ID, static_cast<std::int32_t>(i));
            EXPECT_EQ(var.Name, QString::fromUtf8(kVars[i].name));
            EXPECT_EQ(var.Type, kVars[i].type);
            EXPECT_EQ(var.NetType, kVars[i].netType);
            // RW is 0 for a variable with NetW set and 1 otherwise, so SetPoint gets 0 while
            // Closed and Level get 1.
            EXPECT_EQ(var.RW, kVars[i].netW != 0 ? 0 : 1) << i;
            // Net and LAN projects hide only Closed, which has neither NetW nor NetR. COM projects
            // hide none of the three.
            EXPECT_EQ(var.Hide, c.hidden[i]) << c.kind << " " << i;
        }
    }
}

// Every damaged input must fail with a reason and leave both IO servers and the OLD checksum in
// place. The project therefore changes only when the whole file reads.
TEST(DeveloperImport, ADamagedFileKeepsTheProjectAsItWas) {
    const QString dir = testenv::FreshDir(QStringLiteral("developer-import-bad"));
    testenv::WriteFile(dir + QStringLiteral("/garbage.VEKPRJ"), QByteArray("not an archive at all"));
    const struct {
        const char* what;
        QString file;
    } cases[] = {
        {"missing file", dir + QStringLiteral("/missing.VEKPRJ")},
        {"not an archive", dir + QStringLiteral("/garbage.VEKPRJ")},
        {"no BasicOpt", WriteProject(QStringLiteral("nobasic.VEKPRJ"), kVars,
                                     Damage{.noBasicOpt = true, .count = std::nullopt})},
        {"no DictMgr", WriteProject(QStringLiteral("nodict.VEKPRJ"), kVars,
                                    Damage{.noDictMgr = true, .count = std::nullopt})},
        {"a Var node missing", WriteProject(QStringLiteral("short.VEKPRJ"), kVars, Damage{.count = 4})},
        {"a negative count", WriteProject(QStringLiteral("negative.VEKPRJ"), {}, Damage{.count = -1})},
        {"a count too large", WriteProject(QStringLiteral("huge.VEKPRJ"), {}, Damage{.count = 65537})},
    };
    TOpcPlainCfgFile cfg;
    for (const auto& c : cases) {
        auto prj = PrjWithTwoIOServers(cfg, pkNet);
        QString why;
        EXPECT_FALSE(ImportDeveloperProject(*prj, c.file, &why)) << c.what;
        EXPECT_FALSE(why.isEmpty()) << c.what;
        EXPECT_EQ(prj->IOServers.size(), 2u) << c.what;
        EXPECT_EQ(prj->DictCheckSum, QStringLiteral("OLD")) << c.what;
    }
}
