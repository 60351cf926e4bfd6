// The address space of a server object over the main object's projects: the tree, its lookups and
// browse moves, and the hooks into the run-time variables.

#include "common/OpcCfgPlain.h"
#include "platform/Folders.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/opc/opc_utils.h"
#include "unit/com/ComTestSupport.h"
#include "unit/link/LinkFakes.h"

#include <gtest/gtest.h>
#include <QFile>

#include <functional>
#include <thread>

namespace {

// Appends a net project that has one IO server per pair, kept in the given order. Only the first
// IO server's variables are published. An empty list gives a project with no IO server, which
// still gets the three $$Reg leaves.
void AddProject(TOpcCfgFile& cfg, const QString& name, const QString& display,
                const std::vector<std::pair<QString, std::vector<TOpcCfgVar>>>& ioServers) {
    cfg.Projects.push_back(cfg.NewNetPrj());
    // Taken after the push_back, so the reference is to the object the config holds.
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
    // The flag in the last field hides the variable: it is then absent from the address space and
    // FindProxy returns null for it.
    return TOpcCfgVar{id, QString::fromUtf8(name), type, 0, type == 3 ? 8 : 4, hidden};
}

// TearDown drops the server's reference first, then the main object, and only then runs the base
// TearDown, so no server reference is left when the base class finishes.
class NameSpace : public ComLeakCheck {
  protected:
    void SetUp() override {
        ComLeakCheck::SetUp();
        // Removes the stored config so that nothing saved by an earlier test is left for this one.
        QFile::remove(platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
    }
    void TearDown() override {
        ReleaseServer();
        main_.reset();
        ComLeakCheck::TearDown();
    }

    // Fills a plain config through build, saves it where the main object's Prepare loads it, and
    // boots with "-K". Every transport the projects open appends its packets to sent_, and all
    // clocks are clock_. The server object is made after Prepare, so it sees the prepared
    // projects.
    void Boot(const std::function<void(TOpcCfgFile&)>& build) {
        TOpcPlainCfgFile cfg;
        build(cfg);
        ASSERT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
        TServerEnvironment env;
        env.Link.Clock = &clock_;
        env.Link.Notices = &notices_;
        env.Link.Resolver = std::make_shared<linktest::FixedResolver>();
        // Each project endpoint gets its own capture transport. All of them write into the one
        // sent_ list.
        env.Link.Transports = [this](TOpcBaseNetClient&, const TNetEndpoint& endpoint, int) {
            return std::make_unique<linktest::CaptureTransport>(sent_, endpoint);
        };
        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")}, std::move(env));
        main_->Prepare();
        server_ = CreateServerObject<TQmBaseOPCServer>(clock_);
        // The fixture holds exactly one reference. ReleaseServer drops it and nulls the pointer,
        // so a second call does nothing.
        server_->AddRef();
    }
    void ReleaseServer() {
        if (server_ != nullptr) {
            server_->Release();
            server_ = nullptr;
        }
    }

    // Full dotted names of the leaves, listed from the current browse position. VT_EMPTY means no
    // type filter.
    QStringList Flat(VARTYPE type = VT_EMPTY) const {
        QStringList list;
        server_->FillFlatItemList(list, type);
        return list;
    }
    // FindProxy ignores case: "dev1.PUMP" finds "Dev1.Pump". The cast assumes the proxy found is a
    // leaf.
    TValueProxy& Leaf(const QString& id) const {
        auto* leaf = static_cast<TValueProxy*>(server_->FindProxy(id));
        EXPECT_NE(leaf, nullptr) << id.toStdString();
        return *leaf;
    }
    // Converts the leaf's value to double. For example, a VT_I4 of 1 gives 1.0. The copy of the
    // value is cleared; r8 holds no allocation.
    static double Number(TValueProxy& leaf) {
        VARIANT v = leaf.value();
        VARIANT r8;
        VariantInit(&r8);
        EXPECT_EQ(VariantChangeType(&r8, &v, 0, VT_R8), S_OK);
        VariantClear(&v);
        return r8.dblVal;
    }
    // i must index an existing project; the cast assumes a TVekPrjGroup.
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
    // The root's own leaf comes first. Then each branch follows in config order, not sorted
    // ("Dev1" comes before "Dev 2" although ' ' sorts below '1'), with its leaves sorted; '$'
    // sorts before the letters.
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
    // Dev 2 shows only a1: "b1" belongs to its second IO server. NoIO has no IO server, so it
    // lacks the $$ForceRefresh and $$IOServer leaves.
    expected << "Dev 2.a1"
             << "NoIO.$$RegCommInfo"
             << "NoIO.$$RegInfo"
             << "NoIO.$$RegState";
    EXPECT_EQ(Flat(), expected);  // each branch: its leaves sorted, then its branches in order
    // That is 1 + 10 + 8 + 3 = 22 leaves.
    EXPECT_EQ(server_->ItemCount(), expected.size());

    QStringList branches;
    server_->FillGroupList(branches, VT_EMPTY);
    EXPECT_EQ(branches, (QStringList{"Dev1", "Dev 2", "NoIO"}));
    // The text leaves are the Info and CommInfo system leaves plus the type-4 variable Note.
    EXPECT_EQ(
        Flat(VT_BSTR),
        (QStringList{"Dev1.$$IOServerCommInfo", "Dev1.$$IOServerInfo", "Dev1.$$RegCommInfo", "Dev1.$$RegInfo",
                     "Dev1.Note", "Dev 2.$$IOServerCommInfo", "Dev 2.$$IOServerInfo", "Dev 2.$$RegCommInfo",
                     "Dev 2.$$RegInfo", "NoIO.$$RegCommInfo", "NoIO.$$RegInfo"}));

    // Types map 1 to VT_BOOL, 2 to VT_I4, 3 to VT_R4 and 4 to VT_BSTR. $$RegState and the root
    // $$Count are read-only, while $$ForceRefresh can be written.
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
        // Before any step, every one of these leaves reports quality 192.
        EXPECT_EQ(leaf.quality(), 192) << l.id;
    }
    EXPECT_EQ(server_->FindProxy("Dev1.Secret"), nullptr);
    EXPECT_EQ(server_->FindProxy("Dev 2.b1"), nullptr);  // only the first IO server is published

