// IOPCItemMgt of the group: adding, validating and removing items and changing their settings.

#include "server/opc/opc_enum.h"
#include "server/opc/opc_group.h"
#include "server/opc/opc_group_handles.h"
#include "server/opc/opc_item.h"
#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"

#include <algorithm>
#include <utility>

// Removes items from the back until only count remain, which undoes additions appended after the
// size was recorded. Each map entry is erased while its item still exists, because pop_back
// destroys the item. For example, count 3 with 5 items drops the last two.
void TOPCGroup::dropItemsFrom(std::size_t count) {
    itemsChanged();
    while (_items.size() > count) {
        _itemsByHandle.erase(_items.back()->serverHandle());
        _items.pop_back();
    }
}

// Shared frame of AddItems and ValidateItems: it checks the arguments, allocates one result slot
// and one error slot per definition, then runs op on each entry under the group lock. An error
// code from op marks only that entry and makes the call return S_FALSE; the other entries still
// count. The arrays are handed to the caller only once the loop has finished.
template <class Op>
HRESULT TOPCGroup::forEachItemDef(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppResults,
                                  HRESULT** ppErrors, Op op) {
    // A zero count is rejected as invalid rather than treated as an empty success.
    if (dwCount == 0 || pItemArray == nullptr || ppResults == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppResults = nullptr;
    *ppErrors = nullptr;
    return ComMethod([&] {
        TTaskPtr<OPCITEMRESULT> results(taskMemAllocAs<OPCITEMRESULT>(dwCount, tmItemResult));
        TTaskPtr<HRESULT> errors(taskMemAllocAs<HRESULT>(dwCount, tmHResult));
        if (results == nullptr || errors == nullptr) {
            return E_OUTOFMEMORY;
        }
        TLock g(_lock);
        // A group detached from its server refuses further calls.
        if (_detached) {
            return RPC_E_DISCONNECTED;
        }
        // All or nothing: an exception takes back the items this call added.
        const std::size_t before = _items.size();
        bool all = true;
        try {
            for (DWORD i = 0; i < dwCount; ++i) {
                errors.get()[i] = op(pItemArray[i], results.get()[i]);
                // all stays true only while every entry returns S_OK, so errors {S_OK,
                // OPC_E_BADTYPE} give S_FALSE.
                all = all && errors.get()[i] == S_OK;
            }
        } catch (...) {
            dropItemsFrom(before);
            throw;
        }
        *ppResults = results.release();
        *ppErrors = errors.release();
        return all ? S_OK : S_FALSE;
    });
}

HRESULT TOPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
    return forEachItemDef(
        dwCount, pItemArray, ppAddResults, ppErrors,
        [this](const OPCITEMDEF& def, OPCITEMRESULT& result) -> HRESULT {
            // The checks run in this order: empty ID, then unknown ID, then unacceptable type. An
            // unknown ID with a bad type therefore reports OPC_E_UNKNOWNITEMID.
            const QString id = FromOleStr(def.szItemID);
            if (id.isEmpty()) {
                return OPC_E_INVALIDITEMID;
            }
            TOPCItemProxy* proxy = _server->FindProxy(id);
            if (proxy == nullptr) {
                return OPC_E_UNKNOWNITEMID;
            }
            if (!IsAcceptedType(def.vtRequestedDataType)) {
                return OPC_E_BADTYPE;
            }
            // The item goes to the back of _items, which dropItemsFrom relies on to roll back this
            // call's items. The handle map points at the same object the vector owns.
            _items.push_back(std::make_unique<TOPCItem>(_server, proxy, id, def.hClient,
                                                        def.vtRequestedDataType, def.bActive != 0));
            TOPCItem* item = _items.back().get();
            _itemsByHandle.emplace(item->serverHandle(), item);
            itemsChanged();
            result.hServer = item->serverHandle();
            // The canonical type comes from the proxy, while the access rights are read through
            // the item.
            result.vtCanonicalDataType = proxy->datatype();
            result.dwAccessRights = item->accessRights();
            result.dwBlobSize = 0;
            result.pBlob = nullptr;
            return S_OK;
        });
}

