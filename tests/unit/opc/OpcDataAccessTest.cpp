/*
 * Checks how an OPC group delivers data to a client's data-callback sink: periodic updates,
 * asynchronous reads, writes and refreshes, cancellation, synchronous reads, and callbacks that
 * act on their own group. Each test builds groups on the fake server through the fixture, connects
 * a recording sink and then drives update cycles with Tick, which advances the fake clock and runs
 * one server scan. The recorded calls are then drained with Take and compared field by field. The
 * fixture keeps every group, sink and connection it made so that TearDown can disconnect and
 * release them before the base teardown runs.
 */
#include "OpcClient.h"
#include "OpcDataSink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Every recorded callback's group argument is compared with this, since each group here is added
// with the same client handle.
constexpr OPCHANDLE kGroupClientHandle = 77;  // what OpcClient::AddGroup gives

// A group of the fake server with a data-callback sink, driven by the fake clock.
class OpcDataAccess : public OpcClient {
  protected:
    // Connections are cut first, then the sink and group references held here are released, and
    // only then does the base class tear down; a connection already cut by Unadvise has left
    // _connections and is not cut twice.
    void TearDown() override {
        for (auto& [point, cookie] : _connections) {
            point->Unadvise(cookie);
            point->Release();
        }
        _connections.clear();
        for (TDataSink* s : _sinks) {
            s->Release();
        }
        for (IOPCItemMgt* g : _groups) {
            g->Release();
        }
        OpcClient::TearDown();
    }

    // A group with the items, all with requested type VT_EMPTY unless given; client handles 100 ...
    IOPCItemMgt* Group(const std::vector<std::pair<const char16_t*, VARTYPE>>& items, DWORD rate = 1000,
                       BOOL active = TRUE) {
        // The group is recorded so TearDown releases it; groups made by calling AddGroup directly
        // are not, and their test must release them itself.
        IOPCItemMgt* group = AddGroup(u"", rate, nullptr, nullptr, active);
        _groups.push_back(group);
        std::vector<HRESULT> errors;
        if (!items.empty()) {
            // results is overwritten by each call, so H(i) always refers to the items of the most
            // recently built group.
            EXPECT_EQ(AddItems(group, items, errors, results), S_OK);
        }
        return group;
    }
    TDataSink* Advise(IUnknown* group) {
        // The AddRef here is the fixture's reference, dropped in TearDown, so the sink outlives
        // any group that still calls it.
        auto* sink = new TDataSink;
        sink->AddRef();
        _sinks.push_back(sink);
        auto* container = Query<IConnectionPointContainer>(group, IID_IConnectionPointContainer);
        IConnectionPoint* point = nullptr;
        EXPECT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &point), S_OK);
        container->Release();
        DWORD cookie = 0;
        EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
        // The point and cookie are kept so Unadvise or TearDown can cut this connection later.
        _connections.emplace_back(point, cookie);
        return sink;
    }
    void Unadvise() {
        // Cuts the newest connection only; it leaves _connections, so TearDown will not unadvise
        // it again.
        auto [point, cookie] = _connections.back();
        _connections.pop_back();
        EXPECT_EQ(point->Unadvise(cookie), S_OK);
        point->Release();
    }
    // One 50 ms tick of the main window's scan timer, n times.
    void Tick(int n = 1) {
        // With a 10 ms group rate each tick runs one update cycle; with 1000 ms a cycle comes
        // every 21 ticks.
        for (int i = 0; i < n; ++i) {
            clock.Advance(50);
            ScanOPCServers();
        }
    }
    OPCHANDLE H(std::size_t i) const { return results[i].hServer; }
    TFakeProxy& Proxy(const char* id) {
        // The id must name a variable of the fake tree; an unknown id gives a null proxy that is
        // dereferenced here.
        return *static_cast<TFakeServer*>(ServerObject())->Proxy(QString::fromLatin1(id));
    }

    static IOPCAsyncIO2* Async(IUnknown* group) { return Query<IOPCAsyncIO2>(group, IID_IOPCAsyncIO2); }
    static IOPCSyncIO* Sync(IUnknown* group) { return Query<IOPCSyncIO>(group, IID_IOPCSyncIO); }

    // Queues an asynchronous read and returns the per-handle errors and the cancel id.
    static std::vector<HRESULT> AsyncRead(IUnknown* group, std::vector<OPCHANDLE> handles, DWORD transId,
                                          DWORD* cancelId = nullptr) {
        IOPCAsyncIO2* io = Async(group);
        HRESULT* errors = nullptr;
        DWORD id = 0;
        EXPECT_EQ(io->Read(static_cast<DWORD>(handles.size()), handles.data(), transId, &id, &errors), S_OK);
        // The server returns one error per handle in a task-allocated array, which is copied and
        // freed here so callers only see the vector.
        std::vector<HRESULT> out(errors, errors + handles.size());
        CoTaskMemFree(errors);
        io->Release();
        if (cancelId != nullptr) {
            *cancelId = id;
        }
        return out;
    }

    // Filled by Group with one result per item, in the order the items were given.
    std::vector<OPCITEMRESULT> results;

  private:
    std::vector<IOPCItemMgt*> _groups;
    std::vector<TDataSink*> _sinks;
    std::vector<std::pair<IConnectionPoint*, DWORD>> _connections;
};

