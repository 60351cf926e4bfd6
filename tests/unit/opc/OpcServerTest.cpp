/*
 * Tests the OPC server object through the OpcClient fixture, whose server pointer and helpers
 * (AddGroup, AddItems, GroupName, Query, Names) wrap the COM calls. The tests cover group naming
 * and handles, update-rate revision, removal rules and disconnection, status, locale, group
 * enumeration and lookup, and the exact set of interfaces. They also cover the shutdown connection
 * point, error texts and the function log. A group pointer that outlives its removal, or its
 * server, stays callable, but its calls answer RPC_E_DISCONNECTED. Every test releases each
 * interface it obtains.
 */
#include "OpcClient.h"

#include "server/opc/opc_enum.h"

#include "platform/Folders.h"
#include "platform/Registry.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QRegularExpression>

namespace {

using OpcServer = OpcClient;

// A repeated name gets the lowest free numeric suffix from 1 upward ("G", "G1", "G2"), and a freed
// suffix is taken again. Handles keep counting instead: after handle 2 is removed, the next group
// gets 4. Empty names follow the same rule, giving "" and then "1".
TEST_F(OpcServer, GroupNamesCountOnAndHandlesAreNeverReused) {
    // The fourth slot of both arrays stays empty until the group added after the removal.
    OPCHANDLE h[4] = {};
    IOPCItemMgt* g[4] = {AddGroup(u"G", 1000, &h[0]), AddGroup(u"G", 1000, &h[1]),
                         AddGroup(u"G", 1000, &h[2])};
    EXPECT_EQ(GroupName(g[0]), "G");
    EXPECT_EQ(GroupName(g[1]), "G1");
    EXPECT_EQ(GroupName(g[2]), "G2");
    EXPECT_EQ((std::vector<OPCHANDLE>{h[0], h[1], h[2]}), (std::vector<OPCHANDLE>{1, 2, 3}));
    EXPECT_EQ(server->RemoveGroup(h[1], FALSE), S_OK);
    g[3] = AddGroup(u"G", 1000, &h[3]);
    EXPECT_EQ(h[3], 4U);
    EXPECT_EQ(GroupName(g[3]), "G1");  // the freed name is taken again
    IOPCItemMgt* empty1 = AddGroup(u"");
    IOPCItemMgt* empty2 = AddGroup(u"");
    EXPECT_EQ(GroupName(empty1), "");
    EXPECT_EQ(GroupName(empty2), "1");
    for (auto* p : {g[0], g[1], g[2], g[3], empty1, empty2}) {
        p->Release();
    }
}

TEST_F(OpcServer, RevisedUpdateRateIsAtLeastTen) {
    // Pairs of requested and revised rate: anything below 10 becomes 10 (0 and 5 both give 10),
    // and 10 or more is kept unchanged.
    const std::pair<DWORD, DWORD> cases[] = {{0, 10}, {5, 10}, {10, 10}, {1000, 1000}};
    for (const auto& [requested, revised] : cases) {
        DWORD got = 0;
        // The fourth argument receives the revised rate; the handle is not needed here.
        IOPCItemMgt* g = AddGroup(u"R", requested, nullptr, &got);
        EXPECT_EQ(got, revised) << requested;
        g->Release();
    }
}

TEST_F(OpcServer, RemoveGroupRespectsReferencesAndForce) {
    OPCHANDLE h = 0;
    IOPCItemMgt* g = AddGroup(u"Busy", 1000, &h);
    // Handle 0 and a handle never issued are both refused, even with force.
    EXPECT_EQ(server->RemoveGroup(0, FALSE), E_INVALIDARG);
    EXPECT_EQ(server->RemoveGroup(h + 100, TRUE), E_INVALIDARG);
    auto* state = Query<IOPCGroupStateMgt>(g, IID_IOPCGroupStateMgt);
    auto* pub = Query<IOPCPublicGroupStateMgt>(g, IID_IOPCPublicGroupStateMgt);  // three references now
    // While more than one client reference exists, unforced removal answers OPC_S_INUSE and leaves
    // the group in place with its name.
    EXPECT_EQ(server->RemoveGroup(h, FALSE), OPC_S_INUSE);
    EXPECT_EQ(GroupName(g), "Busy");
    pub->Release();
    EXPECT_EQ(state->SetName(u"Still"), S_OK);
    // Force removes the group even though g and state still hold references.
    EXPECT_EQ(server->RemoveGroup(h, TRUE), S_OK);
    // The removed group is cut off but stays valid while referenced.
    EXPECT_EQ(state->SetName(u"Gone"), RPC_E_DISCONNECTED);
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    EXPECT_EQ(AddItems(g, {{u"Dev1.Temp", VT_EMPTY}}, errors, results), RPC_E_DISCONNECTED);
    // The handle is gone after removal, and lookup by the group's last name fails, so the group
    // has left the server's tables too.
    EXPECT_EQ(server->RemoveGroup(h, TRUE), E_INVALIDARG);
    IUnknown* found = nullptr;
    EXPECT_EQ(server->GetGroupByName(u"Still", IID_IUnknown, &found), E_INVALIDARG);
    state->Release();
    g->Release();
}

TEST_F(OpcServer, GroupsOutlivingTheirServerAreDisconnected) {
    IOPCItemMgt* g = AddGroup(u"Orphan");
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_EMPTY}}, errors, results), S_OK);
    // Releasing the fixture's server reference ends the server, which empties g_OpcServers even
    // though a group still refers to it.
    SafeRelease(server);
    EXPECT_TRUE(g_OpcServers.empty());
    HRESULT* err = nullptr;
    OPCHANDLE handle = results[0].hServer;
    EXPECT_EQ(g->SetActiveState(1, &handle, FALSE, &err), RPC_E_DISCONNECTED);
    // A disconnected call must leave the error-array out parameter null, with nothing for the
    // client to free.
    EXPECT_EQ(err, nullptr);
    g->Release();
}