    // ExpandFullName resolves against the browse position. At the root "Count" names no leaf, so
    // the result is empty. Inside Dev1 the same name comes back in its stored case, and a full
    // name still expands to itself.
    EXPECT_EQ(server_->ExpandFullName("Count"), QString());  // not at the root
    ASSERT_EQ(server_->ChangePosDown("Dev1"), S_OK);
    EXPECT_EQ(server_->ExpandFullName("count"), "Dev1.Count");
    EXPECT_EQ(server_->ExpandFullName("Dev 2.a1"), "Dev 2.a1");
    QStringList here;
    // Lists only the current branch's leaves, by short name: the three integer system leaves and
    // the integer variable, sorted.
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
    // ChangePosTo moves from the root, and its matching is case-sensitive ("dev1" fails). An
    // unquoted space splits the path into two parts, so "Dev 2" fails while the quoted form works.
    // Leading spaces are dropped. A failed move keeps the previous position: after "Dev1\\" fails,
    // the position is still Dev 2.
    for (const auto& m : moves) {
        EXPECT_EQ(server_->ChangePosTo(QString::fromLatin1(m.path)), m.result) << m.path;
        QStringList leaves;
        server_->FillFlatItemList(leaves, VT_EMPTY);
        const QString at = QString::fromLatin1(m.at);
        // The flat list still holds full names. At the root it starts with "$$Count"; inside a
        // branch it starts with that branch's name and a dot.
        EXPECT_EQ(leaves.front().startsWith(at.isEmpty() ? "$$Count" : at + "."), true) << m.path;
    }
    // The last move left the position at Dev1, so one move up reaches the root.
    EXPECT_EQ(server_->ChangePosUp(), S_OK);
    EXPECT_EQ(server_->ChangePosUp(), E_FAIL);  // at the root
    // ChangePosDown takes a single name, so "Dev 2" needs no quotes there, while an empty name
    // fails.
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
    // Dots and spaces both separate parts, and spaces around a dot are dropped. Quotes group a
    // part, and a doubled quote inside them is one literal quote. Adjacent dots, or a trailing
    // dot, give an empty part.
    for (const auto& s : splits) {
        EXPECT_EQ(TQmBaseOPCServer::SplitDelimited(QString::fromLatin1(s.text)), s.parts) << s.text;
    }
    // The leading dot stays in the result.
    EXPECT_EQ(server_->RemoveSelfNamePrefix("vekopcserver.vekopc.Dev1"), ".Dev1");
}

TEST_F(NameSpace, LeavesReadAndWriteTheRunTimeCore) {
    Boot([](TOpcCfgFile& cfg) {
        AddProject(cfg, "10000000008", "Dev1", {{"Main", {Var(1, "Count", 2), Var(2, "Temp", 3)}}});
    });
    TVekIOServer& io = Prj(0).IO(0);
    // $$Count follows the step: 0 before the first step, 1 once the single project starts
    // connecting.
    EXPECT_EQ(Number(Leaf("$$Count")), 0);
    main_->StepProjects();  // the project starts connecting
    EXPECT_EQ(Number(Leaf("$$Count")), 1);

    // A device never found: the write waits, converted as OPC converts (half to even); the leaf
    // shows no value, waiting for the device's first.
    TValueProxy& count = Leaf("Dev1.Count");
    // 2.5 is queued as 2.0, because half rounds to the even neighbour; 3.5 would give 4.
    ASSERT_EQ(count.Write(MakeVariantR8(2.5)), S_OK);
    ASSERT_EQ(io.WriteQueue.size(), 1u);
    EXPECT_EQ(io.WriteQueue.back().Value, 2.0);
    VARIANT none = count.value();
    EXPECT_EQ(none.vt, VT_EMPTY);
    EXPECT_EQ(count.quality(), kQualityWaitingForInitialData);

    // What a variable cannot hold is refused before anything is queued.
    const struct {
        const char* leaf;
        VARIANT value;
        HRESULT error;
    } refused[] = {{"Dev1.Count", MakeVariantBstr(u"many"), OPC_E_BADTYPE},
                   {"Dev1.Count", MakeVariantR8(3e9), OPC_E_RANGE},
                   {"Dev1.Temp", MakeVariantR8(1e300), OPC_E_RANGE}};
    // Each entry is copied, and clearing the copy frees the BSTR that entry points at. Each entry
    // is visited once, so each string is freed once.
    for (auto r : refused) {
        EXPECT_EQ(Leaf(r.leaf).Write(r.value), r.error) << r.leaf;
        VariantClear(&r.value);
    }
    // None of the refused writes reached the queue: it still holds only the 2.0.
    EXPECT_EQ(io.WriteQueue.size(), 1u);

    // From the start of a stop no write is taken: what was taken is being flushed and counted.
    main_->BeginStop();
    // After BeginStop the variable refuses writes with E_FAIL, yet $$ForceRefresh below still
    // takes them.
    EXPECT_EQ(count.Write(MakeVariantI4(5)), E_FAIL);
    EXPECT_EQ(io.WriteQueue.size(), 1u);

    TValueProxy& refresh = Leaf("Dev1.$$ForceRefresh");
    const struct {
        VARIANT value;
        HRESULT result;
        int forceRefresh;
    } writes[] = {{MakeVariantI4(1), S_OK, 1},
                  {MakeVariantI4(2), S_OK, 0},
                  {MakeVariantR8(1.0), S_OK, 1},
                  {MakeVariantBstr(u"x"), OPC_E_BADTYPE, 1}};
    // Only a value equal to 1 sets ForceRefresh: 2 clears it, and 1.0 sets it again. A text value
    // is refused and leaves it as it was. The leaf reads back the IO server's field.
    for (auto w : writes) {
        EXPECT_EQ(refresh.Write(w.value), w.result);
        EXPECT_EQ(io.ForceRefresh, w.forceRefresh);
        EXPECT_EQ(Number(refresh), w.forceRefresh);
        VariantClear(&w.value);
    }
    EXPECT_EQ(Leaf("Dev1.$$RegState").Write(MakeVariantI4(3)), OPC_E_BADRIGHTS);

    VARIANT info = Leaf("Dev1.$$RegInfo").value();
    ASSERT_EQ(info.vt, VT_BSTR);
    // The text begins with the error-code and state lines, each ended by CR LF.
    EXPECT_TRUE(QString::fromUtf16(info.bstrVal).startsWith("ErrCode=(无)\r\nState=开始连接服务器\r\n"));
    VariantClear(&info);
}

TEST_F(NameSpace, AServerWithoutProjectsHoldsTheCountAlone) {
    Boot([](TOpcCfgFile&) {});
    EXPECT_EQ(Flat(), QStringList{"$$Count"});
    EXPECT_EQ(Number(Leaf("$$Count")), 0);
}

// An OPC client on a thread of its own reads each variable in its canonical type when it asks for
// none, and in the type it asks for otherwise; a read-only variable is readable only.
TEST_F(NameSpace, ClientsReadCanonicalOrRequestedTypesAndCannotWriteReadOnlyVariables) {
    Boot([](TOpcCfgFile& cfg) {
        AddProject(cfg, "10000000008", "Dev1",
                   {{"Main",
                     {Var(1, "Pump", 1), Var(2, "Count", 2), Var(3, "Temp", 3),
                      TOpcCfgVar{4, QStringLiteral("Fixed"), 2, 1, 4, false}}}});
    });
    TVekIOServer& io = Prj(0).IO(0);
    const double deviceValues[] = {1, 7, 2.5, 40};
    // Sets the values straight on the variable items in ID order, so reads deliver them although
    // no device ever connected.
    for (std::size_t i = 0; i < std::size(deviceValues); ++i) {
        io.VarItems[i]->Value = deviceValues[i];
        io.VarItems[i]->HasValue = true;
    }

    struct Item {
        const char16_t* id;
        VARTYPE requested;
        VARTYPE canonical;
        VARTYPE delivered;
        const char* value;  // the delivered value as text
        DWORD rights;
    };
    // Rights 3 is readable plus writable. A requested type changes only the delivered value: true
    // read as VT_I4 gives -1.
    const Item items[] = {
        {u"Dev1.Pump", VT_EMPTY, VT_BOOL, VT_BOOL, "True", 3},
        {u"Dev1.Pump", VT_BOOL, VT_BOOL, VT_BOOL, "True", 3},
        {u"Dev1.Pump", VT_I4, VT_BOOL, VT_I4, "-1", 3},
        {u"Dev1.Count", VT_EMPTY, VT_I4, VT_I4, "7", 3},
        {u"Dev1.Count", VT_I4, VT_I4, VT_I4, "7", 3},
        {u"Dev1.Count", VT_R8, VT_I4, VT_R8, "7", 3},
        {u"Dev1.Temp", VT_EMPTY, VT_R4, VT_R4, "2.5", 3},
        {u"Dev1.Temp", VT_R4, VT_R4, VT_R4, "2.5", 3},
        {u"Dev1.Temp", VT_BSTR, VT_R4, VT_BSTR, "2.5", 3},
        {u"Dev1.Fixed", VT_EMPTY, VT_I4, VT_I4, "40", OPC_READABLE},
    };
    const auto text = [](const VARIANT& v) {
        VARIANT t;
        VariantInit(&t);
        EXPECT_EQ(VariantChangeType(&t, &v, 0, VT_BSTR), S_OK);
        const QString out = QString::fromUtf16(t.bstrVal);
        VariantClear(&t);
        return out;
    };

    // Runs every OPC call on a thread other than the test's. The checks on the queue wait for
    // join.
    std::thread client([&] {
        IOPCServer* opc = nullptr;
        ASSERT_EQ(server_->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(&opc)), S_OK);
        OPCHANDLE group = 0;
        DWORD rate = 0;
        IOPCItemMgt* mgt = nullptr;
        ASSERT_EQ(opc->AddGroup(u"g", TRUE, 1000, 1, nullptr, nullptr, 0, &group, &rate, IID_IOPCItemMgt,
                                reinterpret_cast<IUnknown**>(&mgt)),
                  S_OK);
        std::vector<OPCITEMDEF> defs;
        for (const Item& item : items) {
            defs.push_back(
                OPCITEMDEF{nullptr, const_cast<LPWSTR>(item.id), TRUE, 0, 0, nullptr, item.requested, 0});
        }
        const auto n = static_cast<DWORD>(defs.size());
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        // The result and error arrays are allocated by the server, and the client frees them with
        // CoTaskMemFree.
        ASSERT_EQ(mgt->AddItems(n, defs.data(), &results, &errors), S_OK);
        std::vector<OPCHANDLE> handles;
        for (DWORD i = 0; i < n; ++i) {
            EXPECT_EQ(results[i].vtCanonicalDataType, items[i].canonical) << i;
            EXPECT_EQ(results[i].dwAccessRights, items[i].rights) << i;
            handles.push_back(results[i].hServer);
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errors);

        IOPCSyncIO* sync = nullptr;
        ASSERT_EQ(mgt->QueryInterface(IID_IOPCSyncIO, reinterpret_cast<void**>(&sync)), S_OK);
        OPCITEMSTATE* states = nullptr;
        ASSERT_EQ(sync->Read(OPC_DS_DEVICE, n, handles.data(), &states, &errors), S_OK);
        for (DWORD i = 0; i < n; ++i) {
            EXPECT_EQ(states[i].vDataValue.vt, items[i].delivered) << i;
            EXPECT_EQ(text(states[i].vDataValue), QString::fromLatin1(items[i].value)) << i;
            VariantClear(&states[i].vDataValue);
        }
        CoTaskMemFree(states);
        CoTaskMemFree(errors);

        // The read-only variable refuses the write, the float one beyond its range, the integer one
        // a number it cannot hold; the one beside them takes it.
        VARIANT values[4] = {MakeVariantI4(41), MakeVariantR8(1e300), MakeVariantR8(-3e9), MakeVariantI4(8)};
        OPCHANDLE writeTo[4] = {handles[9], handles[6], handles[3], handles[3]};
        ASSERT_EQ(sync->Write(4, writeTo, values, &errors), S_FALSE);
        EXPECT_EQ(std::vector<HRESULT>(errors, errors + 4),
                  (std::vector<HRESULT>{OPC_E_BADRIGHTS, OPC_E_RANGE, OPC_E_RANGE, S_OK}));
        CoTaskMemFree(errors);
        sync->Release();
        mgt->Release();
        EXPECT_EQ(opc->RemoveGroup(group, TRUE), S_OK);
        opc->Release();
    });
    client.join();
    // Only the accepted write to Count was queued, and Fixed keeps its device value of 40.
    ASSERT_EQ(io.WriteQueue.size(), 1u);
    EXPECT_EQ(io.WriteQueue.front().pVar, io.VarItems[1].get());
    EXPECT_EQ(io.VarItems[3]->Value, 40);
}

