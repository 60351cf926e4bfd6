/*
 * Supplies the per-element hand-out and take-back steps for the string and item-attribute
 * enumerators. It also implements the item-attribute Next, which allocates one array of records
 * for the client instead of filling an array the caller passes in. Each HandOut allocates with the
 * task allocator, so the client frees what it receives. Each TakeBack frees what its HandOut made
 * and leaves the output empty.
 */
#include "server/opc/opc_enum.h"

#include <algorithm>

// ---------------------------------------------------------------- TOPCStringsEnumerator

bool TOPCStringsTraits::HandOut(const Elem& s, LPOLESTR& out) {
    // A failed copy reports false, so FetchAll takes back the strings already handed out by the
    // same call.
    out = TaskStrDup(s.c_str());
    return out != nullptr;
}

void TOPCStringsTraits::TakeBack(LPOLESTR& out) {
    CoTaskMemFree(out);
    out = nullptr;
}

namespace {

std::vector<std::u16string> ToU16Strings(const QStringList& list) {
    std::vector<std::u16string> result;
    result.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& s : list) {
        // Copies the UTF-16 code units as they are, size() units long, with no conversion.
        result.emplace_back(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
    }
    return result;
}

}  // namespace

TOPCStringsEnumerator::TOPCStringsEnumerator(const QStringList& list) : TOPCEnumerator(ToU16Strings(list)) {}

// ---------------------------------------------------------------- TOPCItemAttEnumerator

bool TOPCItemAttTraits::HandOut(const Elem& a, OPCITEMATTRIBUTES& r) {
    r = OPCITEMATTRIBUTES{};
    r.szAccessPath = TaskStrFromQString(a._accessPath);
    r.szItemID = TaskStrFromQString(a._itemID);
    // The record was zeroed first, so TakeBack can free whichever strings were made and clear a
    // variant that was never copied.
    if (r.szAccessPath == nullptr || r.szItemID == nullptr || FAILED(VariantCopy(&r.vEUInfo, &a._euInfo))) {
        TakeBack(r);
        return false;
    }
    r.bActive = a._active;
    r.hClient = a._clientHandle;
    r.hServer = a._serverHandle;
    r.dwAccessRights = a._accessRights;
    r.dwBlobSize = 0;
    r.pBlob = nullptr;
    r.vtRequestedDataType = a._requestedDataType;
    r.vtCanonicalDataType = a._canonicalDataType;
    r.dwEUType = a._euType;
    return true;
}

void TOPCItemAttTraits::TakeBack(OPCITEMATTRIBUTES& r) {
    CoTaskMemFree(r.szAccessPath);
    CoTaskMemFree(r.szItemID);
    VariantClear(&r.vEUInfo);
    r = OPCITEMATTRIBUTES{};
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
    std::lock_guard<std::mutex> guard(_cursorLock);
    // Cursor and size are read under the lock, so count is what is left: 5 left and celt 8 give a
    // 5-record array.
    const auto count = static_cast<ULONG>(std::min<std::size_t>(celt, Items().size() - Cursor()));
    if (count == 0) {
        return OPC_ENUM_END;
    }
    TTaskPtr<OPCITEMATTRIBUTES> records(taskMemAllocAs<OPCITEMATTRIBUTES>(count, tmItemAttribute));
    ULONG fetched = 0;
    if (records == nullptr || !FetchAll(count, records.get(), fetched)) {
        return E_OUTOFMEMORY;
    }
    *ppItemArray = records.release();
    *pceltFetched = fetched;
    // With celt 8 and 5 records handed out, the call answers OPC_ENUM_END and still passes out the
    // 5 records.
    return fetched == celt ? S_OK : OPC_ENUM_END;
}
