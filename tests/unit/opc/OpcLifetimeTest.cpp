/*
 * Checks the lifetimes of the OPC server, its groups, enumerators and client sinks. Groups stay
 * with the server after the client's last Release until RemoveGroup, and RemoveGroup counts
 * references in a set way. Client callback sinks go with no server-side lock held. Server creation
 * lists the object in g_OpcServers once, and a failed creation leaves nothing behind. Enumerators
 * and server calls are tested under several threads and under task-allocation failures injected
 * one at a time by TTaskAllocProbe. CoTaskMemLiveBlocks and ComLiveObjects prove that nothing
 * leaks.
 */
#include "OpcClient.h"

#include "server/opc/opc_enum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace {

using OpcLifetime = OpcClient;

// Only CreateServerObject makes server objects, so none is ever used uninitialised.
static_assert(!std::is_default_constructible_v<TDA2::TCreateKey>);
// Likewise, a TFakeServer cannot be built from a clock alone; it needs the key that only
// CreateServerObject supplies.
static_assert(!std::is_constructible_v<TFakeServer, const platform::Clock&>);

// Counts occurrences under the list's lock, so a server listed twice shows as 2.
long Listed(const TDA2* server) {
    TLock g(g_OpcServersLock);
    return std::count(g_OpcServers.begin(), g_OpcServers.end(), server);
}

// Whether another thread can take every one of the locks, i.e. this thread holds none of them.
bool NoneHeld(const std::vector<TCriticalSection*>& locks) {
    // The check runs on a separate thread, which is joined before free is read, so the flag needs
    // no further synchronisation.
    bool free = true;
    std::thread([&] {
        for (TCriticalSection* lock : locks) {
            // A lock that can be taken is given back at once, so the probe leaves every lock as it
            // found it.
            if (lock->TryEnter()) {
                lock->Leave();
            } else {
                free = false;
            }
        }
    }).join();
    return free;
}

// A client's data-callback sink that counts the calls of its AddRef and Release made while a
// server-side lock was held. It may hold a reference on another object, which it releases when it goes.
class TProbeSink final : public TComObject<IOPCDataCallback> {
  public:
    // The counters live in the test; they must outlive the sink, which writes to them up to its
    // destruction.
    TProbeSink(std::vector<TCriticalSection*> locks, int& underLock, bool& gone)
        : _locks(std::move(locks)), _underLock(underLock), _gone(gone) {}
    // The held object is released first, so any chain of releases it starts happens inside the
    // sink's own destruction, where the locks are still being checked.
    ~TProbeSink() override {
        SafeRelease(_held);
        _gone = true;
    }
    // The sink adds its own reference. The caller may then drop theirs and leave the sink holding
    // the last one.
    void Hold(IUnknown* object) {
        object->AddRef();
        _held = object;
    }

    // The probe runs before the count changes, so even the final Release that destroys the sink is
    // checked.
    ULONG AddRef() override {
        Probe();
        return TComObject::AddRef();
    }
    ULONG Release() override {
        Probe();
        return TComObject::Release();
    }
    // The data callbacks do nothing; only the reference counting matters to these tests.
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) override {
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

  protected:
    // Only IUnknown and IOPCDataCallback are offered, both through the same base.
    IUnknown* GetInterface(REFIID riid) override {
        return riid == IID_IUnknown || riid == IID_IOPCDataCallback ? static_cast<IOPCDataCallback*>(this)
                                                                    : nullptr;
    }

  private:
    // Every AddRef and Release starts a thread to check the locks, so each call is slow but exact.
    void Probe() {
        if (!NoneHeld(_locks)) {
            ++_underLock;
        }
    }

    std::vector<TCriticalSection*> _locks;
    int& _underLock;
    bool& _gone;
    // This stays null unless Hold was called, and it is released once when the sink goes.
    IUnknown* _held = nullptr;
};

