#include "server/opc/opc_enum.h"

#include "server/opc/opc_utils.h"

// ---------------------------------------------------------------- TOPCStringsEnumerator

bool TOPCStringsTraits::HandOut(const Elem& s, LPOLESTR& out) {
    out = CoTaskStrDup(s.c_str());
    return out != nullptr;
}

namespace {

std::vector<std::u16string> ToU16Strings(const QStringList& list) {
    std::vector<std::u16string> result;
    result.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& s : list) {
        result.emplace_back(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
    }
    return result;
}

}  // namespace

TOPCStringsEnumerator::TOPCStringsEnumerator(const QStringList& list) : TOPCEnumerator(ToU16Strings(list)) {}

// ---------------------------------------------------------------- TOPCItemAttEnumerator

bool TOPCItemAttTraits::HandOut(const Elem& a, OPCITEMATTRIBUTES& r) {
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
    return true;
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
    const ULONG n = Fetch(celt, records);
    *pceltFetched = n;
    return n == celt ? S_OK : OPC_ENUM_END;
}
