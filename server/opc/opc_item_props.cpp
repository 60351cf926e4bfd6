#include "server/opc/opc_item_props.h"

#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"

namespace {

constexpr DWORD kPropCanonicalType = 1;
constexpr DWORD kPropValue = 2;
constexpr DWORD kPropAccessRights = 5;

// Frees a string array with its strings on the way out unless it was handed to the client.
struct TStringArrayFree {
    DWORD count;
    void operator()(LPWSTR* strings) const {
        for (DWORD i = 0; i < count; ++i) {
            CoTaskMemFree(strings[i]);
        }
        CoTaskMemFree(strings);
    }
};

}  // namespace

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
        TTaskPtr<DWORD> ids(taskMemAllocAs<DWORD>(1, tmDWORD));
        TTaskPtr<LPWSTR> descriptions(taskMemAllocAs<LPWSTR>(1, tmPOleStr));
        TTaskPtr<VARTYPE> types(taskMemAllocAs<VARTYPE>(1, tmVarType));
        if (ids == nullptr || descriptions == nullptr || types == nullptr) {
            return E_OUTOFMEMORY;
        }
        *pdwCount = 1;
        *ppPropertyIDs = ids.release();
        *ppDescriptions = descriptions.release();
        *ppvtDataTypes = types.release();
        return S_OK;
    });
}

HRESULT TOPCItemProp::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                        VARIANT** ppvData, HRESULT** ppErrors) {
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
        bool all = true;
        for (DWORD i = 0; i < dwCount; ++i) {
            switch (pdwPropertyIDs[i]) {
                case kPropCanonicalType:
                case kPropValue:
                    values.get()[i] = MakeVariantI4(0);
                    errors.get()[i] = S_OK;
                    break;
                case kPropAccessRights:
                    values.get()[i] = MakeVariantI4(OPC_READABLE | OPC_WRITEABLE);
                    errors.get()[i] = S_OK;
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