// The cast through void* assumes the pointer is the IOPCItemMgt base of a TOPCGroup, which is what
// a group's IID_IUnknown pointer is in these tests.
OPCHANDLE ServerHandleOf(IUnknown* group) {
    return static_cast<TOPCGroup*>(static_cast<IOPCItemMgt*>(static_cast<void*>(group)))->serverHandle();
}

TEST_F(OpcLifetime, GroupLivesFromAddGroupUntilRemoveGroup) {
    OPCHANDLE h = 0;
    IOPCItemMgt* g = AddGroup(u"Kept", 1000, &h);
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_EMPTY}}, errors, results), S_OK);
    // After this release the server's own reference keeps the group alive and listed.
    g->Release();  // the client's last reference

    IUnknown* found = nullptr;
    ASSERT_EQ(server->GetGroupByName(u"Kept", IID_IOPCItemMgt, &found), S_OK);
    auto* items = static_cast<IOPCItemMgt*>(static_cast<void*>(found));
    EXPECT_EQ(Attributes(items).size(), 1U);  // with its items

    auto* state = Query<IOPCGroupStateMgt>(items, IID_IOPCGroupStateMgt);
    IUnknown* clone = nullptr;
    // The clone is a separate group that is listed in the server as well.
    ASSERT_EQ(state->CloneGroup(u"Copy", IID_IUnknown, &clone), S_OK);
    const OPCHANDLE hClone = ServerHandleOf(clone);
    clone->Release();
    state->Release();
    items->Release();

    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // Both groups survive the release of every client reference.
    EXPECT_EQ(status->dwGroupCount, 2U);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    ASSERT_EQ(server->GetGroupByName(u"Copy", IID_IUnknown, &found), S_OK);
    found->Release();

    // With no client references left, RemoveGroup without force removes each group, and the name
    // then no longer resolves.
    EXPECT_EQ(server->RemoveGroup(h, FALSE), S_OK);
    EXPECT_EQ(server->RemoveGroup(hClone, FALSE), S_OK);
    EXPECT_EQ(server->GetGroupByName(u"Kept", IID_IUnknown, &found), E_INVALIDARG);
}

// The reference count RemoveGroup looks at is the server's reference and the client's.
TEST_F(OpcLifetime, RemoveGroupCountsTheServersReference) {
    // Case 0 releases the AddGroup reference first. Case 1 keeps only that reference, and any
    // further client reference makes RemoveGroup answer OPC_S_INUSE.
    const std::pair<int, HRESULT> cases[] = {{0, S_OK}, {1, S_OK}, {2, OPC_S_INUSE}, {3, OPC_S_INUSE}};
    for (const auto& [clientRefs, hr] : cases) {
        OPCHANDLE h = 0;
        IOPCItemMgt* g = AddGroup(u"R", 1000, &h);
        // AddGroup already gave one reference, so this adds clientRefs - 1 more. For example,
        // clientRefs 3 adds two, for three in all.
        for (int k = 1; k < clientRefs; ++k) {
            g->AddRef();
        }
        if (clientRefs == 0) {
            g->Release();
        }
        EXPECT_EQ(server->RemoveGroup(h, FALSE), hr) << clientRefs;
        // OPC_S_INUSE leaves the group in place, so a forced removal is still needed, and it
        // succeeds.
        if (hr != S_OK) {
            EXPECT_EQ(server->RemoveGroup(h, TRUE), S_OK);
        }
        // The client references are dropped after removal; for case 0 there are none left to drop.
        for (int k = 0; k < clientRefs; ++k) {
            g->Release();
        }
    }
}

