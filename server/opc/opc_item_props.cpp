/*
 * Answers item-property queries for item IDs the server knows, from a fixed table of six
 * properties. Each call first uses CheckItem to confirm that the server is connected and the ID
 * has a proxy. It then builds task-allocated arrays that pass to the caller only when filling them
 * succeeds. Property values are read from the item's proxy at call time, except the scan rate,
 * which is a constant. Reference counting and interface queries go to the server's IUnknown.
 */
#include "server/opc/opc_item_props.h"

#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"

#include <iterator>
#include <memory>

namespace {

// The OPC-specific properties of every item (OPC DA 2.0), with their descriptions and types.
struct TItemProperty {
    DWORD id;
    const char16_t* description;
    VARTYPE type;
};
// The ids 1 to 6 are the ones GetItemProperties switches on, so a new row here also needs a case
// there.
constexpr TItemProperty kItemProperties[] = {
    {1, u"Item Canonical DataType", VT_I2},
    {2, u"Item Value", VT_VARIANT},
    {3, u"Item Quality", VT_I2},
    {4, u"Item Timestamp", VT_DATE},
    {5, u"Item Access Rights", VT_I4},
    {6, u"Server Scan Rate", VT_R4},
};
// Six, the row count of kItemProperties.
constexpr DWORD kPropertyCount = std::size(kItemProperties);
// The period of the update cycle the program runs for every group: the fastest rate at which items
// can report, in milliseconds.
constexpr FLOAT kServerScanRateMs = 50.0f;

// Frees a string array with its strings on the way out unless it was handed to the client.
struct TStringArrayFree {
    // Number of strings freed before the array itself.
    DWORD count;
    void operator()(LPWSTR* strings) const {
        for (DWORD i = 0; i < count; ++i) {
            CoTaskMemFree(strings[i]);
        }
        CoTaskMemFree(strings);
    }
};

}  // namespace

// Delegating makes this object share the server's identity and reference count, so querying it can
// return any of the server's interfaces.
HRESULT TOPCItemProp::QueryInterface(REFIID riid, void** ppvObject) {
    return _server.Unknown()->QueryInterface(riid, ppvObject);
}

ULONG TOPCItemProp::AddRef() {
    return _server.Unknown()->AddRef();
}

ULONG TOPCItemProp::Release() {
    return _server.Unknown()->Release();
}