// Gives the client handles of a call's entries, in the order the callback listed them.
std::vector<OPCHANDLE> Handles(const TDataSink::TCall& call) {
    std::vector<OPCHANDLE> out;
    for (const auto& e : call.entries) {
        out.push_back(e.handle);
    }
    return out;
}

// Gives the per-item errors of a call, in the same order as Handles.
std::vector<HRESULT> Errors(const TDataSink::TCall& call) {
    std::vector<HRESULT> out;
    for (const auto& e : call.entries) {
        out.push_back(e.error);
    }
    return out;
}

TEST_F(OpcDataAccess, PeriodicUpdateReportsEveryActiveItemOncePerRoundedRate) {
    IOPCItemMgt* group = Group({{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_BSTR}});
    TDataSink* sink = Advise(group);
    // With 21 ticks per cycle, the cycles fall on ticks 1, 22 and 43; the next one, tick 64, lands
    // inside the following Tick(21), and that block's next cycle, tick 85, inside the one after.
    Tick(60);  // 3 s: the first cycle at once, then every 1050 ms (1000 ms rounded up to the tick)
    const auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 3U);
    for (const auto& call : calls) {
        EXPECT_EQ(call.kind, TDataSink::kDataChange);
        EXPECT_EQ(call.transId, 0U);
        EXPECT_EQ(call.group, kGroupClientHandle);
        EXPECT_EQ(call.master, S_OK);
        EXPECT_EQ(call.masterError, S_OK);
        // Client handles 100 and 101 are those Group assigns to the two items in order.
        EXPECT_EQ(Handles(call), (std::vector<OPCHANDLE>{100, 101}));
        EXPECT_EQ(Errors(call), (std::vector<HRESULT>{S_OK, S_OK}));
        // Dev1.Temp was requested as VT_EMPTY, so it comes in its canonical VT_R8 with the fake's
        // initial value.
        EXPECT_EQ(call.entries[0].vt, VT_R8);
        EXPECT_EQ(call.entries[0].number, 21.5);
        EXPECT_EQ(call.entries[1].vt, VT_BSTR);  // converted to the requested type
        EXPECT_EQ(call.entries[1].text, QStringLiteral("7"));
    }

    // A bad quality makes the master quality S_FALSE; a changed value is in the next update.
    Proxy("Dev1.Temp").SetQuality(OPC_QUALITY_BAD);
    Proxy("Dev1.Count").SetValue(8);
    Tick(21);
    const auto next = sink->Take();
    ASSERT_EQ(next.size(), 1U);
    // Only Dev1.Temp is bad, yet that one item is enough to turn the whole callback's master
    // quality to S_FALSE.
    EXPECT_EQ(next[0].master, S_FALSE);
    EXPECT_EQ(next[0].entries[0].quality, OPC_QUALITY_BAD);
    EXPECT_EQ(next[0].entries[1].text, QStringLiteral("8"));

    // New client handles and requested types are in the next update.
    OPCHANDLE handles[] = {H(0), H(1)};
    OPCHANDLE clients[] = {200, 201};
    // Temp is now asked for as text and Count goes back to its canonical type.
    VARTYPE types[] = {VT_BSTR, VT_EMPTY};
    HRESULT* errors = nullptr;
    ASSERT_EQ(group->SetClientHandles(2, handles, clients, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_EQ(group->SetDatatypes(2, handles, types, &errors), S_OK);
    CoTaskMemFree(errors);
    Tick(21);
    const auto changed = sink->Take();
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(Handles(changed[0]), (std::vector<OPCHANDLE>{200, 201}));
    EXPECT_EQ(changed[0].entries[0].vt, VT_BSTR);
    EXPECT_EQ(changed[0].entries[0].text, QStringLiteral("21.5"));
    EXPECT_EQ(changed[0].entries[1].vt, VT_I4);  // VT_EMPTY: the canonical type
}

TEST_F(OpcDataAccess, AllItemsInactiveGivesEmptyUpdatesAndSetEnableStopsThem) {
    // A 10 ms rate makes each of the ticks below run one update cycle.
    IOPCItemMgt* group = Group({{u"Dev1.Temp", VT_EMPTY}, {u"Dev2.Temp", VT_EMPTY}}, 10);
    TDataSink* sink = Advise(group);
    const OPCHANDLE handles[] = {H(0), H(1)};
    HRESULT* errors = nullptr;
    ASSERT_EQ(group->SetActiveState(2, const_cast<OPCHANDLE*>(handles), FALSE, &errors), S_OK);
    CoTaskMemFree(errors);
    Tick(3);
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 3U);
    for (const auto& call : calls) {
        EXPECT_EQ(call.kind, TDataSink::kDataChange);
        // An update is still sent while no item is active: it has a count of zero and all of its
        // arrays are null.
        EXPECT_TRUE(call.entries.empty());
        EXPECT_TRUE(call.nullArrays);
        EXPECT_EQ(call.master, S_OK);
    }

    // SetEnable(FALSE) stops the periodic update, not the completion of a refresh.
    ASSERT_EQ(group->SetActiveState(1, const_cast<OPCHANDLE*>(handles), TRUE, &errors), S_OK);
    CoTaskMemFree(errors);
    IOPCAsyncIO2* io = Async(group);
    BOOL enabled = 0;
    EXPECT_EQ(io->GetEnable(&enabled), S_OK);
    EXPECT_NE(enabled, 0);
    EXPECT_EQ(io->SetEnable(FALSE), S_OK);
    EXPECT_EQ(io->GetEnable(&enabled), S_OK);
    EXPECT_EQ(enabled, 0);
    Tick(3);
    EXPECT_TRUE(sink->Take().empty());
    DWORD cancelId = 0;
    // The refresh is queued on the group and completed by the next cycle as a data-change callback
    // carrying transaction id 42.
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 42, &cancelId), S_OK);
    Tick();
    calls = sink->Take();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].kind, TDataSink::kDataChange);
    EXPECT_EQ(calls[0].transId, 42U);
    EXPECT_EQ(Handles(calls[0]), std::vector<OPCHANDLE>{100});  // the active item only
    EXPECT_EQ(calls[0].entries[0].quality, OPC_QUALITY_GOOD);
    io->Release();
}