// Client sinks, and objects they hold the last references of, go with no server-side lock held.
TEST_F(OpcLifetime, SinksGoWithNoServerLockHeld) {
    // The reference members let end steps that SafeRelease the server, group or point null the
    // loop's own variables, so the cleanup at the bottom skips them.
    struct Context {
        IOPCServer*& server;
        IOPCItemMgt*& group;
        OPCHANDLE handle;
        TProbeSink* sink;
        IConnectionPoint*& point;
        DWORD cookie;
    };
    struct Case {
        const char* name;
        std::function<void(Context&)> setUp;  // after Advise, before the test's own sink reference goes
        std::function<void(Context&)> end;    // makes the sink go
        bool usesPoint = false;               // end needs the connection point
    };
    const auto nothing = [](Context&) {};
    const Case cases[] = {
        {"RemoveGroup", nothing, [](Context& c) { EXPECT_EQ(c.server->RemoveGroup(c.handle, TRUE), S_OK); }},
        {"Unadvise", nothing, [](Context& c) { EXPECT_EQ(c.point->Unadvise(c.cookie), S_OK); }, true},
        {"server's end", nothing, [](Context& c) { SafeRelease(c.server); }},
        {"KillOPCServers", nothing, [](Context&) { KillOPCServers(); }},
        // The sink holds the group's last reference: the group must outlive the release of its sinks.
        {"sink holds the group", [](Context& c) { c.sink->Hold(c.group); },
         [](Context& c) {
             // The test's group reference goes first, so the sink's reference is the last one left
             // when RemoveGroup drops the connection.
             SafeRelease(c.group);
             EXPECT_EQ(c.server->RemoveGroup(c.handle, FALSE), S_OK);
         }},
        // The sink holds the server's last reference, which it drops while the group releases it.
        {"sink holds the server", [](Context& c) { c.sink->Hold(c.server); },
         [](Context& c) {
             // Once the test's references are gone, the sink's reference to the server is the last
             // one. It is dropped while the group releases its sinks.
             SafeRelease(c.group);
             SafeRelease(c.server);
             KillOPCServers();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server, since several cases release or kill the one before.
        SafeRelease(server);
        ASSERT_EQ(CreateServerObject<TFakeServer>(clock)->QueryInterface(IID_IOPCServer,
                                                                         reinterpret_cast<void**>(&server)),
                  S_OK);
        OPCHANDLE h = 0;
        IOPCItemMgt* group = AddGroup(u"S", 1000, &h);
        // The shared pointer keeps the server's lock alive even after the server itself has gone,
        // so the probe can still try it.
        const std::shared_ptr<TCriticalSection> serverLock = ServerObject()->Lock();
        int underLock = 0;
        bool gone = false;
        // The probe watches the global list lock, the server's lock and the group's lock.
        auto* sink = new TProbeSink(
            {&g_OpcServersLock, serverLock.get(), &static_cast<TOPCGroup*>(group)->lock()}, underLock, gone);
        // This is the test's own reference; it is dropped after setUp, so the end step decides
        // when the sink goes.
        sink->AddRef();
        auto* container = Query<IConnectionPointContainer>(group, IID_IConnectionPointContainer);
        IConnectionPoint* point = nullptr;
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &point), S_OK);
        container->Release();
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
        Context context{server, group, h, sink, point, cookie};
        c.setUp(context);
        sink->Release();
        // The point is kept only for the Unadvise case; otherwise it goes now, so the group's
        // references come from the server and the test alone.
        if (!c.usesPoint) {
            SafeRelease(point);  // it holds a reference on the group
        }
        c.end(context);
        EXPECT_TRUE(gone);
        EXPECT_EQ(underLock, 0);
        // SafeRelease leaves alone anything the end step already released and nulled.
        SafeRelease(point);
        SafeRelease(group);
    }
}

// Initialize may run again (an override calls it once more): the object is set up and listed once.
TEST_F(OpcLifetime, InitializeRunsOnce) {
    class TInitTwice final : public TFakeServer {
      public:
        using TFakeServer::TFakeServer;

      protected:
        // The base runs twice with a locale change in between. The locale surviving the second run
        // shows that the repeat set nothing up again.
        void Initialize() override {
            TFakeServer::Initialize();
            SetLocaleID(0x0400);
            TFakeServer::Initialize();
        }
    };
    auto* object = CreateServerObject<TInitTwice>(clock);
    ASSERT_NE(object, nullptr);
    IOPCCommon* common = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IOPCCommon, reinterpret_cast<void**>(&common)), S_OK);
    // Two runs of Initialize still list the object only once.
    EXPECT_EQ(Listed(object), 1);
    LCID lcid = 0;
    ASSERT_EQ(common->GetLocaleID(&lcid), S_OK);
    EXPECT_EQ(lcid, 0x0400U);  // the second run changed nothing
    // Dropping the only reference takes the object out of the list.
    common->Release();
    EXPECT_EQ(Listed(object), 0);
    ScanOPCServers();  // nothing of it is left in the list
}

