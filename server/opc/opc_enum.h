#pragma once

// Snapshot enumerators of the OPC layer. Next answers OPC_ENUM_END (not S_FALSE) when it runs
// out of elements; Skip past the end answers S_FALSE. A clone starts at the first element.

#include "server/opc/opc_da.h"
#include "server/opc/opc_item.h"

#include "platform/com/ComEnum.h"
#include "platform/com/ComObject.h"

#include <QStringList>

#include <new>
#include <string>
#include <utility>
#include <vector>

inline constexpr HRESULT OPC_ENUM_END = 0x000006F5;

// Enumerator with the OPC conventions; Derived is constructed from the element list (taking over
// one reference on each element) for Clone.
template <class Derived, class Traits>
class TOPCEnumerator : public TEnumeratorBase<Traits, ISupportErrorInfo> {
    using Base = TEnumeratorBase<Traits, ISupportErrorInfo>;

  public:
    using Elem = typename Base::Elem;

    HRESULT Clone(typename Base::Interface** ppenum) override {
        if (ppenum == nullptr) {
            return E_INVALIDARG;
        }
        *ppenum = nullptr;
        auto* copy = new (std::nothrow) Derived(Base::Retained(this->Items()));
        if (copy == nullptr) {
            return E_UNEXPECTED;
        }
        copy->AddRef();
        *ppenum = copy;
        return S_OK;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return this->SupportsErrorInfo(riid); }

  protected:
    explicit TOPCEnumerator(std::vector<Elem> items) : Base(std::move(items)) {}

    // Next for elements handed out one by one into rgelt.
    template <class Out>
    HRESULT NextElements(ULONG celt, Out* rgelt, ULONG* pceltFetched) {
        if (celt < 1) {
            return OPC_ENUM_END;
        }
        if (pceltFetched == nullptr || rgelt == nullptr) {
            return E_INVALIDARG;
        }
        const ULONG n = this->Fetch(celt, rgelt);
        *pceltFetched = n;
        return n == celt ? S_OK : OPC_ENUM_END;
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
};

struct TOPCStringsTraits {
    using Interface = IEnumString;
    using Elem = std::u16string;
    static REFIID Iid() { return IID_IEnumString; }
    static void Retain(Elem&) {}
    static void Drop(Elem&) {}
    static bool HandOut(const Elem& s, LPOLESTR& out);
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
};

class TOPCItemAttEnumerator final : public TOPCEnumerator<TOPCItemAttEnumerator, TOPCItemAttTraits> {
  public:
    explicit TOPCItemAttEnumerator(std::vector<TOPCItemAttributes> list) : TOPCEnumerator(std::move(list)) {}

    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
};