TEST_F(OpcDataAccess, ReadsReportTheValidItemsConvertedToTheirRequestedType) {
    IOPCItemMgt* group = Group({{u"Dev1.Count", VT_BSTR}});
    TDataSink* sink = Advise(group);
    IOPCAsyncIO2* io = Async(group);
    // Disabling stops the periodic data change, so the next tick yields nothing but the read
    // completion.
    ASSERT_EQ(io->SetEnable(FALSE), S_OK);  // only the completion is of interest
    // The unknown handle is refused when the read is queued and never reaches the completion.
    EXPECT_EQ(AsyncRead(group, {H(0), 0x12345}, 9), (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_TRUE(sink->Calls().empty());  // completed by the next update cycle
    Tick();
    const auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].kind, TDataSink::kReadComplete);
    EXPECT_EQ(calls[0].transId, 9U);
    EXPECT_EQ(calls[0].group, kGroupClientHandle);
    ASSERT_EQ(calls[0].entries.size(), 1U);
    EXPECT_EQ(calls[0].entries[0].handle, 100U);
    EXPECT_EQ(calls[0].entries[0].text, QStringLiteral("7"));
    io->Release();

    // The synchronous read gives the requested type too.
    IOPCSyncIO* sync = Sync(group);
    OPCHANDLE h = H(0);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(sync->Read(OPC_DS_CACHE, 1, &h, &states, &errors), S_OK);
    EXPECT_EQ(states[0].vDataValue.vt, VT_BSTR);
    // The cached Count of 7 is converted to the requested VT_BSTR, as in the asynchronous read.
    EXPECT_EQ(FromOleStr(states[0].vDataValue.bstrVal), QStringLiteral("7"));
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    sync->Release();
}

