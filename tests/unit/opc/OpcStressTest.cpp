#include "OpcClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using OpcStress = OpcClient;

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
    std::atomic<int> running{kClients};
    std::atomic<int> failures{0};
    auto check = [&failures](bool ok) {
        if (!ok) {
            failures.fetch_add(1);
        }
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([this, c, &running, &check] {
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
                check(state->CloneGroup(u"", IID_IOPCGroupStateMgt, &clone) == S_OK);
                const OPCHANDLE cloneHandle =
                    ServerHandle(static_cast<IOPCGroupStateMgt*>(static_cast<void*>(clone)));

                IUnknown* e = nullptr;
                check(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown, &e) == S_OK);
                auto* groups = static_cast<IEnumUnknown*>(static_cast<void*>(e));
                IUnknown* got[8] = {};
                ULONG fetched = 0;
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
                    HRESULT removed = server->RemoveGroup(group, round % 2 == 0 ? TRUE : FALSE);
                    if (removed == OPC_S_INUSE) {
                        removed = server->RemoveGroup(group, TRUE);
                    }
                    check(removed == S_OK);
                }
                clone->Release();
                items->Release();
            }
            running.fetch_sub(1);
        });
    }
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
    EXPECT_EQ(status->dwGroupCount, 0U);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

}  // namespace