// The OPC-specific properties 1 to 6, answered from the item, for a variable and a system leaf.
TEST_F(NameSpace, ItemPropertiesComeFromTheItem) {
    Boot([](TOpcCfgFile& cfg) {
        AddProject(cfg, "10000000008", "Dev1",
                   {{"Main", {Var(1, "Temp", 3), TOpcCfgVar{2, QStringLiteral("Fixed"), 2, 1, 4, false}}}});
    });
    TVekIOServer& io = Prj(0).IO(0);
    io.VarItems[0]->Value = 2.5;
    io.VarItems[0]->Valid = true;
    io.VarItems[0]->HasValue = true;
    // With this net error the device counts as not communicating, and $$RegState reads the error's
    // value.
    Prj(0).NetError = neSerial;
    IOPCItemProperties* props = nullptr;
    ASSERT_EQ(server_->QueryInterface(IID_IOPCItemProperties, reinterpret_cast<void**>(&props)), S_OK);

    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    std::u16string temp = u"Dev1.Temp";
    ASSERT_EQ(props->QueryAvailableProperties(temp.data(), &count, &ids, &descriptions, &types), S_OK);
    ASSERT_EQ(count, 6u);
    const char* names[] = {"Item Canonical DataType", "Item Value",         "Item Quality",
                           "Item Timestamp",          "Item Access Rights", "Server Scan Rate"};
    const VARTYPE kinds[] = {VT_I2, VT_VARIANT, VT_I2, VT_DATE, VT_I4, VT_R4};
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(ids[i], i + 1);
        EXPECT_EQ(FromOleStr(descriptions[i]), QString::fromLatin1(names[i]));
        EXPECT_EQ(types[i], kinds[i]);
        // Each description is freed first, then the three arrays.
        CoTaskMemFree(descriptions[i]);
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);

    struct Case {
        const char16_t* id;
        VARTYPE canonical;
        VARTYPE valueType;
        double value;
        int quality;
        LONG rights;
    };
    // The device is not communicating: the variable's quality is bad, and one it never delivered
    // has no value; system leaves are good.
    const Case cases[] = {
        {u"Dev1.Temp", VT_R4, VT_R4, 2.5, 0, OPC_READABLE | OPC_WRITEABLE},
        {u"Dev1.Fixed", VT_I4, VT_EMPTY, 0, kQualityWaitingForInitialData, OPC_READABLE},
        {u"Dev1.$$RegState", VT_I4, VT_I4, static_cast<double>(neSerial), 192, OPC_READABLE},
    };
    // Taken before the calls, so every timestamp property must be at or after it.
    const double before = NowAsDate();
    for (const Case& c : cases) {
        std::u16string id = c.id;
        // ID 7 is not offered. Its error is OPC_E_INVALID_PID and its value VT_EMPTY, which makes
        // the whole call return S_FALSE.
        DWORD pids[] = {1, 2, 3, 4, 5, 6, 7};
        VARIANT* values = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(props->GetItemProperties(id.data(), 7, pids, &values, &errors), S_FALSE);
        const QString label = QString::fromStdU16String(id);
        EXPECT_EQ(values[0].vt, VT_I2) << label.toStdString();
        EXPECT_EQ(values[0].iVal, c.canonical) << label.toStdString();
        EXPECT_EQ(values[1].vt, c.valueType) << label.toStdString();
        // Temp delivers its float; $$RegState delivers a VT_I4 holding the net error.
        EXPECT_EQ(values[1].vt == VT_R4 ? values[1].fltVal : values[1].lVal, c.value) << label.toStdString();
        EXPECT_EQ(values[2].vt, VT_I2);
        EXPECT_EQ(values[2].iVal, c.quality) << label.toStdString();
        EXPECT_EQ(values[3].vt, VT_DATE);
        EXPECT_GE(values[3].date, before) << label.toStdString();
        EXPECT_EQ(values[4].vt, VT_I4);
        EXPECT_EQ(values[4].lVal, c.rights) << label.toStdString();
        EXPECT_EQ(values[5].vt, VT_R4);
        // The scan-rate property is 50 for every item.
        EXPECT_EQ(values[5].fltVal, 50.0f);
        EXPECT_EQ(values[6].vt, VT_EMPTY);
        EXPECT_EQ(std::vector<HRESULT>(errors, errors + 7),
                  (std::vector<HRESULT>{S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, OPC_E_INVALID_PID}));
        for (int k = 0; k < 7; ++k) {
            VariantClear(&values[k]);
        }
        CoTaskMemFree(values);
        CoTaskMemFree(errors);
    }
    props->Release();
}
