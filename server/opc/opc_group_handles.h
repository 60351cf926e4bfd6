#pragma once

// The common shape of the group's calls that take an array of item server handles (item management
// and the synchronous write): the errors array, the group lock, RPC_E_DISCONNECTED once detached,
// OPC_E_INVALIDHANDLE for an unknown handle, S_FALSE when an item failed.

#include "server/opc/opc_group.h"
#include "server/opc/opc_utils.h"

template <class Op>
HRESULT TOPCGroup::forEachHandle(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors, Op op) {
    if (dwCount == 0 || phServer == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    return ComMethod([&] {
        TTaskPtr<HRESULT> errors(taskMemAllocAs<HRESULT>(dwCount, tmHResult));
        if (errors == nullptr) {
            return E_OUTOFMEMORY;
        }
        TLock g(_lock);
        if (_detached) {
            return RPC_E_DISCONNECTED;
        }
        bool all = true;
        for (DWORD i = 0; i < dwCount; ++i) {
            TOPCItem* item = findItemByServerHandle(phServer[i]);
            errors.get()[i] = item != nullptr ? op(i, item) : OPC_E_INVALIDHANDLE;
            all = all && errors.get()[i] == S_OK;
        }
        *ppErrors = errors.release();
        return all ? S_OK : S_FALSE;
    });
}