TEST_F(OpcServer, KillDisconnectsServersStillReferenced) {
    IOPCItemMgt* g = AddGroup(u"K");
    ASSERT_EQ(g_OpcServers.size(), 1U);
    // KillOPCServers empties the server list even though the fixture still holds the server
    // pointer.
    KillOPCServers();
    EXPECT_TRUE(g_OpcServers.empty());
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server->GetStatus(&status), RPC_E_DISCONNECTED);
    // A null out pointer is refused with E_INVALIDARG before the disconnection is reported, so
    // argument checks come first.
    EXPECT_EQ(g->CreateEnumerator(IID_IUnknown, nullptr), E_INVALIDARG);
    IUnknown* e = nullptr;
    EXPECT_EQ(g->CreateEnumerator(IID_IUnknown, &e), RPC_E_DISCONNECTED);
    g->Release();
}

TEST_F(OpcServer, StatusReportsRunningStateAndAllGroups) {
    IOPCItemMgt* a = AddGroup(u"A");
    IOPCItemMgt* b = AddGroup(u"B");
    auto* pub = Query<IOPCPublicGroupStateMgt>(b, IID_IOPCPublicGroupStateMgt);
    ASSERT_EQ(pub->MoveToPublic(), S_OK);
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status->dwBandWidth, 100U);
    // The group count includes both the private A and the public B.
    EXPECT_EQ(status->dwGroupCount, 2U);
    EXPECT_EQ(status->wMajorVersion, 1);
    EXPECT_EQ(status->wMinorVersion, 2);
    EXPECT_EQ(status->wBuildNumber, 5);
    EXPECT_EQ(FromOleStr(status->szVendorInfo), "Vendor Info");
    EXPECT_LE(FileTimeToUInt64(status->ftStartTime), FileTimeToUInt64(status->ftCurrentTime));
    EXPECT_LE(FileTimeToUInt64(status->ftLastUpdateTime), FileTimeToUInt64(status->ftCurrentTime));
    // The vendor text and the status block are separate allocations; the caller frees each with
    // CoTaskMemFree.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    pub->Release();
    a->Release();
    b->Release();
}

