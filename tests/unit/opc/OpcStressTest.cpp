/*
 * Stress tests that run several client threads against one server while the main thread calls
 * ScanOPCServers until every client has finished. Client threads record failures in an atomic
 * counter through a check lambda instead of calling gtest assertions, and the main thread asserts
 * the count after joining. The first test churns groups and items; the second does synchronous and
 * asynchronous data access, with callbacks delivered to a sink of each client's own.
 */
#include "OpcClient.h"
#include "OpcDataSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using OpcStress = OpcClient;

// GetState fills every out parameter, and the server handle is the last one. The name it allocates
// is freed here, so callers only get the handle.
OPCHANDLE ServerHandle(IOPCGroupStateMgt* group) {
    DWORD rate = 0;
    BOOL active = 0;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT deadband = 0;
    DWORD lcid = 0;
    OPCHANDLE client = 0;
    OPCHANDLE handle = 0;
    group->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &handle);
    CoTaskMemFree(name);
    return handle;
}

// Client threads add, rename, clone, enumerate and remove groups and items while the main thread
// scans; run under ThreadSanitizer in CI. Ends when every client has done its rounds.
TEST_F(OpcStress, ClientsAndScanRunTogether) {
    constexpr int kClients = 4;
    constexpr int kRounds = 150;
    // running counts clients still at work; the main loop scans until it drops to 0.
    std::atomic<int> running{kClients};
    std::atomic<int> failures{0};
    // Client threads call this; it touches only the atomic counter.
    auto check = [&failures](bool ok) {
        if (!ok) {
            failures.fetch_add(1);
        }
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([this, c, &running, &check] {
            // Each thread's base name differs ("T0" to "T3"), so first adds do not collide across
            // threads. A rename may still hit a taken name, and the check accepts
            // OPC_E_DUPLICATENAME for that.
            const std::u16string base = u"T" + std::u16string(1, static_cast<char16_t>(u'0' + c));
            for (int round = 0; round < kRounds; ++round) {
                OPCHANDLE h = 0;
                IUnknown* unk = nullptr;
                check(server->AddGroup(base.c_str(), TRUE, 10, 1, nullptr, nullptr, 0x800, &h, nullptr,
                                       IID_IOPCItemMgt, &unk) == S_OK);
                auto* items = static_cast<IOPCItemMgt*>(static_cast<void*>(unk));
                std::vector<HRESULT> errors;
                std::vector<OPCITEMRESULT> results;
                check(AddItems(items, {{u"Dev1.Temp", VT_EMPTY}, {u"Dev1.Count", VT_BSTR}}, errors,
                               results) == S_OK);
                HRESULT* err = nullptr;
                // One of the two items is removed, so the attribute enumeration must list exactly
                // one.
                check(items->RemoveItems(1, &results[0].hServer, &err) == S_OK);
                CoTaskMemFree(err);
                check(Attributes(items).size() == 1);

                IOPCGroupStateMgt* state = nullptr;
                check(items->QueryInterface(IID_IOPCGroupStateMgt, reinterpret_cast<void**>(&state)) == S_OK);
                const std::u16string renamed =
                    base + u"r" + std::u16string(1, static_cast<char16_t>(u'a' + round % 26));
                const HRESULT named = state->SetName(renamed.c_str());
                check(named == S_OK || named == OPC_E_DUPLICATENAME);
                IUnknown* clone = nullptr;
                // The clone has an empty name, and its server handle is read back so the clone can
                // be removed later in the same round.
                check(state->CloneGroup(u"", IID_IOPCGroupStateMgt, &clone) == S_OK);
                const OPCHANDLE cloneHandle =
                    ServerHandle(static_cast<IOPCGroupStateMgt*>(static_cast<void*>(clone)));

                IUnknown* e = nullptr;
                check(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, &e) == S_OK);
                auto* groups = static_cast<IEnumUnknown*>(static_cast<void*>(e));
                IUnknown* got[8] = {};
                ULONG fetched = 0;
                // The comma operator calls Next first and then loops while it fetched anything.
                // Every returned pointer is released, and the pass ends on a call that fetches 0.
                while (groups->Next(8, got, &fetched), fetched > 0) {
                    for (ULONG k = 0; k < fetched; ++k) {
                        got[k]->Release();
                    }
                }
                groups->Release();

                state->Release();
                // Unforced removal answers OPC_S_INUSE while another client's group enumerator
                // holds a reference for a moment; then the group is removed by force.
                for (const OPCHANDLE group : {h, cloneHandle}) {
                    // Even rounds remove by force and odd rounds try unforced first, falling back
                    // to force on OPC_S_INUSE; each removal must end in S_OK.
                    HRESULT removed = server->RemoveGroup(group, round % 2 == 0 ? TRUE : FALSE);
                    if (removed == OPC_S_INUSE) {
                        removed = server->RemoveGroup(group, TRUE);
                    }
                    check(removed == S_OK);
                }
                // These pointers are released after the removals, so they outlive their groups.
                clone->Release();
                items->Release();
            }
            running.fetch_sub(1);
        });
    }
    // Counting scans proves that the main loop ran at least once while clients were active.
    int scans = 0;
    while (running.load() > 0) {
        ScanOPCServers();
        ++scans;
        std::this_thread::yield();
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(scans, 0);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // A group count of 0 after the joins shows that every group and clone was removed.
    EXPECT_EQ(status->dwGroupCount, 0U);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

// Client threads, each with a group and a sink of its own, add and remove items, read and write
// synchronously and asynchronously and cancel, while the main thread's scan completes their
// requests and calls back; the scan time runs on the fake clock. Run under ThreadSanitizer in CI.
TEST_F(OpcStress, DataAccessAndCallbacksRunTogether) {
    constexpr int kClients = 4;
    constexpr int kRounds = 200;
    std::atomic<int> running{kClients};
    std::atomic<int> failures{0};
    auto check = [&failures](bool ok) {
        if (!ok) {
            failures.fetch_add(1);
        }
    };
    // The sinks stay reachable from the main thread so their callbacks can be counted after the
    // joins; each holds one reference, released in the final loop.
    std::vector<TDataSink*> sinks;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        auto* sink = new TDataSink;
        sink->AddRef();
        sinks.push_back(sink);
        clients.emplace_back([this, sink, &running, &check] {
            OPCHANDLE h = 0;
            IUnknown* unk = nullptr;
            // The empty name makes the server generate each client's group name.
            check(server->AddGroup(u"", TRUE, 10, 1, nullptr, nullptr, 0x800, &h, nullptr, IID_IOPCItemMgt,
                                   &unk) == S_OK);
            auto* items = static_cast<IOPCItemMgt*>(static_cast<void*>(unk));
            auto* container = Query<IConnectionPointContainer>(items, IID_IConnectionPointContainer);
            IConnectionPoint* point = nullptr;
            check(container->FindConnectionPoint(IID_IOPCDataCallback, &point) == S_OK);
            container->Release();
            DWORD cookie = 0;
            check(point->Advise(sink, &cookie) == S_OK);
            auto* sync = Query<IOPCSyncIO>(items, IID_IOPCSyncIO);
            auto* async = Query<IOPCAsyncIO2>(items, IID_IOPCAsyncIO2);
            for (int round = 0; round < kRounds; ++round) {
                std::vector<HRESULT> errors;
                std::vector<OPCITEMRESULT> results;
                check(AddItems(items,
                               {{u"Dev1.Temp", VT_BSTR}, {u"Dev1.Count", VT_EMPTY}, {u"Status", VT_EMPTY}},
                               errors, results) == S_OK);
                // The read-only Status item comes last.
                OPCHANDLE handles[3] = {results[0].hServer, results[1].hServer, results[2].hServer};
                OPCITEMSTATE* states = nullptr;
                HRESULT* err = nullptr;
                // Each round clears the read values and frees both arrays, so nothing accumulates
                // over the rounds.
                check(sync->Read(OPC_DS_DEVICE, 3, handles, &states, &err) == S_OK);
                for (int i = 0; i < 3; ++i) {
                    VariantClear(&states[i].vDataValue);
                }
                CoTaskMemFree(states);
                CoTaskMemFree(err);
                VARIANT values[3] = {MakeVariantR8(round), MakeVariantR8(round), MakeVariantR8(round)};
                check(sync->Write(3, handles, values, &err) == S_FALSE);  // Status is read-only
                CoTaskMemFree(err);
                DWORD id = 0;
                // The round number is the transaction ID, and the returned cancel ID is used on
                // every third round.
                check(async->Read(3, handles, static_cast<DWORD>(round), &id, &err) == S_OK);
                CoTaskMemFree(err);
                if (round % 3 == 0) {
                    const HRESULT cancelled = async->Cancel2(id);
                    check(cancelled == S_OK || cancelled == E_FAIL);  // E_FAIL: completed already
                }
                check(async->Write(3, handles, values, static_cast<DWORD>(round), &id, &err) == S_OK);
                CoTaskMemFree(err);
                check(async->Refresh2(OPC_DS_CACHE, static_cast<DWORD>(round), &id) == S_OK);
                // The argument alternates between 0 and 1, switching the group's callbacks on and
                // off every round.
                check(async->SetEnable(round % 2) == S_OK);
                // Removing two items and then the third empties the group, so every round starts
                // with no items.
                check(items->RemoveItems(2, handles, &err) == S_OK);
                CoTaskMemFree(err);
                check(items->RemoveItems(1, &handles[2], &err) == S_OK);
                CoTaskMemFree(err);
            }
            check(point->Unadvise(cookie) == S_OK);
            point->Release();
            sync->Release();
            async->Release();
            items->Release();
            // All of this thread's references are gone by now, so unforced removal must succeed.
            check(server->RemoveGroup(h, FALSE) == S_OK);
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0) {
        // Advancing the fake clock by 50 before each scan moves scan time forward, so pending
        // asynchronous requests get completed and called back.
        clock.Advance(50);
        ScanOPCServers();
        std::this_thread::yield();
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::size_t calls = 0;
    for (TDataSink* sink : sinks) {
        calls += sink->Calls().size();
        sink->Release();
    }
    // At least one callback across all sinks shows that the scan delivered results.
    EXPECT_GT(calls, 0U);
}

}  // namespace
