// The address space of a server object over the main object's projects: the tree, its lookups and
// browse moves, and the hooks into the run-time variables.

#include "common/OpcCfgPlain.h"
#include "platform/Folders.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "unit/com/ComTestSupport.h"
#include "unit/link/LinkFakes.h"

#include <gtest/gtest.h>
#include <QFile>

#include <functional>

namespace {

void AddProject(TOpcCfgFile& cfg, const QString& name, const QString& display,
                const std::vector<std::pair<QString, std::vector<TOpcCfgVar>>>& ioServers) {
    cfg.Projects.push_back(cfg.NewNetPrj());
    TOpcNetClientCfg& prj = *cfg.Projects.back();
    prj.Name = name;
    prj.DispName = display;
    prj.Password = QStringLiteral("pw");
    prj.Address = QStringLiteral("login.test");
    for (const auto& [ioName, vars] : ioServers) {
        prj.IOServers.push_back(prj.NewIOServer());
        prj.IOServers.back()->Name = ioName;
        prj.IOServers.back()->Vars = vars;
    }
}

// ID, name, type (1 switch, 2 integer, 3 float, 4 text), hidden.
TOpcCfgVar Var(int id, const char* name, int type, bool hidden = false) {
    return TOpcCfgVar{id, QString::fromUtf8(name), type, 0, type == 3 ? 8 : 4, hidden};
}

class NameSpace : public ComLeakCheck {
  protected:
    void SetUp() override {
        ComLeakCheck::SetUp();
        QFile::remove(platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
    }
    void TearDown() override {
        ReleaseServer();
        main_.reset();
        ComLeakCheck::TearDown();
    }

    void Boot(const std::function<void(TOpcCfgFile&)>& build) {
        TOpcPlainCfgFile cfg;
        build(cfg);
        ASSERT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
        TServerEnvironment env;
        env.Link.Clock = &clock_;
        env.Link.Pause = [](int) {};
        env.Link.Notices = &notices_;
        env.Link.Transports = [this](TOpcBaseNetClient&, const QString& host, int port, int) {
            return std::make_unique<linktest::CaptureTransport>(sent_, host, port);
        };
        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")}, std::move(env));
        main_->Prepare();
        server_ = CreateServerObject<TQmBaseOPCServer>(clock_);
        server_->AddRef();
    }
    void ReleaseServer() {
        if (server_ != nullptr) {
            server_->Release();
            server_ = nullptr;
        }
    }

    QStringList Flat(VARTYPE type = VT_EMPTY) const {
        QStringList list;
        server_->FillFlatItemList(list, type);
        return list;
    }
    TValueProxy& Leaf(const QString& id) const {
        auto* leaf = static_cast<TValueProxy*>(server_->FindProxy(id));
        EXPECT_NE(leaf, nullptr) << id.toStdString();
        return *leaf;
    }
    static double Number(TValueProxy& leaf) {
        VARIANT v = leaf.value();
        VARIANT r8;
        VariantInit(&r8);
        EXPECT_EQ(VariantChangeType(&r8, &v, 0, VT_R8), S_OK);
        VariantClear(&v);
        return r8.dblVal;
    }
    TVekPrjGroup& Prj(std::size_t i) const { return static_cast<TVekPrjGroup&>(*main_->Projects[i]); }

    platform::FakeClock clock_{2000000};
    linktest::RecordingNotices notices_;
    std::vector<TQmPacket> sent_;
    std::unique_ptr<TVekMain> main_;
    TQmBaseOPCServer* server_ = nullptr;
};

}  // namespace

TEST_F(NameSpace, OneBranchPerProjectWithTheFirstIOServersVisibleVariables) {
    Boot([](TOpcCfgFile& cfg) {
        AddProject(cfg, "10000000008", "Dev1",
                   {{"Main",
                     {Var(1, "Pump", 1), Var(2, "Count", 2), Var(3, "Secret", 3, true), Var(4, "Note", 4)}}});
        AddProject(cfg, "10000000017", "Dev 2", {{"A", {Var(1, "a1", 3)}}, {"B", {Var(1, "b1", 2)}}});
        AddProject(cfg, "10000000026", "NoIO", {});
    });
    const QStringList system = {"$$ForceRefresh", "$$IOServerCommInfo", "$$IOServerInfo", "$$IOServerState",
                                "$$RegCommInfo",  "$$RegInfo",          "$$RegState"};
    QStringList expected = {"$$Count"};
    for (const QString& leaf : system) {
        expected << "Dev1." + leaf;
    }
    expected << "Dev1.Count"
             << "Dev1.Note"
             << "Dev1.Pump";
    for (const QString& leaf : system) {
        expected << "Dev 2." + leaf;
    }
    expected << "Dev 2.a1"
             << "NoIO.$$RegCommInfo"
             << "NoIO.$$RegInfo"
             << "NoIO.$$RegState";
    EXPECT_EQ(Flat(), expected);  // each branch: its leaves sorted, then its branches in order
    EXPECT_EQ(server_->ItemCount(), expected.size());

    QStringList branches;
    server_->FillGroupList(branches, VT_EMPTY);
    EXPECT_EQ(branches, (QStringList{"Dev1", "Dev 2", "NoIO"}));
    EXPECT_EQ(
        Flat(VT_BSTR),
        (QStringList{"Dev1.$$IOServerCommInfo", "Dev1.$$IOServerInfo", "Dev1.$$RegCommInfo", "Dev1.$$RegInfo",
                     "Dev1.Note", "Dev 2.$$IOServerCommInfo", "Dev 2.$$IOServerInfo", "Dev 2.$$RegCommInfo",
                     "Dev 2.$$RegInfo", "NoIO.$$RegCommInfo", "NoIO.$$RegInfo"}));

    const struct {
        const char* id;
        VARTYPE type;
        bool writable;
    } leaves[] = {{"dev1.PUMP", VT_BOOL, true},      {"Dev1.count", VT_I4, true},
                  {"DEV1.Note", VT_BSTR, true},      {"dev 2.A1", VT_R4, true},
                  {"dev1.$$regstate", VT_I4, false}, {"Dev1.$$ForceRefresh", VT_I4, true},
                  {"$$count", VT_I4, false}};
    for (const auto& l : leaves) {
        TValueProxy& leaf = Leaf(QString::fromLatin1(l.id));
        EXPECT_EQ(leaf.datatype(), l.type) << l.id;
        EXPECT_EQ(leaf.writeable(), l.writable) << l.id;
        EXPECT_EQ(leaf.quality(), 192) << l.id;
    }
    EXPECT_EQ(server_->FindProxy("Dev1.Secret"), nullptr);
    EXPECT_EQ(server_->FindProxy("Dev 2.b1"), nullptr);  // only the first IO server is published

    EXPECT_EQ(server_->ExpandFullName("Count"), QString());  // not at the root
    ASSERT_EQ(server_->ChangePosDown("Dev1"), S_OK);
    EXPECT_EQ(server_->ExpandFullName("count"), "Dev1.Count");
    EXPECT_EQ(server_->ExpandFullName("Dev 2.a1"), "Dev 2.a1");
    QStringList here;
    server_->FillLeafItemList(here, VT_I4);
    EXPECT_EQ(here, (QStringList{"$$ForceRefresh", "$$IOServerState", "$$RegState", "Count"}));
}

TEST_F(NameSpace, BrowseMovesAndDelimitedPaths) {
    Boot([](TOpcCfgFile& cfg) {
        AddProject(cfg, "10000000008", "Dev1", {{"Main", {Var(1, "v", 2)}}});
        AddProject(cfg, "10000000017", "Dev 2", {});
    });
    const struct {
        const char* path;
        HRESULT result;
        const char* at;  // the branch whose leaves the position then lists
    } moves[] = {
        {"Dev1", S_OK, "Dev1"},      {"", S_OK, ""},           {"Dev1/Sub", E_FAIL, ""},
        {"dev1", E_FAIL, ""},        {"Dev 2", E_FAIL, ""},    {"\"Dev 2\"", S_OK, "Dev 2"},
        {"Dev1\\", E_FAIL, "Dev 2"}, {"  Dev1", S_OK, "Dev1"},
    };
    for (const auto& m : moves) {
        EXPECT_EQ(server_->ChangePosTo(QString::fromLatin1(m.path)), m.result) << m.path;
        QStringList leaves;
        server_->FillFlatItemList(leaves, VT_EMPTY);
        const QString at = QString::fromLatin1(m.at);
        EXPECT_EQ(leaves.front().startsWith(at.isEmpty() ? "$$Count" : at + "."), true) << m.path;
    }
    EXPECT_EQ(server_->ChangePosUp(), S_OK);
    EXPECT_EQ(server_->ChangePosUp(), E_FAIL);  // at the root
    EXPECT_EQ(server_->ChangePosDown(""), E_FAIL);
    EXPECT_EQ(server_->ChangePosDown("Dev 2"), S_OK);

    const struct {
        const char* text;
        QStringList parts;
    } splits[] = {
        {"a.b", {"a", "b"}},
        {"a b", {"a", "b"}},
        {"\"a b\".c", {"a b", "c"}},
        {"a..b", {"a", "", "b"}},
        {"a.", {"a", ""}},
        {" a . b ", {"a", "b"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
    };
    for (const auto& s : splits) {
        EXPECT_EQ(TQmBaseOPCServer::SplitDelimited(QString::fromLatin1(s.text)), s.parts) << s.text;
    }
    EXPECT_EQ(server_->RemoveSelfNamePrefix("vekopcserver.vekopc.Dev1"), ".Dev1");
}

TEST_F(NameSpace, LeavesReadAndWriteTheRunTimeCore) {
    Boot([](TOpcCfgFile& cfg) {
        AddProject(cfg, "10000000008", "Dev1", {{"Main", {Var(1, "Count", 2), Var(2, "Temp", 3)}}});
    });
    TVekIOServer& io = Prj(0).IO(0);
    EXPECT_EQ(Number(Leaf("$$Count")), 0);
    main_->StepProjects();  // the project starts connecting
    EXPECT_EQ(Number(Leaf("$$Count")), 1);

    // A device never found: the written value is kept, its quality is bad.
    TValueProxy& count = Leaf("Dev1.Count");
    ASSERT_TRUE(count.Write(MakeVariantR8(2.7)));
    EXPECT_EQ(io.WriteQueue.size(), 1u);
    EXPECT_EQ(Number(count), 2.0);
    EXPECT_EQ(count.quality(), 0);
    VARIANT text = MakeVariantBstr(u"many");
    EXPECT_FALSE(count.Write(text));  // does not convert: nothing is queued
    VariantClear(&text);
    EXPECT_EQ(io.WriteQueue.size(), 1u);

    TValueProxy& refresh = Leaf("Dev1.$$ForceRefresh");
    const struct {
        VARIANT value;
        bool taken;
        int forceRefresh;
    } writes[] = {{MakeVariantI4(1), true, 1},
                  {MakeVariantI4(2), true, 0},
                  {MakeVariantR8(1.0), true, 1},
                  {MakeVariantBstr(u"x"), false, 1}};
    for (auto w : writes) {
        EXPECT_EQ(refresh.Write(w.value), w.taken);
        EXPECT_EQ(io.ForceRefresh, w.forceRefresh);
        EXPECT_EQ(Number(refresh), w.forceRefresh);
        VariantClear(&w.value);
    }
    EXPECT_FALSE(Leaf("Dev1.$$RegState").Write(MakeVariantI4(3)));  // read-only

    VARIANT info = Leaf("Dev1.$$RegInfo").value();
    ASSERT_EQ(info.vt, VT_BSTR);
    EXPECT_TRUE(QString::fromUtf16(info.bstrVal).startsWith("ErrCode=(无)\r\nState=开始连接服务器\r\n"));
    VariantClear(&info);
}

TEST_F(NameSpace, AServerWithoutProjectsHoldsTheCountAlone) {
    Boot([](TOpcCfgFile&) {});
    EXPECT_EQ(Flat(), QStringList{"$$Count"});
    EXPECT_EQ(Number(Leaf("$$Count")), 0);
}