TEST_F(OpcServer, LocaleRules) {
    auto* common = Query<IOPCCommon>(server, IID_IOPCCommon);
    LCID lcid = 0;
    // 0x0409 is refused, so the locale stays at its default of 0x0800. 0x0400 is accepted, and the
    // available list holds just these two, in this order.
    EXPECT_EQ(common->SetLocaleID(0x0409), E_INVALIDARG);
    ASSERT_EQ(common->GetLocaleID(&lcid), S_OK);
    EXPECT_EQ(lcid, 0x0800U);
    EXPECT_EQ(common->SetLocaleID(0x0400), S_OK);
    ASSERT_EQ(common->GetLocaleID(&lcid), S_OK);
    EXPECT_EQ(lcid, 0x0400U);
    DWORD count = 0;
    LCID* ids = nullptr;
    ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &ids), S_OK);
    ASSERT_EQ(count, 2U);
    EXPECT_EQ(ids[0], 0x0800U);
    EXPECT_EQ(ids[1], 0x0400U);
    CoTaskMemFree(ids);
    EXPECT_EQ(common->SetClientName(u"client"), S_OK);
    common->Release();
}

TEST_F(OpcServer, GroupEnumeratorScopesAndOrder) {
    IOPCItemMgt* a = AddGroup(u"A");
    IOPCItemMgt* b = AddGroup(u"B");
    IOPCItemMgt* c = AddGroup(u"C");
    auto* pub = Query<IOPCPublicGroupStateMgt>(b, IID_IOPCPublicGroupStateMgt);
    ASSERT_EQ(pub->MoveToPublic(), S_OK);
    pub->Release();
    // Private groups come in creation order and public groups follow, so ALL gives A, C, B. Each
    // _CONNECTIONS scope lists the same groups as its plain scope.
    const std::pair<OPCENUMSCOPE, QStringList> cases[] = {
        {OPC_ENUM_PRIVATE_CONNECTIONS, {"A", "C"}},  {OPC_ENUM_PRIVATE, {"A", "C"}},
        {OPC_ENUM_PUBLIC_CONNECTIONS, {"B"}},        {OPC_ENUM_PUBLIC, {"B"}},
        {OPC_ENUM_ALL_CONNECTIONS, {"A", "C", "B"}}, {OPC_ENUM_ALL, {"A", "C", "B"}},
    };
    for (const auto& [scope, names] : cases) {
        IUnknown* unk = nullptr;
        ASSERT_EQ(server->CreateGroupEnumerator(scope, IID_IEnumString, &unk), S_OK);
        auto* e = static_cast<IEnumString*>(static_cast<void*>(unk));
        EXPECT_EQ(Names(e), names) << scope;
        e->Release();
    }
    // The out pointer is preset to a non-null value, so the check proves that a refused call
    // clears it.
    IUnknown* unk = &*a;
    EXPECT_EQ(server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(0), IID_IEnumString, &unk),
              E_INVALIDARG);
    EXPECT_EQ(unk, nullptr);
    // Scope 7 is refused as well, and an enumerator interface other than the two used here answers
    // E_NOINTERFACE.
    EXPECT_EQ(server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(7), IID_IEnumString, &unk),
              E_INVALIDARG);
    EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumGUID, &unk), E_NOINTERFACE);

    // Group pointers: each handed out with its own reference, over several passes.
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, &unk), S_OK);
    auto* groups = static_cast<IEnumUnknown*>(static_cast<void*>(unk));
    for (int pass = 0; pass < 2; ++pass) {
        IUnknown* got[4] = {};
        ULONG fetched = 0;
        // Asking for four items of three gives OPC_ENUM_END with fetched 3, and the public B comes
        // last. Each returned pointer carries a reference the caller must release, and Reset lets
        // the second pass return the same groups.
        EXPECT_EQ(groups->Next(4, got, &fetched), OPC_ENUM_END);
        ASSERT_EQ(fetched, 3U);
        EXPECT_EQ(GroupName(got[2]), "B");
        for (ULONG k = 0; k < fetched; ++k) {
            got[k]->Release();
        }
        EXPECT_EQ(groups->Reset(), S_OK);
    }
    groups->Release();
    a->Release();
    b->Release();
    c->Release();
}