// Runs the same lookup as AddItems but adds nothing. Empty and unknown IDs both give
// OPC_E_INVALIDITEMID, and the requested type is not checked. bBlobUpdate is ignored, and hServer
// and the blob fields are not set here.
HRESULT TOPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL /*bBlobUpdate*/,
                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    return forEachItemDef(dwCount, pItemArray, ppValidationResults, ppErrors,
                          [this](const OPCITEMDEF& def, OPCITEMRESULT& result) -> HRESULT {
                              const QString id = FromOleStr(def.szItemID);
                              TOPCItemProxy* proxy = id.isEmpty() ? nullptr : _server->FindProxy(id);
                              if (proxy == nullptr) {
                                  return OPC_E_INVALIDITEMID;
                              }
                              result.vtCanonicalDataType = proxy->datatype();
                              result.dwAccessRights = proxy->accessRights();
                              return S_OK;
                          });
}

// forEachHandle resolves each server handle to its item. The map entry is erased first, because
// erasing the vector element destroys the item, and item is not used after that.
HRESULT TOPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    return forEachHandle(dwCount, phServer, ppErrors, [this](DWORD, TOPCItem* item) {
        itemsChanged();
        _itemsByHandle.erase(item->serverHandle());
        _items.erase(std::find_if(_items.begin(), _items.end(),
                                  [item](const std::unique_ptr<TOPCItem>& p) { return p.get() == item; }));
        return S_OK;
    });
}

HRESULT TOPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
    return forEachHandle(dwCount, phServer, ppErrors, [this, bActive](DWORD, TOPCItem* item) {
        itemsChanged();
        // setActive stores any nonzero BOOL as true.
        item->setActive(bActive);
        return S_OK;
    });
}

HRESULT TOPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
    // phClient is checked here because forEachHandle only knows phServer. Entry i of phClient goes
    // to the item named by phServer[i].
    if (phClient == nullptr) {
        return E_INVALIDARG;
    }
    return forEachHandle(dwCount, phServer, ppErrors, [this, phClient](DWORD i, TOPCItem* item) {
        itemsChanged();
        item->setClientHandle(phClient[i]);
        return S_OK;
    });
}

HRESULT TOPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                HRESULT** ppErrors) {
    if (pRequestedDatatypes == nullptr) {
        return E_INVALIDARG;
    }
    return forEachHandle(dwCount, phServer, ppErrors, [this, pRequestedDatatypes](DWORD i, TOPCItem* item) {
        // A rejected type leaves the item unchanged and fails only that entry.
        // setRequestedDataType turns VT_EMPTY into the proxy's canonical type.
        if (!IsAcceptedType(pRequestedDatatypes[i])) {
            return OPC_E_BADTYPE;
        }
        itemsChanged();
        item->setRequestedDataType(pRequestedDatatypes[i]);
        return S_OK;
    });
}

HRESULT TOPCGroup::CreateEnumerator(REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    return ComMethod([&] {
        // Attributes are copied under the lock, so the enumerator works on a fixed list and takes
        // no lock afterwards.
        std::vector<TOPCItemAttributes> snapshot;
        {
            TLock g(_lock);
            if (_detached) {
                return RPC_E_DISCONNECTED;
            }
            if (_items.empty()) {
                // An empty group returns S_FALSE and leaves *ppUnk null.
                return S_FALSE;
            }
            snapshot.reserve(_items.size());
            for (const auto& item : _items) {
                snapshot.emplace_back(*item);
            }
        }
        // In process no marshalling delivers riid from the IUnknown: hand out riid itself.
        auto* enumerator = new TOPCItemAttEnumerator(std::move(snapshot));
        // AddRef keeps the enumerator alive across QueryInterface. The Release then drops that
        // hold, leaving the reference passed out through ppUnk when riid is supported.
        enumerator->AddRef();
        const HRESULT hr = enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        enumerator->Release();
        return hr;
    });
}
