/*
 * Keeps the process's class table as one mutex-guarded list of registrations, each holding a
 * CLSID, a context mask, a cookie and one reference on its class object. Registration adds an
 * entry with its reference. Revocation removes an entry by cookie and drops the reference after
 * unlocking. Lookup takes a reference of its own under the lock before querying. CoCreateInstance
 * gets IClassFactory through CoGetClassObject and asks that factory for the object.
 */
#include "platform/com/ClassObjects.h"

#include "platform/com/ComInterfaces.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct TClassEntry {
    CLSID clsid;
    DWORD context;
    DWORD cookie;
    IUnknown* object;  // one reference
};

struct TClassTable {
    std::mutex mutex;
    std::vector<TClassEntry> entries;
    // Incremented before use, so the first cookie handed out is 1.
    DWORD lastCookie = 0;
};

// Never destroyed, so that destructors of other static objects may still revoke their classes.
TClassTable& Table() {
    static auto* table = new TClassTable;
    return *table;
}

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister) {
    if (lpdwRegister == nullptr) {
        return E_INVALIDARG;
    }
    *lpdwRegister = 0;
    if (pUnk == nullptr || (dwClsContext & CLSCTX_ALL) == 0 ||
        (flags != REGCLS_MULTIPLEUSE && flags != REGCLS_MULTI_SEPARATE)) {
        return E_INVALIDARG;
    }
    DWORD context = dwClsContext & CLSCTX_ALL;
    // Widening happens before the duplicate check, so a multiple-use local-server class also
    // blocks a later in-process registration: context 0x4 is stored as 0x5, and registering 0x1
    // for the same CLSID overlaps and gets CO_E_OBJISREG.
    if (flags == REGCLS_MULTIPLEUSE && (context & CLSCTX_LOCAL_SERVER) != 0) {
        context |= CLSCTX_INPROC_SERVER;
    }
    TClassTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const bool taken = std::any_of(table.entries.begin(), table.entries.end(), [&](const TClassEntry& e) {
        // Only overlapping context bits conflict, so the same CLSID may be registered again for
        // disjoint contexts.
        return e.clsid == rclsid && (e.context & context) != 0;
    });
    if (taken) {
        return CO_E_OBJISREG;
    }
    const DWORD cookie = ++table.lastCookie;
    table.entries.push_back(TClassEntry{rclsid, context, cookie, pUnk});
    pUnk->AddRef();
    *lpdwRegister = cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        TClassTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto it = std::find_if(table.entries.begin(), table.entries.end(),
                                     [&](const TClassEntry& e) { return e.cookie == dwRegister; });
        if (it == table.entries.end()) {
            return CO_E_OBJNOTREG;
        }
        object = it->object;
        table.entries.erase(it);
    }
    object->Release();  // outside the lock: the release may run the object's destructor
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                         void** ppv) {
    if (ppv == nullptr) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    if (pServerInfo != nullptr) {
        return E_INVALIDARG;
    }
    IUnknown* object = nullptr;
    {
        TClassTable& table = Table();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto it = std::find_if(table.entries.begin(), table.entries.end(), [&](const TClassEntry& e) {
            // The first entry in table order whose contexts share a bit with dwClsContext is used.
            return e.clsid == rclsid && (e.context & dwClsContext) != 0;
        });
        if (it == table.entries.end()) {
            return REGDB_E_CLASSNOTREG;
        }
        object = it->object;
        object->AddRef();  // keeps it alive past a concurrent revocation
    }
    // QueryInterface runs after the lock is dropped, so a class object may call back into the
    // table from it without blocking on the mutex.
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    // Clears *ppv again so a failing factory cannot leave anything in it.
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}
