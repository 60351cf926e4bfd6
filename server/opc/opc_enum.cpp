#include "server/opc/opc_enum.h"

#include "server/opc/opc_utils.h"

#include <new>

namespace {

// Skip over count elements: to the end with S_FALSE when they are not all there.
HRESULT SkipOver(ULONG& next, std::size_t count, ULONG celt) {
    if (std::size_t{next} + celt <= count) {
        next += celt;
        return S_OK;
    }
    next = static_cast<ULONG>(count);
    return S_FALSE;
}

}  // namespace

// ---------------------------------------------------------------- TOPCStringsEnumerator

TOPCStringsEnumerator::TOPCStringsEnumerator(const QStringList& list) {
    _list.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& s : list) {
        _list.emplace_back(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
    }
}

IUnknown* TOPCStringsEnumerator::GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IEnumString) {
        return static_cast<IEnumString*>(this);
    }
    if (riid == IID_ISupportErrorInfo) {
        return static_cast<ISupportErrorInfo*>(this);
    }
    return nullptr;
}

HRESULT TOPCStringsEnumerator::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
    if (celt < 1) {
        return OPC_ENUM_END;
    }
    if (pceltFetched == nullptr || rgelt == nullptr) {
        return E_INVALIDARG;
    }
    ULONG n = 0;
    while (n < celt && _next < _list.size()) {
        rgelt[n] = CoTaskStrDup(_list[_next].c_str());
        if (rgelt[n] == nullptr) {
            break;
        }
        ++_next;
        ++n;
    }
    *pceltFetched = n;
    return n == celt ? S_OK : OPC_ENUM_END;
}

HRESULT TOPCStringsEnumerator::Skip(ULONG celt) {
    return SkipOver(_next, _list.size(), celt);
}

HRESULT TOPCStringsEnumerator::Reset() {
    _next = 0;
    return S_OK;
}

HRESULT TOPCStringsEnumerator::Clone(IEnumString** ppenum) {
    if (ppenum == nullptr) {
        return E_INVALIDARG;
    }
    *ppenum = nullptr;
    auto* copy = new (std::nothrow) TOPCStringsEnumerator(QStringList());
    if (copy == nullptr) {
        return E_UNEXPECTED;
    }
    copy->_list = _list;
    copy->AddRef();
    *ppenum = copy;
    return S_OK;
}

// ---------------------------------------------------------------- TS3UnknownEnumerator

TS3UnknownEnumerator::TS3UnknownEnumerator(std::vector<IUnknown*> list) : _list(std::move(list)) {}

TS3UnknownEnumerator::~TS3UnknownEnumerator() {
    for (IUnknown* p : _list) {
        p->Release();
    }
}

IUnknown* TS3UnknownEnumerator::GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IEnumUnknown) {
        return static_cast<IEnumUnknown*>(this);
    }
    if (riid == IID_ISupportErrorInfo) {
        return static_cast<ISupportErrorInfo*>(this);
    }
    return nullptr;
}

HRESULT TS3UnknownEnumerator::Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) {
    if (celt < 1) {
        return OPC_ENUM_END;
    }
    if (pceltFetched == nullptr || rgelt == nullptr) {
        return E_INVALIDARG;
    }
    ULONG n = 0;
    while (n < celt && _next < _list.size()) {
        rgelt[n] = _list[_next++];
        rgelt[n]->AddRef();
        ++n;
    }
    *pceltFetched = n;
    return n == celt ? S_OK : OPC_ENUM_END;
}

HRESULT TS3UnknownEnumerator::Skip(ULONG celt) {
    return SkipOver(_next, _list.size(), celt);
}

HRESULT TS3UnknownEnumerator::Reset() {
    _next = 0;
    return S_OK;
}

HRESULT TS3UnknownEnumerator::Clone(IEnumUnknown** ppenum) {
    if (ppenum == nullptr) {
        return E_INVALIDARG;
    }
    *ppenum = nullptr;
    for (IUnknown* p : _list) {
        p->AddRef();
    }
    auto* copy = new (std::nothrow) TS3UnknownEnumerator(_list);
    if (copy == nullptr) {
        for (IUnknown* p : _list) {
            p->Release();
        }
        return E_UNEXPECTED;
    }
    copy->AddRef();
    *ppenum = copy;
    return S_OK;
}

// ---------------------------------------------------------------- TOPCItemAttEnumerator

TOPCItemAttEnumerator::TOPCItemAttEnumerator(std::vector<TOPCItemAttributes> list) : _list(std::move(list)) {}

IUnknown* TOPCItemAttEnumerator::GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IEnumOPCItemAttributes) {
        return static_cast<IEnumOPCItemAttributes*>(this);
    }
    if (riid == IID_ISupportErrorInfo) {
        return static_cast<ISupportErrorInfo*>(this);
    }
    return nullptr;
}

HRESULT TOPCItemAttEnumerator::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
    if (pceltFetched == nullptr || ppItemArray == nullptr) {
        return E_INVALIDARG;
    }
    *pceltFetched = 0;
    *ppItemArray = nullptr;
    if (celt < 1) {
        return OPC_ENUM_END;
    }
    auto* records = taskMemAllocAs<OPCITEMATTRIBUTES>(celt, tmItemAttribute);
    if (records == nullptr) {
        return E_OUTOFMEMORY;
    }
    *ppItemArray = records;
    ULONG n = 0;
    while (n < celt && _next < _list.size()) {
        const TOPCItemAttributes& a = _list[_next++];
        OPCITEMATTRIBUTES& r = records[n++];
        r.szAccessPath = TaskStrFromQString(a._accessPath);
        r.szItemID = TaskStrFromQString(a._itemID);
        r.bActive = a._active;
        r.hClient = a._clientHandle;
        r.hServer = a._serverHandle;
        r.dwAccessRights = a._accessRights;
        r.dwBlobSize = 0;
        r.pBlob = nullptr;
        r.vtRequestedDataType = a._requestedDataType;
        r.vtCanonicalDataType = a._canonicalDataType;
        r.dwEUType = a._euType;
        VariantInit(&r.vEUInfo);
        VariantCopy(&r.vEUInfo, &a._euInfo);
    }
    *pceltFetched = n;
    return n == celt ? S_OK : OPC_ENUM_END;
}

HRESULT TOPCItemAttEnumerator::Skip(ULONG celt) {
    return SkipOver(_next, _list.size(), celt);
}

HRESULT TOPCItemAttEnumerator::Reset() {
    _next = 0;
    return S_OK;
}

HRESULT TOPCItemAttEnumerator::Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) {
    if (ppEnumItemAttributes == nullptr) {
        return E_INVALIDARG;
    }
    *ppEnumItemAttributes = nullptr;
    auto* copy = new (std::nothrow) TOPCItemAttEnumerator(_list);
    if (copy == nullptr) {
        return E_UNEXPECTED;
    }
    copy->AddRef();
    *ppEnumItemAttributes = copy;
    return S_OK;
}