TEST_F(OpcLifetime, FailedInitializeLeavesNothing) {
    class TInitFails final : public TFakeServer {
      public:
        TInitFails(TCreateKey key, const platform::Clock& clock, bool outOfMemory)
            : TFakeServer(key, clock), _outOfMemory(outOfMemory) {}

      protected:
        // Throwing after the base setup has run means any listing or state it made must be undone.
        void Initialize() override {
            TFakeServer::Initialize();
            if (_outOfMemory) {
                throw std::bad_alloc();
            }
            throw std::runtime_error("name space");
        }

      private:
        bool _outOfMemory;
    };
    const long objects = ComLiveObjects();
    // std::bad_alloc turns into a null result, while other exceptions pass through to the caller.
    EXPECT_EQ(CreateServerObject<TInitFails>(clock, true), nullptr);
    EXPECT_THROW(CreateServerObject<TInitFails>(clock, false), std::runtime_error);
    // Neither failure leaves a COM object behind or an extra entry in the server list.
    EXPECT_EQ(ComLiveObjects(), objects);
    EXPECT_EQ(g_OpcServers.size(), 1U);  // the fixture's own
}

TEST_F(OpcLifetime, EnumeratorNextFromSeveralThreads) {
    constexpr int kNames = 3000;
    QStringList names;
    for (int k = 0; k < kNames; ++k) {
        names << QString::number(k);
    }
    auto* e = new TOPCStringsEnumerator(names);
    e->AddRef();
    std::vector<QStringList> got(4);
    std::vector<std::thread> threads;
    for (auto& mine : got) {
        // Four threads take batches of three from one enumerator until it stops answering S_OK.
        // Each thread keeps the strings it received in its own list.
        threads.emplace_back([e, &mine] {
            LPOLESTR s[3] = {};
            ULONG fetched = 0;
            HRESULT hr = S_OK;
            do {
                hr = e->Next(3, s, &fetched);
                // The strings of the last, partial batch are collected before the loop test ends
                // it.
                for (ULONG k = 0; k < fetched; ++k) {
                    mine << FromOleStr(s[k]);
                    CoTaskMemFree(s[k]);
                }
            } while (hr == S_OK);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    QStringList all;
    for (const auto& mine : got) {
        all += mine;
    }
    // Sorting by number, not by text, gives back the order the names were built in.
    std::sort(all.begin(), all.end(),
              [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    EXPECT_EQ(all, names);  // each name handed out exactly once
    e->Release();
}

TEST_F(OpcLifetime, EnumeratorNextOutOfMemoryHandsOutNothing) {
    auto* strings = new TOPCStringsEnumerator(QStringList{"a", "b", "c", "d"});
    strings->AddRef();
    // Each round fails the failAt-th task allocation of the call. The first round without a
    // failure shows that every allocation of the call has been tried, with the bound catching a
    // call that never finishes.
    for (int failAt = 0;; ++failAt) {
        ASSERT_LT(failAt, 10);
        const long blocks = CoTaskMemLiveBlocks();
        LPOLESTR s[3] = {};
        // fetched starts at 7 to prove that a failed call writes 0 back.
        ULONG fetched = 7;
        TTaskAllocProbe probe(failAt);
        const HRESULT hr = strings->Next(3, s, &fetched);
        if (!TTaskAllocProbe::Failed()) {
            ASSERT_EQ(hr, S_OK);
            // The failed calls left the cursor where it was.
            EXPECT_EQ(FromOleStr(s[0]) + FromOleStr(s[1]) + FromOleStr(s[2]), "abc");
            std::for_each(s, s + 3, CoTaskMemFree);
            break;
        }
        // A failed call must hand out nothing, return E_OUTOFMEMORY and give back every block it
        // took.
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(fetched, 0U);
        EXPECT_EQ(CoTaskMemLiveBlocks(), blocks);
    }
    strings->Release();

    IOPCItemMgt* g = AddGroup(u"A");
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_EMPTY}, {u"Status", VT_EMPTY}},
                       errors, results),
              S_OK);
    IUnknown* unk = nullptr;
    ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk), S_OK);
    auto* attributes = static_cast<IEnumOPCItemAttributes*>(static_cast<void*>(unk));
    // Each record takes several blocks of its own as well as the array, so this loop allows more
    // rounds than the one for strings.
    for (int failAt = 0;; ++failAt) {
        ASSERT_LT(failAt, 20);
        const long blocks = CoTaskMemLiveBlocks();
        OPCITEMATTRIBUTES* records = nullptr;
        ULONG fetched = 7;
        TTaskAllocProbe probe(failAt);
        const HRESULT hr = attributes->Next(2, &records, &fetched);
        if (!TTaskAllocProbe::Failed()) {
            ASSERT_EQ(hr, S_OK);
            ASSERT_EQ(fetched, 2U);
            EXPECT_EQ(FromOleStr(records[0].szItemID), "Dev1.Temp");
            for (ULONG k = 0; k < fetched; ++k) {
                CoTaskMemFree(records[k].szAccessPath);
                CoTaskMemFree(records[k].szItemID);
                VariantClear(&records[k].vEUInfo);
            }
            CoTaskMemFree(records);
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(fetched, 0U);
        // On failure the records pointer stays null, so a client has nothing to free.
        EXPECT_EQ(records, nullptr);
        EXPECT_EQ(CoTaskMemLiveBlocks(), blocks);
    }
    attributes->Release();
    g->Release();
}

