/*
 * Test support for OPC unit tests: an allocator probe that fails one chosen task allocation, and a
 * client fixture around one fake server object. The fixture's SetUp creates the server and holds
 * an IOPCServer reference. Its TearDown resets the task allocator, ends logging, releases the
 * server and expects the global server list to be empty, before the base leak check runs. The
 * helpers copy the memory that calls hand out into Qt or std containers and free it, except that
 * AddGroup and Query return references the caller must release.
 */
#pragma once

#include "OpcFakes.h"
#include "unit/com/ComTestSupport.h"

#include "server/opc/opc_utils.h"

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cstddef>

// Replaces the task allocator while it lives: the allocation numbered failAt (from 0) fails, and
// the largest request is recorded. failAt -1 fails none; requests above 1 GiB always fail.
class TTaskAllocProbe {
  public:
    // State lives in statics that Alloc reads, so it is reset here. The allocator being replaced
    // is kept and reinstalled by the destructor.
    explicit TTaskAllocProbe(int failAt = -1) {
        _failAt = failAt;
        _count = 0;
        _largest = 0;
        _previous = SetTaskAllocator(&Alloc);
    }
    ~TTaskAllocProbe() { SetTaskAllocator(_previous); }
    TTaskAllocProbe(const TTaskAllocProbe&) = delete;
    TTaskAllocProbe& operator=(const TTaskAllocProbe&) = delete;

    // Whether the allocation numbered failAt was reached (and failed).
    static bool Failed() { return _failAt >= 0 && _count > _failAt; }
    static std::size_t Largest() { return _largest; }

  private:
    // Counts every request, including failed ones. With failAt 2, the requests counted 0 and 1
    // succeed, request 2 returns null, and later requests succeed again. A failAt of -1 never
    // matches, because the count starts at 0. The size cap fails a request regardless of the
    // count, and the size is recorded even then.
    static void* Alloc(std::size_t bytes) {
        _largest = std::max(_largest.load(), bytes);
        if (_count++ == _failAt || bytes > (std::size_t{1} << 30)) {
            return nullptr;
        }
        return CoTaskMemAlloc(bytes);
    }
    // Static because the allocator is installed as a plain function pointer and has no object to
    // hold state.
    inline static std::atomic<int> _failAt{-1};
    inline static std::atomic<int> _count{0};
    inline static std::atomic<std::size_t> _largest{0};
    TTaskAllocator _previous = nullptr;
};

// An in-process OPC client of one fake server object; only the published interfaces are used.
class OpcClient : public ComLeakCheck {
  protected:
    void SetUp() override {
        ComLeakCheck::SetUp();
        // The server is given the fixture's fake clock, and the interface below gives the fixture
        // its own reference.
        auto* object = CreateServerObject<TFakeServer>(clock);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(&server)), S_OK);
    }
    void TearDown() override {
        // Clears any task allocator a test installed before the releases below.
        SetTaskAllocator(nullptr);
        OpcLogDone();
        SafeRelease(server);
        // With the last reference released, no server object may remain registered.
        EXPECT_TRUE(g_OpcServers.empty());
        ComLeakCheck::TearDown();
    }

    // The server object behind the client's interface (in-process test access).
    TDA2* ServerObject() const { return static_cast<TDA2*>(server); }

    platform::FakeClock clock{1000};  // times the groups' update cycles

    // Returns null, with a failure recorded, if the interface is missing. The caller owns the
    // returned reference.
    template <class T>
    static T* Query(IUnknown* object, REFIID iid) {
        T* p = nullptr;
        EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
        return p;
    }

    // Adds a group and returns its IOPCItemMgt (one reference).
    IOPCItemMgt* AddGroup(const char16_t* name, DWORD rate = 1000, OPCHANDLE* handle = nullptr,
                          DWORD* revised = nullptr, BOOL active = TRUE) {
        OPCHANDLE h = 0;
        DWORD r = 0;
        IUnknown* unk = nullptr;
        EXPECT_EQ(
            server->AddGroup(name, active, rate, 77, nullptr, nullptr, 0x0800, &h, &r, IID_IOPCItemMgt, &unk),
            S_OK);
        if (handle != nullptr) {
            *handle = h;
        }
        if (revised != nullptr) {
            *revised = r;
        }
        // The interface was requested as IID_IOPCItemMgt, so the returned pointer is cast to that
        // type.
        return static_cast<IOPCItemMgt*>(static_cast<void*>(unk));
    }

    static QString GroupName(IUnknown* group) {
        auto* state = Query<IOPCGroupStateMgt>(group, IID_IOPCGroupStateMgt);
        DWORD rate = 0;
        BOOL active = 0;
        LPWSTR name = nullptr;
        LONG bias = 0;
        FLOAT deadband = 0;
        DWORD lcid = 0;
        OPCHANDLE hc = 0;
        OPCHANDLE hs = 0;
        // Every output must be supplied. Only the name is kept; it is task memory and is freed
        // after copying.
        EXPECT_EQ(state->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &hc, &hs), S_OK);
        const QString out = FromOleStr(name);
        CoTaskMemFree(name);
        state->Release();
        return out;
    }

    // Adds items by ID with a requested type; returns the per-item errors and server handles.
    static HRESULT AddItems(IOPCItemMgt* group, const std::vector<std::pair<const char16_t*, VARTYPE>>& defs,
                            std::vector<HRESULT>& errors, std::vector<OPCITEMRESULT>& results) {
        std::vector<OPCITEMDEF> items;
        OPCHANDLE client = 100;
        for (const auto& d : defs) {
            items.push_back(
                OPCITEMDEF{nullptr, const_cast<LPWSTR>(d.first), TRUE, client++, 0, nullptr, d.second, 0});
        }
        OPCITEMRESULT* res = nullptr;
        HRESULT* err = nullptr;
        const HRESULT hr = group->AddItems(static_cast<DWORD>(items.size()), items.data(), &res, &err);
        if (SUCCEEDED(hr)) {
            errors.assign(err, err + items.size());
            results.assign(res, res + items.size());
            // The per-item arrays were copied above, so the arrays themselves can be freed.
            CoTaskMemFree(res);
            CoTaskMemFree(err);
        }
        return hr;
    }

    // Takes one string at a time until Next returns anything other than S_OK. Each string is freed
    // after it is copied.
    static QStringList Names(IEnumString* e) {
        QStringList out;
        LPOLESTR s = nullptr;
        ULONG fetched = 0;
        while (e->Next(1, &s, &fetched) == S_OK) {
            out << FromOleStr(s);
            CoTaskMemFree(s);
        }
        return out;
    }

    // Attribute records of every item of a group.
    static std::vector<OPCITEMATTRIBUTES> Attributes(IOPCItemMgt* group) {
        std::vector<OPCITEMATTRIBUTES> out;
        IUnknown* unk = nullptr;
        if (group->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk) != S_OK) {
            return out;
        }
        auto* e = static_cast<IEnumOPCItemAttributes*>(static_cast<void*>(unk));
        OPCITEMATTRIBUTES* records = nullptr;
        ULONG fetched = 0;
        e->Next(1000, &records, &fetched);
        for (ULONG k = 0; k < fetched; ++k) {
            out.push_back(records[k]);
            CoTaskMemFree(records[k].szAccessPath);
            CoTaskMemFree(records[k].szItemID);
            out.back().szAccessPath = out.back().szItemID = nullptr;
            VariantClear(&records[k].vEUInfo);
        }
        CoTaskMemFree(records);
        e->Release();
        return out;
    }

    IOPCServer* server = nullptr;
};
