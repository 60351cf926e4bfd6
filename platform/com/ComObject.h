#pragma once

#include "platform/com/ComBase.h"

#include <atomic>

// Number of COM objects of this layer alive in the process (tests compare it before and after).
long ComLiveObjects();

namespace com_detail {
void CountObject(int delta);
}

// Base of every COM object of this layer: implements IUnknown once for all the interfaces the
// class derives from. A new object has reference count 0; whoever hands it out adds the first
// reference. The release of the last reference calls FinalRelease, which deletes the object.
template <class... Interfaces>
class TComObject : public Interfaces... {
  public:
    TComObject(const TComObject&) = delete;
    TComObject& operator=(const TComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        *ppvObject = nullptr;
        IUnknown* found = GetInterface(riid);
        if (found == nullptr) {
            return E_NOINTERFACE;
        }
        found->AddRef();
        *ppvObject = found;
        return S_OK;
    }
    ULONG AddRef() override { return _refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = _refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            FinalRelease();
        }
        return left;
    }

    // Adds a reference unless the count already dropped to zero (the object is being destroyed).
    bool TryAddRef() {
        ULONG current = _refCount.load(std::memory_order_relaxed);
        while (current != 0) {
            if (_refCount.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
    }
    ULONG RefCount() const { return _refCount.load(std::memory_order_acquire); }

  protected:
    TComObject() { com_detail::CountObject(1); }
    virtual ~TComObject() { com_detail::CountObject(-1); }

    // The interface of this object for riid without an added reference, or null.
    virtual IUnknown* GetInterface(REFIID riid) = 0;
    virtual void FinalRelease() { delete this; }

    // The answer of ISupportErrorInfo::InterfaceSupportsErrorInfo: S_OK for an interface the
    // object has.
    HRESULT SupportsErrorInfo(REFIID riid) { return GetInterface(riid) != nullptr ? S_OK : S_FALSE; }

  private:
    std::atomic<ULONG> _refCount{0};
};