// Next allocates records for what is left, not for however many the client asks.
TEST_F(OpcLifetime, AttributeNextAllocatesWhatIsLeft) {
    IOPCItemMgt* g = AddGroup(u"A");
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    ASSERT_EQ(AddItems(g, {{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_EMPTY}, {u"Status", VT_EMPTY}},
                       errors, results),
              S_OK);
    IUnknown* unk = nullptr;
    ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk), S_OK);
    auto* attributes = static_cast<IEnumOPCItemAttributes*>(static_cast<void*>(unk));
    // After skipping one, two records are left.
    ASSERT_EQ(attributes->Skip(1), S_OK);
    // With no failure index the probe only records the largest allocation made.
    TTaskAllocProbe probe;
    OPCITEMATTRIBUTES* records = nullptr;
    ULONG fetched = 0;
    // Fewer records than requested returns OPC_ENUM_END with the two left.
    EXPECT_EQ(attributes->Next(0xFFFFFFFF, &records, &fetched), OPC_ENUM_END);
    ASSERT_EQ(fetched, 2U);
    // The array is sized for the two records left. A request-sized array of 0xFFFFFFFF records
    // would be far larger.
    EXPECT_LE(TTaskAllocProbe::Largest(), 2 * sizeof(OPCITEMATTRIBUTES));
    for (ULONG k = 0; k < fetched; ++k) {
        CoTaskMemFree(records[k].szAccessPath);
        CoTaskMemFree(records[k].szItemID);
        VariantClear(&records[k].vEUInfo);
    }
    CoTaskMemFree(records);
    attributes->Release();
    g->Release();
}