TEST_F(OpcServer, GroupLookupByNameFindsPrivateAndPublic) {
    IOPCItemMgt* g = AddGroup(u"Private");
    auto* publicGroups = Query<IOPCServerPublicGroups>(server, IID_IOPCServerPublicGroups);
    IUnknown* found = nullptr;
    // The lookup for public groups also finds a private group by its name.
    ASSERT_EQ(publicGroups->GetPublicGroupByName(u"Private", IID_IOPCGroupStateMgt, &found), S_OK);
    EXPECT_EQ(GroupName(found), "Private");
    found->Release();
    // Names are compared case-sensitively, and a null out pointer is refused.
    EXPECT_EQ(server->GetGroupByName(u"private", IID_IUnknown, &found), E_INVALIDARG);  // case counts
    EXPECT_EQ(server->GetGroupByName(u"Private", IID_IUnknown, nullptr), E_INVALIDARG);
    OPCHANDLE h = 0;
    IOPCItemMgt* other = AddGroup(u"Other", 1000, &h);
    // RemovePublicGroup also removes a private group by its handle.
    EXPECT_EQ(publicGroups->RemovePublicGroup(h, FALSE), S_OK);
    other->Release();
    publicGroups->Release();
    g->Release();
}

TEST_F(OpcServer, AnswersExactlyItsInterfaces) {
    // Every interface in the first list must be answered, and every one in the second refused.
    const IID yes[] = {IID_IUnknown,
                       IID_ISupportErrorInfo,
                       IID_IProvideClassInfo,
                       IID_IDispatch,
                       IID_IDA2,
                       IID_IOPCServer,
                       IID_IOPCCommon,
                       IID_IOPCServerPublicGroups,
                       IID_IOPCBrowseServerAddressSpace,
                       IID_IOPCItemProperties,
                       IID_IConnectionPointContainer,
                       IID_IPersistFile,
                       IID_IPersist};
    const IID no[] = {IID_IOPCBrowse, IID_IOPCItemIO, IID_IOPCServerList, IID_IOPCEventServer,
                      IID_IEnumString};
    for (const IID& iid : yes) {
        IUnknown* p = nullptr;
        EXPECT_EQ(server->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
        SafeRelease(p);
    }
    for (const IID& iid : no) {
        IUnknown* p = nullptr;
        EXPECT_EQ(server->QueryInterface(iid, reinterpret_cast<void**>(&p)), E_NOINTERFACE);
    }
    auto* persist = Query<IPersistFile>(server, IID_IPersistFile);
    CLSID clsid{};
    LPOLESTR file = nullptr;
    // Every IPersistFile method answers S_FALSE, and GetCurFile leaves the file name null.
    EXPECT_EQ(persist->GetClassID(&clsid), S_FALSE);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    EXPECT_EQ(persist->Load(u"x", 0), S_FALSE);
    EXPECT_EQ(persist->Save(u"x", TRUE), S_FALSE);
    EXPECT_EQ(persist->SaveCompleted(u"x"), S_FALSE);
    EXPECT_EQ(persist->GetCurFile(&file), S_FALSE);
    EXPECT_EQ(file, nullptr);
    persist->Release();

    // Automation face: IDA2 without members, class VEKOPC.
    auto* dispatch = Query<IDispatch>(server, IID_IDispatch);
    ITypeInfo* info = nullptr;
    // The type information at index 0 describes IDA2 and declares no functions or variables.
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == IID_IDA2);
    EXPECT_EQ(attr->cFuncs + attr->cVars, 0);
    info->ReleaseTypeAttr(attr);
    info->Release();
    dispatch->Release();

    // The shutdown point takes a single sink.
    auto* container = Query<IConnectionPointContainer>(server, IID_IConnectionPointContainer);
    IConnectionPoint* shutdown = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, &shutdown), S_OK);
    shutdown->Release();
    container->Release();
}