// The error of each written value, synchronously and asynchronously: read-only items are refused,
// values that do not convert queue no write.
TEST_F(OpcDataAccess, WritesReportTheErrorOfEachItem) {
    IOPCItemMgt* group = Group({{u"Status", VT_EMPTY}, {u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_EMPTY}});
    TDataSink* sink = Advise(group);
    // The same string is shared by both passes and freed once after the loop; the VARIANT arrays
    // are never cleared, so it is not freed twice.
    const BSTR text = SysAllocString(u"not a number");
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        // Per slot: 5 to read-only Status, a number to Dev1.Temp, text to Dev1.Count (set below),
        // and a number to a handle the group never issued.
        VARIANT values[4] = {MakeVariantI4(5), MakeVariantR8(async ? 2.5 : 1.5), {}, MakeVariantI4(1)};
        values[2].vt = VT_BSTR;
        values[2].bstrVal = text;
        OPCHANDLE handles[4] = {H(0), H(1), H(2), 0x12345};
        const int writesBefore = Proxy("Dev1.Count").Writes();
        HRESULT* errors = nullptr;
        std::vector<HRESULT> reported;
        if (async) {
            IOPCAsyncIO2* io = Async(group);
            // With the periodic update off, the one recorded call after the tick is the write
            // completion.
            ASSERT_EQ(io->SetEnable(FALSE), S_OK);
            DWORD cancelId = 0;
            ASSERT_EQ(io->Write(4, handles, values, 5, &cancelId, &errors), S_OK);
            // When the write is queued only the handle is checked; rights and conversion are
            // judged in the cycle and reported in the completion.
            EXPECT_EQ(std::vector<HRESULT>(errors, errors + 4),
                      (std::vector<HRESULT>{S_OK, S_OK, S_OK, OPC_E_INVALIDHANDLE}));
            io->Release();
            // 1.5 is what the synchronous pass wrote, since false runs first; the 2.5 arrives only
            // with the tick.
            EXPECT_EQ(Proxy("Dev1.Temp").Value(), 1.5);  // not before the cycle
            Tick();
            const auto calls = sink->Take();
            ASSERT_EQ(calls.size(), 1U);
            EXPECT_EQ(calls[0].kind, TDataSink::kWriteComplete);
            EXPECT_EQ(calls[0].transId, 5U);
            // S_FALSE because two of the three items reported failed.
            EXPECT_EQ(calls[0].master, S_FALSE);
            EXPECT_EQ(Handles(calls[0]), (std::vector<OPCHANDLE>{100, 101, 102}));
            reported = Errors(calls[0]);
        } else {
            IOPCSyncIO* io = Sync(group);
            // S_FALSE because at least one item failed; only the first three errors are compared,
            // the fourth being the rejected handle.
            EXPECT_EQ(io->Write(4, handles, values, &errors), S_FALSE);
            reported.assign(errors, errors + 3);
            io->Release();
        }
        CoTaskMemFree(errors);
        EXPECT_EQ(reported, (std::vector<HRESULT>{OPC_E_BADRIGHTS, S_OK, OPC_E_BADTYPE}));
        EXPECT_EQ(Proxy("Dev1.Temp").Value(), async ? 2.5 : 1.5);
        // The text did not convert to a number, so no write reached Dev1.Count at all.
        EXPECT_EQ(Proxy("Dev1.Count").Writes(), writesBefore);
        EXPECT_EQ(Proxy("Status").Value(), 3);
    }
    SysFreeString(text);
}

