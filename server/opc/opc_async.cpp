/*
 * Holds one queued IOPCAsyncIO2 request and completes it for its group. A request is built by
 * calling addItem, then setServerHandle and, for writes, setValues for each item, and the group's
 * update cycle later calls scan. Reads and writes look each handle up again at completion, so
 * items removed in the meantime are left out of the callback.
 */
#include "server/opc/opc_async.h"

#include "server/opc/opc_group.h"
#include "server/opc/opc_item.h"
#include "server/opc/opc_utils.h"

#include <new>

TAsyncIO2::TAsyncIO2(TOPCGroup& group, TKind kind, DWORD clientTransId)
    : _group(group), _clientTransId(clientTransId), _cancelId(group.makeAsyncCancelID()), _kind(kind) {}

TAsyncIO2::~TAsyncIO2() {
    // Each write slot holds its own copy made by setValues, so it is cleared here; read and
    // refresh requests leave _values empty.
    for (VARIANT& value : _values) {
        VariantClear(&value);
    }
}

void TAsyncIO2::addItem() {
    ++_count;
    _serverHandles.resize(_count, 0);
    if (_kind == kWrite) {
        // Only writes carry values; each new slot starts as VT_EMPTY, so setValues and the
        // destructor can clear it without checking.
        VARIANT empty;
        VariantInit(&empty);
        _values.resize(_count, empty);
    }
}

void TAsyncIO2::setServerHandle(OPCHANDLE h) {
    // Fills the slot made by the latest addItem, so addItem must come first.
    _serverHandles[_count - 1] = h;
}

void TAsyncIO2::setValues(const VARIANT& value) {
    VARIANT& entry = _values[_count - 1];
    VariantClear(&entry);
    const HRESULT hr = VariantCopy(&entry, &value);
    // Only an allocation failure is raised; any other failure of VariantCopy goes unreported.
    if (hr == E_OUTOFMEMORY) {
        throw std::bad_alloc();
    }
}

void TAsyncIO2::scan() {
    if (_cancelled) {
        return;
    }
    switch (_kind) {
        case kRead:
            completeRead();
            break;
        case kWrite:
            completeWrite();
            break;
        case kRefresh:
            // A refresh holds no handles of its own: it sends the items that are active in the
            // group at this cycle.
            _group.sendValues(TOPCGroup::TValueCallback::kRefresh, _clientTransId, _group.getActiveItems());
            break;
    }
}

void TAsyncIO2::completeRead() {
    std::vector<TOPCItem*> items;
    items.reserve(_count);
    for (const OPCHANDLE h : _serverHandles) {
        if (TOPCItem* item = _group.findItemByServerHandle(h)) {
            items.push_back(item);
        }
    }
    _group.sendValues(TOPCGroup::TValueCallback::kReadComplete, _clientTransId, items);
}

void TAsyncIO2::completeWrite() {
    TTaskPtr<OPCHANDLE> clientHandles;
    TTaskPtr<HRESULT> errors;
    // With no entries both arrays stay null and an empty completion is still sent. If either
    // allocation fails, nothing is written and no callback goes out.
    if (_count > 0) {
        clientHandles.reset(taskMemAllocAs<OPCHANDLE>(_count, tmDWORD));
        errors.reset(taskMemAllocAs<HRESULT>(_count, tmHResult));
        if (clientHandles == nullptr || errors == nullptr) {
            return;
        }
    }
    DWORD n = 0;
    bool all = true;
    for (DWORD i = 0; i < _count; ++i) {
        TOPCItem* item = _group.findItemByServerHandle(_serverHandles[i]);
        if (item == nullptr) {
            continue;  // removed since the request was queued
        }
        HRESULT error = OPC_E_BADRIGHTS;
        if (item->writeable()) {
            error = item->writeItemValue(_values[i]);
        }
        // n counts only items still found, so both arrays are packed and n may be less than
        // _count.
        clientHandles.get()[n] = item->clientHandle();
        errors.get()[n] = error;
        all = all && error == S_OK;
        ++n;
    }
    _group.sendWriteComplete(_clientTransId, all ? S_OK : S_FALSE, n, clientHandles.get(), errors.get());
}