// The sink's own reference keeps its count at 1. A successful Advise raises the count, and
// Unadvise must bring it back to 1, showing that the point released the sink.
TEST_F(OpcServer, ShutdownSinkIsHeldUntilUnadvised) {
    class TShutdownSink final : public TComObject<IOPCShutdown> {
      public:
        HRESULT ShutdownRequest(LPCWSTR) override { return S_OK; }

      protected:
        // Both accepted IIDs return the same IOPCShutdown base pointer; any other IID gets null,
        // which TComObject presumably turns into a refusal.
        IUnknown* GetInterface(REFIID riid) override {
            return riid == IID_IUnknown || riid == IID_IOPCShutdown ? static_cast<IOPCShutdown*>(this)
                                                                    : nullptr;
        }
    };
    auto* sink = new TShutdownSink;
    sink->AddRef();
    auto* container = Query<IConnectionPointContainer>(server, IID_IConnectionPointContainer);
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, &point), S_OK);
    DWORD cookie = 0;
    DWORD second = 0;
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
    // The point holds one sink at a time, so a second Advise, even of the same sink, is refused.
    EXPECT_EQ(point->Advise(sink, &second), CONNECT_E_ADVISELIMIT);
    EXPECT_GT(sink->RefCount(), 1U);
    ASSERT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink->RefCount(), 1U);
    point->Release();
    container->Release();
    sink->Release();
}

TEST_F(OpcServer, ErrorTexts) {
    auto* common = Query<IOPCCommon>(server, IID_IOPCCommon);
    // Both error-text methods must give the same text, the IOPCServer form with locale 0x0409 and
    // the IOPCCommon form without one. An unknown code still answers S_OK, with an empty string.
    const std::pair<HRESULT, QString> cases[] = {
        {OPC_E_UNKNOWNITEMID, "The item is no longer available in the server address space."},
        {OPC_S_INUSE,
         "The operation cannot be completed because the object still has references that exist."},
        {OPC_E_NOINFO, "Information is not available."},
        {E_INVALIDARG, "The parameter is incorrect"},
        {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients"},
        {E_NOINTERFACE, "No such interface supported"},
        {MakeHResult(0xC0FFEE01), ""},
    };
    for (const auto& [code, text] : cases) {
        LPWSTR a = nullptr;
        LPWSTR b = nullptr;
        ASSERT_EQ(server->GetErrorString(code, 0x0409, &a), S_OK);
        ASSERT_EQ(common->GetErrorString(code, &b), S_OK);
        EXPECT_EQ(FromOleStr(a), text);
        EXPECT_EQ(FromOleStr(b), text);
        CoTaskMemFree(a);
        CoTaskMemFree(b);
    }
    common->Release();
}

TEST_F(OpcServer, LogLinesReachTheFileAtOnce) {
    platform::Registry reg(platform::RegRoot::CurrentUser);
    // A LogOpcFun value of 1 under this current-user key turns logging on at OpcLogInit; it is
    // reset to 0 at the end so later tests do not log.
    ASSERT_TRUE(reg.OpenKey("Software\\VEKOPC", true));
    ASSERT_TRUE(reg.WriteInteger("LogOpcFun", 1));
    OpcLogInit();
    ASSERT_TRUE(OpcIsLog());
    OpcLogStr("CreateNameSpace");
    OpcLogStr("second");
    // The file is read while logging is still on, so both lines must already have been written
    // out.
    const QString text = QString::fromUtf8(testenv::ReadFile(platform::ProgramFile("LogOpcFun.txt")));
    // Lines end in CRLF. SkipEmptyParts drops the empty piece after the final line break, leaving
    // exactly the two lines.
    const QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(
        QRegularExpression(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\]CreateNameSpace$)").match(lines[0]).hasMatch())
        << lines[0].toStdString();
    OpcLogDone();
    EXPECT_FALSE(OpcIsLog());
    reg.WriteInteger("LogOpcFun", 0);
}

}  // namespace