TEST_F(OpcDataAccess, CancelledRequestsCompleteWithoutCallback) {
    IOPCItemMgt* group = Group({{u"Dev1.Temp", VT_EMPTY}});
    TDataSink* sink = Advise(group);
    IOPCAsyncIO2* io = Async(group);
    ASSERT_EQ(io->SetEnable(FALSE), S_OK);
    // Cancelling a cancel id that is not queued fails.
    EXPECT_EQ(io->Cancel2(1), E_FAIL);  // nothing queued
    DWORD first = 0;
    DWORD second = 0;
    AsyncRead(group, {H(0)}, 1, &first);
    AsyncRead(group, {H(0)}, 2, &second);
    EXPECT_EQ(io->Cancel2(first), S_OK);
    // A cancelled request stays in the queue until the next cycle, so cancelling it a second time
    // succeeds as well.
    EXPECT_EQ(io->Cancel2(first), S_OK);  // still queued
    Tick();
    const auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].transId, 2U);
    // The cycle discarded the cancelled request, so its id is no longer known.
    EXPECT_EQ(io->Cancel2(first), E_FAIL);  // gone with the cycle
    io->Release();
}

TEST_F(OpcDataAccess, CancelIdsCountPerGroupAcrossReadWriteAndRefresh) {
    IOPCItemMgt* a = Group({{u"Dev1.Temp", VT_EMPTY}});
    // Saved now because building group b overwrites results, after which H(0) refers to b's item.
    const OPCHANDLE ha = H(0);
    IOPCItemMgt* b = Group({{u"Dev1.Temp", VT_EMPTY}});
    Advise(a);
    Advise(b);
    IOPCAsyncIO2* io = Async(a);
    DWORD ids[4] = {};
    OPCHANDLE h = ha;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Read(1, &h, 0, &ids[0], &errors), S_OK);
    CoTaskMemFree(errors);
    VARIANT v = MakeVariantR8(1);
    ASSERT_EQ(io->Write(1, &h, &v, 0, &ids[1], &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_EQ(io->Refresh2(OPC_DS_DEVICE, 0, &ids[2]), S_OK);
    AsyncRead(b, {H(0)}, 0, &ids[3]);
    // Read, write and refresh on group a draw ids 1, 2 and 3 from one counter, while group b's
    // first request again gets 1.
    EXPECT_EQ(std::vector<DWORD>(ids, ids + 4), (std::vector<DWORD>{1, 2, 3, 1}));
    io->Release();
}

TEST_F(OpcDataAccess, SyncCacheReadOfAnInactiveGroupIsOutOfService) {
    IOPCItemMgt* group = Group({{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_EMPTY}}, 1000, FALSE);
    IOPCSyncIO* io = Sync(group);
    struct Case {
        OPCDATASOURCE source;
        WORD quality;
    };
    for (const Case c :
         {Case{OPC_DS_CACHE, OPC_QUALITY_OUT_OF_SERVICE}, Case{OPC_DS_DEVICE, OPC_QUALITY_GOOD}}) {
        OPCHANDLE handles[3] = {H(0), 0x12345, H(1)};
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        // S_FALSE because the middle handle is refused.
        ASSERT_EQ(io->Read(c.source, 3, handles, &states, &errors), S_FALSE);
        EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3),
                  (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
        EXPECT_EQ(states[0].wQuality, c.quality);
        EXPECT_EQ(states[2].wQuality, c.quality);
        EXPECT_EQ(states[0].hClient, 100U);
        EXPECT_EQ(states[0].vDataValue.dblVal, 21.5);
        EXPECT_EQ(states[1].vDataValue.vt, VT_I4);  // the pre-set entry of the rejected handle
        EXPECT_EQ(states[1].wQuality, 0);
        // Every state entry is cleared, including the one of the rejected handle.
        for (int i = 0; i < 3; ++i) {
            VariantClear(&states[i].vDataValue);
        }
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
    }
    io->Release();
}

TEST_F(OpcDataAccess, RequestsWaitForAnActiveGroupWithASink) {
    // The group is inactive with a 10 ms rate, so only its active state decides whether ticks
    // complete anything.
    IOPCItemMgt* group = Group({{u"Dev1.Temp", VT_EMPTY}}, 10, FALSE);
    IOPCAsyncIO2* io = Async(group);
    OPCHANDLE h = H(0);
    DWORD id = 0;
    HRESULT* errors = nullptr;
    // No sink: nothing is queued.
    EXPECT_EQ(io->Read(1, &h, 1, &id, &errors), CONNECT_E_NOCONNECTION);
    // The call fails before any per-item errors are allocated, so nothing needs freeing.
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &id), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(io->SetEnable(TRUE), CONNECT_E_NOCONNECTION);

    TDataSink* sink = Advise(group);
    // The sink is present now, but a refresh of an inactive group is still refused.
    EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &id), E_FAIL);  // inactive
    // The read is accepted and queued; it waits through the three ticks below because the group is
    // inactive.
    AsyncRead(group, {h}, 7);
    Tick(3);
    EXPECT_TRUE(sink->Calls().empty());
    auto* state = Query<IOPCGroupStateMgt>(group, IID_IOPCGroupStateMgt);
    BOOL active = TRUE;
    // Only the active state is passed; every other pointer is null, which leaves that setting as
    // it was.
    ASSERT_EQ(state->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr), S_OK);
    state->Release();
    Tick();
    const auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 2U);  // the read first, then the periodic update
    EXPECT_EQ(calls[0].kind, TDataSink::kReadComplete);
    EXPECT_EQ(calls[0].transId, 7U);
    EXPECT_EQ(calls[1].kind, TDataSink::kDataChange);

    // A request whose sink goes before the cycle is dropped without a callback.
    AsyncRead(group, {h}, 8);
    // The sink itself stays referenced by the fixture, so its Calls can still be examined after
    // the connection is gone.
    Unadvise();
    Tick();
    EXPECT_TRUE(sink->Calls().empty());
    io->Release();
}

