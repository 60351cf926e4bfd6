#pragma once

// Snapshot enumerators: a list of elements and a cursor. The element type and how an element is
// kept, released and handed out come from a traits struct:
//
//   struct Traits {
//       using Interface = IEnumXxx;                 // the enumerator interface
//       using Elem = ...;                           // the stored element
//       static REFIID Iid();                        // the IID of Interface
//       static void Retain(Elem&);                  // adds the reference a stored copy owns
//       static void Drop(Elem&);                    // releases it again
//       static bool HandOut(const Elem&, Out& out); // fills out for the caller; false on failure
//   };

#include "platform/com/ComObject.h"

#include <cstddef>
#include <utility>
#include <vector>

// Storage, cursor, Skip and Reset shared by the enumerators; Next and Clone follow the
// conventions of the derived family.
template <class Traits, class... Extra>
class TEnumeratorBase : public TComObject<typename Traits::Interface, Extra...> {
  public:
    using Interface = typename Traits::Interface;
    using Elem = typename Traits::Elem;

    ~TEnumeratorBase() override {
        for (Elem& e : _items) {
            Traits::Drop(e);
        }
    }

    // Skips celt elements; to the end with S_FALSE when they are not all there.
    HRESULT Skip(ULONG celt) override {
        const bool fits = _items.size() - _next >= celt;
        _next = fits ? _next + celt : _items.size();
        return fits ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        _next = 0;
        return S_OK;
    }

  protected:
    // Takes over one reference on each element.
    explicit TEnumeratorBase(std::vector<Elem> items) : _items(std::move(items)) {}

    // The elements with one more reference on each.
    static std::vector<Elem> Retained(std::vector<Elem> items) {
        for (Elem& e : items) {
            Traits::Retain(e);
        }
        return items;
    }

    // Hands out up to celt elements from the cursor into out; the number handed out. Stops at the
    // first element that cannot be handed out, which stays next.
    template <class Out>
    ULONG Fetch(ULONG celt, Out* out) {
        ULONG n = 0;
        while (n < celt && _next < _items.size()) {
            if (!Traits::HandOut(_items[_next], out[n])) {
                break;
            }
            ++_next;
            ++n;
        }
        return n;
    }

    IUnknown* GetInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == Traits::Iid()) {
            return static_cast<Interface*>(this);
        }
        return nullptr;
    }

    const std::vector<Elem>& Items() const { return _items; }
    std::size_t Cursor() const { return _next; }
    void SetCursor(std::size_t next) { _next = next; }

  private:
    std::vector<Elem> _items;
    std::size_t _next = 0;
};

// Enumerator with the plain COM conventions: Next answers E_POINTER for a missing array (or a
// missing count when celt is not 1) and S_FALSE when it runs out; a clone starts at the cursor of
// the original.
template <class Traits>
class TComEnumerator final : public TEnumeratorBase<Traits> {
    using Base = TEnumeratorBase<Traits>;

  public:
    using Elem = typename Base::Elem;
    using Out = typename Traits::Out;

    // Adds a reference on each element.
    explicit TComEnumerator(std::vector<Elem> items) : Base(Base::Retained(std::move(items))) {}

    HRESULT Next(ULONG celt, Out* rgelt, ULONG* pceltFetched) override {
        if (rgelt == nullptr || (pceltFetched == nullptr && celt != 1)) {
            return E_POINTER;
        }
        const ULONG n = this->Fetch(celt, rgelt);
        if (pceltFetched != nullptr) {
            *pceltFetched = n;
        }
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Clone(typename Base::Interface** ppEnum) override {
        if (ppEnum == nullptr) {
            return E_POINTER;
        }
        auto* copy = new TComEnumerator(this->Items());
        copy->SetCursor(this->Cursor());
        copy->AddRef();
        *ppEnum = copy;
        return S_OK;
    }
};