// Each task allocation of a call fails once in turn: the call answers E_OUTOFMEMORY, changes
// nothing and leaks nothing.
TEST_F(OpcLifetime, ServerAndGroupCallsOutOfMemory) {
    IOPCItemMgt* g = AddGroup(u"M");
    auto* common = Query<IOPCCommon>(server, IID_IOPCCommon);
    auto* state = Query<IOPCGroupStateMgt>(g, IID_IOPCGroupStateMgt);
    OPCITEMDEF defs[] = {{nullptr, const_cast<LPWSTR>(u"Dev1.Temp"), TRUE, 1, 0, nullptr, VT_EMPTY, 0},
                         {nullptr, const_cast<LPWSTR>(u"Status"), TRUE, 2, 0, nullptr, VT_EMPTY, 0}};
    // Each call puts every block it received into out, so the loop can free them on success or
    // check that each one is null on failure.
    struct Case {
        const char* name;
        std::function<HRESULT(std::vector<void*>&)> call;
    };
    const Case cases[] = {
        {"GetStatus",
         [&](std::vector<void*>& out) {
             OPCSERVERSTATUS* status = nullptr;
             const HRESULT hr = server->GetStatus(&status);
             // The status and its vendor string are separate blocks; both are freed on success.
             out = {status};
             if (status != nullptr) {
                 out.push_back(status->szVendorInfo);
             }
             return hr;
         }},
        {"QueryAvailableLocaleIDs",
         [&](std::vector<void*>& out) {
             DWORD count = 0;
             LCID* ids = nullptr;
             const HRESULT hr = common->QueryAvailableLocaleIDs(&count, &ids);
             out = {ids};
             return hr;
         }},
        {"GetErrorString",
         [&](std::vector<void*>& out) {
             LPWSTR text = nullptr;
             const HRESULT hr = server->GetErrorString(OPC_E_INVALIDHANDLE, 0, &text);
             out = {text};
             return hr;
         }},
        {"GetState",
         [&](std::vector<void*>& out) {
             DWORD rate = 0;
             BOOL active = 0;
             LPWSTR name = nullptr;
             LONG bias = 0;
             FLOAT deadband = 0;
             DWORD lcid = 0;
             OPCHANDLE hc = 0;
             OPCHANDLE hs = 0;
             const HRESULT hr = state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hc, &hs);
             out = {name};
             return hr;
         }},
        {"AddItems",
         [&](std::vector<void*>& out) {
             OPCITEMRESULT* results = nullptr;
             HRESULT* errors = nullptr;
             const HRESULT hr = g->AddItems(2, defs, &results, &errors);
             out = {results, errors};
             return hr;
         }},
        {"group names",
         [&](std::vector<void*>& out) {
             IUnknown* unk = nullptr;
             // The enumerator is created before any string is fetched. A failure at this stage
             // returns with out empty, which the null check below accepts.
             HRESULT hr = server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString, &unk);
             if (FAILED(hr)) {
                 return hr;
             }
             auto* e = static_cast<IEnumString*>(static_cast<void*>(unk));
             LPOLESTR name = nullptr;
             ULONG fetched = 0;
             hr = e->Next(1, &name, &fetched);
             e->Release();
             out = {name};
             return hr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int failAt = 0;; ++failAt) {
            ASSERT_LT(failAt, 10);
            const long blocks = CoTaskMemLiveBlocks();
            std::vector<void*> out;
            HRESULT hr = S_OK;
            bool failed = false;
            {
                TTaskAllocProbe probe(failAt);
                hr = c.call(out);
                failed = TTaskAllocProbe::Failed();
            }
            if (!failed) {
                EXPECT_EQ(hr, S_OK);
                std::for_each(out.begin(), out.end(), CoTaskMemFree);
                break;
            }
            EXPECT_EQ(hr, E_OUTOFMEMORY) << failAt;
            // Every pointer a failed call handed back must be null.
            EXPECT_EQ(std::count(out.begin(), out.end(), nullptr), static_cast<long>(out.size())) << failAt;
            EXPECT_EQ(CoTaskMemLiveBlocks(), blocks) << failAt;
        }
    }
    EXPECT_EQ(Attributes(g).size(), 2U);  // only the AddItems that succeeded added items
    state->Release();
    common->Release();
    g->Release();
}

}  // namespace