TEST_F(OpcDataAccess, CompletionsLeaveOutRemovedItemsAndComeOldestFirst) {
    IOPCItemMgt* group = Group({{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_EMPTY}}, 10);
    TDataSink* sink = Advise(group);
    IOPCAsyncIO2* io = Async(group);
    // Without the periodic update the tick delivers exactly the four queued requests.
    ASSERT_EQ(io->SetEnable(FALSE), S_OK);
    AsyncRead(group, {H(0), H(1)}, 1);
    OPCHANDLE handles[2] = {H(0), H(1)};
    VARIANT values[2] = {MakeVariantR8(3), MakeVariantR8(4)};
    HRESULT* errors = nullptr;
    DWORD id = 0;
    ASSERT_EQ(io->Write(2, handles, values, 2, &id, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 3, &id), S_OK);
    // Every handle was rejected: the request completes with no item.
    AsyncRead(group, {0x12345}, 4);
    OPCHANDLE removed = H(0);
    // Removed after all four requests are queued, yet before the cycle that completes them.
    ASSERT_EQ(group->RemoveItems(1, &removed, &errors), S_OK);
    CoTaskMemFree(errors);
    Tick();
    const auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 4U);
    const TDataSink::TKind kinds[] = {TDataSink::kReadComplete, TDataSink::kWriteComplete,
                                      TDataSink::kDataChange, TDataSink::kReadComplete};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].kind, kinds[i]);
        // Transaction ids 1 to 4 were queued in this order, so matching kinds and ids shows the
        // requests complete oldest first.
        EXPECT_EQ(calls[i].transId, i + 1);
    }
    EXPECT_EQ(Handles(calls[0]), std::vector<OPCHANDLE>{101});
    EXPECT_EQ(Handles(calls[1]), std::vector<OPCHANDLE>{101});
    // The write to the removed Dev1.Temp is dropped, so only Dev1.Count's success decides the
    // master error.
    EXPECT_EQ(calls[1].master, S_OK);
    EXPECT_EQ(Proxy("Dev1.Count").Value(), 4);
    // Unchanged from its initial value: the 3 meant for the removed item was never written.
    EXPECT_EQ(Proxy("Dev1.Temp").Value(), 21.5);
    EXPECT_EQ(Handles(calls[2]), std::vector<OPCHANDLE>{101});
    EXPECT_TRUE(calls[3].entries.empty());
    EXPECT_TRUE(calls[3].nullArrays);
    EXPECT_EQ(calls[3].master, S_OK);
    io->Release();
}