HRESULT TOPCItemProp::CheckItem(LPCWSTR szItemID) {
    // A disconnected server is reported before the ID is looked at.
    if (_server.IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    return _server.FindProxy(FromOleStr(szItemID)) != nullptr ? S_OK : OPC_E_INVALIDITEMID;
}

HRESULT TOPCItemProp::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                               LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) {
    if (pdwCount == nullptr || ppPropertyIDs == nullptr || ppDescriptions == nullptr ||
        ppvtDataTypes == nullptr) {
        return E_INVALIDARG;
    }
    *pdwCount = 0;
    *ppPropertyIDs = nullptr;
    *ppDescriptions = nullptr;
    *ppvtDataTypes = nullptr;
    return ComMethod([&] {
        const HRESULT known = CheckItem(szItemID);
        if (known != S_OK) {
            return known;
        }
        // Every known item reports the same six properties; szItemID only decides whether the call
        // succeeds.
        TTaskPtr<DWORD> ids(taskMemAllocAs<DWORD>(kPropertyCount, tmDWORD));
        std::unique_ptr<LPWSTR, TStringArrayFree> descriptions(
            taskMemAllocAs<LPWSTR>(kPropertyCount, tmPOleStr), TStringArrayFree{kPropertyCount});
        TTaskPtr<VARTYPE> types(taskMemAllocAs<VARTYPE>(kPropertyCount, tmVarType));
        if (ids == nullptr || descriptions == nullptr || types == nullptr) {
            return E_OUTOFMEMORY;
        }
        for (DWORD i = 0; i < kPropertyCount; ++i) {
            ids.get()[i] = kItemProperties[i].id;
            types.get()[i] = kItemProperties[i].type;
            descriptions.get()[i] = TaskStrDup(kItemProperties[i].description);
            // A failed copy ends the call with E_OUTOFMEMORY, and the out parameters stay null.
            if (descriptions.get()[i] == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        *pdwCount = kPropertyCount;
        *ppPropertyIDs = ids.release();
        *ppDescriptions = descriptions.release();
        *ppvtDataTypes = types.release();
        return S_OK;
    });
}

HRESULT TOPCItemProp::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                        VARIANT** ppvData, HRESULT** ppErrors) {
    // pdwPropertyIDs may be null only when dwCount is 0.
    if (ppvData == nullptr || ppErrors == nullptr || (dwCount > 0 && pdwPropertyIDs == nullptr)) {
        return E_INVALIDARG;
    }
    *ppvData = nullptr;
    *ppErrors = nullptr;
    return ComMethod([&] {
        const HRESULT known = CheckItem(szItemID);
        if (known != S_OK) {
            return known;
        }
        TTaskPtr<VARIANT> values(taskMemAllocAs<VARIANT>(dwCount, tmOleVariant));
        TTaskPtr<HRESULT> errors(taskMemAllocAs<HRESULT>(dwCount, tmHResult));
        if (values == nullptr || errors == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The proxy is looked up again to get its pointer. If it is gone by now, the whole call
        // fails.
        TOPCItemProxy* proxy = _server.FindProxy(FromOleStr(szItemID));
        if (proxy == nullptr) {
            return OPC_E_INVALIDITEMID;
        }
        bool all = true;
        for (DWORD i = 0; i < dwCount; ++i) {
            VARIANT& value = values.get()[i];
            errors.get()[i] = S_OK;
            // IDs are answered in the caller's order, and duplicates give duplicate entries. For
            // example, {2, 7} yields the value and OPC_E_INVALID_PID, and the call returns
            // S_FALSE.
            switch (pdwPropertyIDs[i]) {
                case 1:
                    value = MakeVariantI2(static_cast<SHORT>(proxy->datatype()));
                    break;
                case 2:
                    value = proxy->value();
                    break;
                case 3: {
                    // The quality is the one the value is read with.
                    VARIANT current = proxy->value();
                    // The value is read only for its effect on the quality and is freed at once.
                    VariantClear(&current);
                    value = MakeVariantI2(static_cast<SHORT>(proxy->quality()));
                    break;
                }
                case 4:
                    // The date is the proxy's lastUpdate as the proxy returns it, without the
                    // DataTimeToOPCTime conversion the synchronous read applies.
                    VariantInit(&value);
                    value.vt = VT_DATE;
                    value.date = proxy->lastUpdate();
                    break;
                case 5:
                    value = MakeVariantI4(static_cast<LONG>(proxy->accessRights()));
                    break;
                case 6:
                    // The constant 50 ms cycle, returned as VT_R4.
                    value = MakeVariantR4(kServerScanRateMs);
                    break;
                default:
                    errors.get()[i] = OPC_E_INVALID_PID;
                    all = false;
                    break;
            }
        }
        *ppvData = values.release();
        *ppErrors = errors.release();
        return all ? S_OK : S_FALSE;
    });
}

// The property IDs are not used: each of the dwCount entries gets a copy of szItemID and S_OK.
HRESULT TOPCItemProp::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* /*pdwPropertyIDs*/,
                                    LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) {
    if (ppszNewItemIDs == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppszNewItemIDs = nullptr;
    *ppErrors = nullptr;
    return ComMethod([&] {
        const HRESULT known = CheckItem(szItemID);
        if (known != S_OK) {
            return known;
        }
        // The deleter is given dwCount, so it frees that many strings along with the array.
        std::unique_ptr<LPWSTR, TStringArrayFree> ids(taskMemAllocAs<LPWSTR>(dwCount, tmPOleStr),
                                                      TStringArrayFree{dwCount});
        TTaskPtr<HRESULT> errors(taskMemAllocAs<HRESULT>(dwCount, tmHResult));
        if (ids == nullptr || errors == nullptr) {
            return E_OUTOFMEMORY;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            ids.get()[i] = TaskStrDup(szItemID);
            if (ids.get()[i] == nullptr) {
                return E_OUTOFMEMORY;
            }
            errors.get()[i] = S_OK;
        }
        *ppszNewItemIDs = ids.release();
        *ppErrors = errors.release();
        return S_OK;
    });
}
