#pragma once

// Snapshot enumerators of the OPC layer. Next answers OPC_ENUM_END (not S_FALSE) when it runs
// out of elements; Skip past the end answers S_FALSE. A clone starts at the first element.
// Several client threads may use one enumerator at once: the cursor has its own lock.

#include "server/opc/opc_da.h"
#include "server/opc/opc_item.h"
#include "server/opc/opc_utils.h"

#include "platform/com/ComEnum.h"
#include "platform/com/ComObject.h"

#include <QStringList>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

inline constexpr HRESULT OPC_ENUM_END = 0x000006F5;

// Enumerator with the OPC conventions. Derived is constructed from the element list (taking over
// one reference on each element) for Clone. Besides the traits of TEnumeratorBase, Traits has
// TakeBack(Out&), which undoes a HandOut when a later element of the same Next cannot be handed out.
template <class Derived, class Traits>
class TOPCEnumerator : public TEnumeratorBase<Traits, ISupportErrorInfo> {
    using Base = TEnumeratorBase<Traits, ISupportErrorInfo>;

  public:
    using Elem = typename Base::Elem;

    HRESULT Skip(ULONG celt) override {
        std::lock_guard<std::mutex> guard(_cursorLock);
        return Base::Skip(celt);
    }
    HRESULT Reset() override {
        std::lock_guard<std::mutex> guard(_cursorLock);
        return Base::Reset();
    }
    // The elements never change, so a clone needs no lock; any failure gives E_UNEXPECTED.
    HRESULT Clone(typename Base::Interface** ppenum) override {
        if (ppenum == nullptr) {
            return E_INVALIDARG;
        }
        *ppenum = nullptr;
        const HRESULT hr = ComMethod([&] {
            auto* copy = new Derived(Base::Retained(this->Items()));
            copy->AddRef();
            *ppenum = copy;
            return S_OK;
        });
        return SUCCEEDED(hr) ? hr : E_UNEXPECTED;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return this->SupportsErrorInfo(riid); }

  protected:
    explicit TOPCEnumerator(std::vector<Elem> items) : Base(std::move(items)) {}

    // Hands out up to celt elements from the cursor into out, all or none: when one cannot be
    // handed out, those of this call are taken back, the cursor stays and the result is false.
    template <class Out>
    bool FetchAll(ULONG celt, Out* out, ULONG& fetched) {
        const std::size_t start = this->Cursor();
        const ULONG n = this->Fetch(celt, out);
        if (n < celt && this->Cursor() < this->Items().size()) {
            for (ULONG k = 0; k < n; ++k) {
                Traits::TakeBack(out[k]);
            }
            this->SetCursor(start);
            fetched = 0;
            return false;
        }
        fetched = n;
        return true;
    }

    // Next for elements handed out one by one into rgelt.
    template <class Out>
    HRESULT NextElements(ULONG celt, Out* rgelt, ULONG* pceltFetched) {
        if (celt < 1) {
            return OPC_ENUM_END;
        }
        if (pceltFetched == nullptr || rgelt == nullptr) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> guard(_cursorLock);
        if (!FetchAll(celt, rgelt, *pceltFetched)) {
            return E_OUTOFMEMORY;
        }
        return *pceltFetched == celt ? S_OK : OPC_ENUM_END;
    }

    IUnknown* GetInterface(REFIID riid) override {
        if (IUnknown* found = Base::GetInterface(riid)) {
            return found;
        }
        if (riid == IID_ISupportErrorInfo) {
            return static_cast<ISupportErrorInfo*>(this);
        }
        return nullptr;
    }

    std::mutex _cursorLock;  // guards the cursor of Next, Skip and Reset
};

struct TOPCStringsTraits {
    using Interface = IEnumString;
    using Elem = std::u16string;
    static REFIID Iid() { return IID_IEnumString; }
    static void Retain(Elem&) {}
    static void Drop(Elem&) {}
    static bool HandOut(const Elem& s, LPOLESTR& out);
    static void TakeBack(LPOLESTR& out);
};

class TOPCStringsEnumerator final : public TOPCEnumerator<TOPCStringsEnumerator, TOPCStringsTraits> {
  public:
    explicit TOPCStringsEnumerator(const QStringList& list);
    explicit TOPCStringsEnumerator(std::vector<std::u16string> list) : TOPCEnumerator(std::move(list)) {}

    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override {
        return NextElements(celt, rgelt, pceltFetched);
    }
};

struct TS3UnknownTraits {
    using Interface = IEnumUnknown;
    using Elem = IUnknown*;
    static REFIID Iid() { return IID_IEnumUnknown; }
    static void Retain(Elem p) { p->AddRef(); }
    static void Drop(Elem p) { p->Release(); }
    static bool HandOut(Elem p, IUnknown*& out) {
        out = p;
        out->AddRef();
        return true;
    }
    static void TakeBack(IUnknown*& out) { SafeRelease(out); }
};

class TS3UnknownEnumerator final : public TOPCEnumerator<TS3UnknownEnumerator, TS3UnknownTraits> {
  public:
    // Takes over one reference on each element.
    explicit TS3UnknownEnumerator(std::vector<IUnknown*> list) : TOPCEnumerator(std::move(list)) {}

    HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) override {
        return NextElements(celt, rgelt, pceltFetched);
    }
};

struct TOPCItemAttTraits {
    using Interface = IEnumOPCItemAttributes;
    using Elem = TOPCItemAttributes;
    static REFIID Iid() { return IID_IEnumOPCItemAttributes; }
    static void Retain(Elem&) {}
    static void Drop(Elem&) {}
    static bool HandOut(const Elem& a, OPCITEMATTRIBUTES& out);
    static void TakeBack(OPCITEMATTRIBUTES& out);
};

class TOPCItemAttEnumerator final : public TOPCEnumerator<TOPCItemAttEnumerator, TOPCItemAttTraits> {
  public:
    explicit TOPCItemAttEnumerator(std::vector<TOPCItemAttributes> list) : TOPCEnumerator(std::move(list)) {}

    // The array holds as many records as are handed out (none when none is left).
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
};