TEST_F(OpcDataAccess, OneTimeStampPerCallbackTheTimeOfTheCallback) {
    IOPCItemMgt* group =
        Group({{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_EMPTY}, {u"Dev2.Temp", VT_EMPTY}}, 10);
    TDataSink* sink = Advise(group);
    const auto fileTime = [](const FILETIME& t) {
        // A FILETIME's two halves are packed into one 64-bit count so that times can be ordered
        // with ordinary comparisons.
        return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    };
    const std::uint64_t before = fileTime(DataTimeToOPCTime(NowAsDate()));
    Tick();
    const std::uint64_t after = fileTime(DataTimeToOPCTime(NowAsDate()));
    const auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1U);
    ASSERT_EQ(calls[0].entries.size(), 3U);
    for (const auto& e : calls[0].entries) {
        // The three items all carry the first entry's time, giving one stamp for the callback.
        EXPECT_EQ(fileTime(e.time), fileTime(calls[0].entries[0].time));
    }
    EXPECT_GE(fileTime(calls[0].entries[0].time), before);
    EXPECT_LE(fileTime(calls[0].entries[0].time), after);
}

// A callback may remove its own group or queue a request: the group lives to the end of its
// cycle, and the new request waits for the next one.
TEST_F(OpcDataAccess, CallbacksMayRemoveTheirGroupOrQueueRequests) {
    OPCHANDLE serverHandle = 0;
    // This group is not kept by the fixture; the callback below releases it and removes it from
    // the server itself.
    IOPCItemMgt* group = AddGroup(u"G", 10, &serverHandle);
    std::vector<HRESULT> errors;
    ASSERT_EQ(AddItems(group, {{u"Dev1.Temp", VT_EMPTY}}, errors, results), S_OK);
    TDataSink* sink = Advise(group);
    int queued = 0;
    HRESULT removed = E_FAIL;
    sink->onCall = [&](const TDataSink::TCall& call) {
        // queued grows with each data change, so only the first one queues a read, which the same
        // cycle does not complete.
        if (call.kind == TDataSink::kDataChange && queued++ == 0) {
            AsyncRead(group, {H(0)}, 11);
        } else if (call.kind == TDataSink::kReadComplete) {
            // The test's reference is dropped before the removal so the server can free the group
            // once its cycle ends.
            group->Release();
            removed = server->RemoveGroup(serverHandle, FALSE);
        }
    };
    Tick();
    EXPECT_EQ(sink->Take().size(), 1U);
    Tick();
    const auto calls = sink->Take();
    // The read completion comes first in the second cycle and removes the group, so that cycle's
    // periodic update is not sent.
    ASSERT_EQ(calls.size(), 1U);  // the read; the removed group sends no periodic update
    EXPECT_EQ(calls[0].transId, 11U);
    EXPECT_EQ(removed, S_OK);
    Tick();
    EXPECT_TRUE(sink->Calls().empty());
    // The lambda captures locals of this test by reference, so it is removed before they go out of
    // scope.
    sink->onCall = nullptr;
}

TEST_F(OpcDataAccess, NoCallbackWhenItsArraysCannotBeHad) {
    IOPCItemMgt* group = Group({{u"Dev1.Temp", VT_EMPTY}}, 10);
    TDataSink* sink = Advise(group);
    // For each of the values 0 to 4, a probe is in scope during one tick; that tick is expected to
    // fail and record no callback.
    for (int failAt = 0; failAt < 5; ++failAt) {
        TTaskAllocProbe probe(failAt);
        Tick();
        EXPECT_TRUE(TTaskAllocProbe::Failed());
    }
    EXPECT_TRUE(sink->Calls().empty());
    // With no probe left, the very next cycle delivers its update again.
    Tick();
    EXPECT_EQ(sink->Calls().size(), 1U);
}

}  // namespace
