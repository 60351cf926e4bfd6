/*
 * Builds objects for clients and counts server locks. CreateInstance checks its out pointer and
 * refuses aggregation before calling the creator, then hands the caller only the interface it
 * asked for. LockServer moves one counter shared by every factory in the process, which
 * ComServerLocks reads.
 */
#include "platform/com/ClassFactory.h"

#include <atomic>
#include <new>
#include <utility>

namespace {
// Shared by all factories, so a lock taken through one factory may be released through another.
std::atomic<long> g_serverLocks{0};
}

long ComServerLocks() {
    return g_serverLocks.load(std::memory_order_acquire);
}

TClassFactory::TClassFactory(REFCLSID clsid, QString className, QString description, TFactoryKind kind,
                             TComObjectCreator creator)
    : _clsid(clsid),
      _className(std::move(className)),
      _description(std::move(description)),
      _kind(kind),
      _creator(std::move(creator)) {}

HRESULT TClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    *ppvObject = nullptr;
    if (pUnkOuter != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if (!_creator) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    IUnknown* object = nullptr;
    try {
        object = _creator();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The factory's reference ends here: the object lives on with the caller's, or goes when it
    // lacks riid.
    object->AddRef();
    const HRESULT hr = object->QueryInterface(riid, ppvObject);
    object->Release();
    return hr;
}

HRESULT TClassFactory::LockServer(BOOL fLock) {
    if (fLock != FALSE) {
        g_serverLocks.fetch_add(1, std::memory_order_acq_rel);
        return S_OK;
    }
    // A compare-exchange loop keeps the count from going below zero when unlocks race: with the
    // count at 1 and two concurrent unlocks, one swaps 1 for 0 and the other reloads 0 and gets
    // E_UNEXPECTED.
    long current = g_serverLocks.load(std::memory_order_acquire);
    do {
        if (current <= 0) {
            return E_UNEXPECTED;
        }
    } while (!g_serverLocks.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel));
    return S_OK;
}

IUnknown* TClassFactory::GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
}
