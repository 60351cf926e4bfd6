// Data access of the group: IOPCSyncIO, IOPCAsyncIO2, the update cycle and the data callbacks.
//
// A written value the variable refuses is reported with its reason for its item (OPC_E_BADTYPE: it
// does not convert to the variable's type; OPC_E_RANGE: the variable cannot hold it), by the
// synchronous Write and in OnWriteComplete alike.

#include "server/opc/opc_async.h"
#include "server/opc/opc_group.h"
#include "server/opc/opc_group_handles.h"
#include "server/opc/opc_item.h"
#include "server/opc/opc_utils.h"

#include <algorithm>
#include <new>

namespace {

// The arrays of one value callback, task-allocated as a client would free them; none for no entry.
class TValueArrays {
  public:
    // No arrays are allocated for zero entries, and complete() counts that case as complete, so an
    // empty callback can still be sent.
    explicit TValueArrays(std::size_t count) : _count(count) {
        if (count == 0) {
            return;
        }
        handles.reset(taskMemAllocAs<OPCHANDLE>(count, tmDWORD));
        values.reset(taskMemAllocAs<VARIANT>(count, tmOleVariant));
        errors.reset(taskMemAllocAs<HRESULT>(count, tmHResult));
        qualities.reset(taskMemAllocAs<WORD>(count, tmWord));
        times.reset(taskMemAllocAs<FILETIME>(count, tmFileTime));
    }
    // Each value is cleared after the callback, so the variant contents made for it are freed
    // here, not by the client.
    ~TValueArrays() {
        if (values != nullptr) {
            for (std::size_t i = 0; i < _count; ++i) {
                VariantClear(&values.get()[i]);
            }
        }
    }
    TValueArrays(const TValueArrays&) = delete;
    TValueArrays& operator=(const TValueArrays&) = delete;

    bool complete() const {
        // One failed allocation makes the whole set unusable; the arrays that were allocated are
        // still freed by their TTaskPtr.
        return _count == 0 || (handles != nullptr && values != nullptr && errors != nullptr &&
                               qualities != nullptr && times != nullptr);
    }

    TTaskPtr<OPCHANDLE> handles;
    TTaskPtr<VARIANT> values;
    TTaskPtr<HRESULT> errors;
    TTaskPtr<WORD> qualities;
    TTaskPtr<FILETIME> times;

  private:
    std::size_t _count;
};

// Clears the values of a synchronous read's states unless the read succeeded.
class TStatesGuard {
  public:
    // Built before the lock, so each return before release() clears the states' values.
    TStatesGuard(OPCITEMSTATE* states, DWORD count) : _states(states), _count(count) {}
    ~TStatesGuard() {
        if (_states != nullptr) {
            for (DWORD i = 0; i < _count; ++i) {
                VariantClear(&_states[i].vDataValue);
            }
        }
    }
    TStatesGuard(const TStatesGuard&) = delete;
    TStatesGuard& operator=(const TStatesGuard&) = delete;
    // Called once the states go to the client, who then owns the values.
    void release() { _states = nullptr; }

  private:
    OPCITEMSTATE* _states;
    DWORD _count;
};

// Releases the reference of one callback.
class TCallbackRef {
  public:
    explicit TCallbackRef(IOPCDataCallback* callback) : _callback(callback) {}
    // Releases the reference that dataCallback's QueryInterface took, on every return from
    // sendCallback.
    ~TCallbackRef() { _callback->Release(); }
    TCallbackRef(const TCallbackRef&) = delete;
    TCallbackRef& operator=(const TCallbackRef&) = delete;

  private:
    IOPCDataCallback* _callback;
};

}  // namespace

// ---------------------------------------------------------------- IOPCSyncIO

HRESULT TOPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                        OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
    if (dwCount == 0 || phServer == nullptr || ppItemValues == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppItemValues = nullptr;
    *ppErrors = nullptr;
    return ComMethod([&] {
        // Both arrays are allocated before the group lock is taken.
        TTaskPtr<OPCITEMSTATE> states(taskMemAllocAs<OPCITEMSTATE>(dwCount, tmItemState));
        TTaskPtr<HRESULT> errors(taskMemAllocAs<HRESULT>(dwCount, tmHResult));
        if (states == nullptr || errors == nullptr) {
            return E_OUTOFMEMORY;
        }
        TStatesGuard guard(states.get(), dwCount);
        TLock g(_lock);
        if (_detached) {
            return RPC_E_DISCONNECTED;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            // Each state starts with a VT_I4 0 value, so entries for unknown handles still hold a
            // defined value.
            states.get()[i].vDataValue = MakeVariantI4(0);
        }
        // Only a non-device read of an inactive group is out of service. OPC_DS_CACHE with _active
        // 0 gives OPC_QUALITY_OUT_OF_SERVICE, while OPC_DS_DEVICE reads as usual.
        const bool outOfService = dwSource != OPC_DS_DEVICE && _active == 0;
        bool all = true;
        for (DWORD i = 0; i < dwCount; ++i) {
            OPCITEMSTATE& state = states.get()[i];
            TOPCItem* item = findItemByServerHandle(phServer[i]);
            if (item == nullptr) {
                errors.get()[i] = OPC_E_INVALIDHANDLE;
                all = false;
                continue;
            }
            item->readItemValueStateTime(dwSource, state);
            errors.get()[i] = S_OK;
            if (outOfService) {
                state.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
            }
        }
        guard.release();
        *ppItemValues = states.release();
        *ppErrors = errors.release();
        // S_FALSE when any handle was unknown; the arrays go to the client in both cases.
        return all ? S_OK : S_FALSE;
    });
}

HRESULT TOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) {
    // Checked here because forEachHandle does not see the values array.
    if (pItemValues == nullptr) {
        return E_INVALIDARG;
    }
    return forEachHandle(dwCount, phServer, ppErrors, [pItemValues](DWORD i, TOPCItem* item) {
        // A non-writeable item gets OPC_E_BADRIGHTS without its value being tried. i indexes
        // pItemValues the same way as phServer.
        return item->writeable() ? item->writeItemValue(pItemValues[i]) : OPC_E_BADRIGHTS;
    });
}

// ---------------------------------------------------------------- IOPCAsyncIO2

DWORD TOPCGroup::makeAsyncCancelID() {
    TLock g(_lock);
    // Pre-increment under the group lock: the first id is 1, and no two calls get the same one.
    return ++_lastCancelId;
}

template <class AddValue>
HRESULT TOPCGroup::queueRequest(TAsyncIO2::TKind kind, DWORD dwCount, OPCHANDLE* phServer,
                                DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors,
                                AddValue addValue) {
    if (dwCount == 0 || phServer == nullptr || pdwCancelID == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    return ComMethod([&] {
        TLock g(_lock);
        if (_detached) {
            return RPC_E_DISCONNECTED;
        }
        // No request is queued without a sink; canComplete would drop it in the cycle anyway.
        if (_clientSink == nullptr) {
            return CONNECT_E_NOCONNECTION;
        }
        // Unlike the synchronous calls, this allocates the error array under the group lock.
        TTaskPtr<HRESULT> errors(taskMemAllocAs<HRESULT>(dwCount, tmHResult));
        if (errors == nullptr) {
            return E_OUTOFMEMORY;
        }
        auto request = std::make_unique<TAsyncIO2>(*this, kind, dwTransactionID);
        for (DWORD i = 0; i < dwCount; ++i) {
            // An unknown handle is reported in errors and left out of the request. The call still
            // answers S_OK and queues the request with the valid handles, even when none is valid.
            if (findItemByServerHandle(phServer[i]) == nullptr) {
                errors.get()[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            request->addItem();
            request->setServerHandle(phServer[i]);
            // addValue runs after the handle is set, with the same index i, so a write pairs
            // pItemValues[i] with phServer[i].
            addValue(*request, i);
            errors.get()[i] = S_OK;
        }
        *pdwCancelID = request->cancelId();
        // Queued last, so asyncScan completes it after the requests already waiting.
        _asyncList.push_back(std::move(request));
        *ppErrors = errors.release();
        return S_OK;
    });
}

HRESULT TOPCGroup::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                        HRESULT** ppErrors) {
    // A read carries no values, so addValue does nothing.
    return queueRequest(TAsyncIO2::kRead, dwCount, phServer, dwTransactionID, pdwCancelID, ppErrors,
                        [](TAsyncIO2&, DWORD) {});
}

HRESULT TOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                         DWORD* pdwCancelID, HRESULT** ppErrors) {
    if (pItemValues == nullptr) {
        return E_INVALIDARG;
    }
    return queueRequest(TAsyncIO2::kWrite, dwCount, phServer, dwTransactionID, pdwCancelID, ppErrors,
                        [pItemValues](TAsyncIO2& request, DWORD i) { request.setValues(pItemValues[i]); });
}

// dwSource is not used here.
HRESULT TOPCGroup::Refresh2(OPCDATASOURCE /*dwSource*/, DWORD dwTransactionID, DWORD* pdwCancelID) {
    if (pdwCancelID == nullptr) {
        return E_INVALIDARG;
    }
    return ComMethod([&] {
        TLock g(_lock);
        if (_detached) {
            return RPC_E_DISCONNECTED;
        }
        if (_clientSink == nullptr) {
            return CONNECT_E_NOCONNECTION;
        }
        // An inactive group refuses a refresh with E_FAIL; this check comes after the sink check.
        if (_active == 0) {
            return E_FAIL;
        }
        // A refresh request is queued with no items added.
        _asyncList.push_back(std::make_unique<TAsyncIO2>(*this, TAsyncIO2::kRefresh, dwTransactionID));
        *pdwCancelID = _asyncList.back()->cancelId();
        return S_OK;
    });
}

HRESULT TOPCGroup::Cancel2(DWORD dwCancelID) {
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    // Only requests still in _asyncList are found. Once a cycle has swapped a request out, its id
    // answers E_FAIL.
    const auto found = std::find_if(_asyncList.begin(), _asyncList.end(), [dwCancelID](const auto& request) {
        return request->cancelId() == dwCancelID;
    });
    if (found == _asyncList.end()) {
        return E_FAIL;
    }
    (*found)->cancel();
    return S_OK;
}

HRESULT TOPCGroup::SetEnable(BOOL bEnable) {
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    if (_clientSink == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    // Any nonzero BOOL enables the periodic OnDataChange; the initial -1 counts as enabled.
    _onDataChangeEnabled = bEnable;
    return S_OK;
}

HRESULT TOPCGroup::GetEnable(BOOL* pbEnable) {
    if (pbEnable == nullptr) {
        return E_INVALIDARG;
    }
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    if (_clientSink == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    *pbEnable = _onDataChangeEnabled;
    return S_OK;
}

// ---------------------------------------------------------------- update cycle

void TOPCGroup::scan() {
    TLock g(_lock);
    if (_detached || _active == 0 || _items.empty()) {
        return;
    }
    const auto now = static_cast<DWORD>(_clock.NowMs());
    // Unsigned subtraction keeps the elapsed time right across the DWORD wrap of the millisecond
    // clock. A cycle needs more than the rate: with rate 100 and a last update at 1000, now 1100
    // waits and 1101 runs.
    if (now - _lastUpdate <= _requestedUpdateRate) {
        return;
    }
    _lastUpdate = now;
    ++_updateCycles;
    try {
        asyncScan();
        // Checked again after asyncScan, since the queued requests may leave the group detached or
        // without a sink. OnDataChange also needs to be enabled.
        if (!_detached && _clientSink != nullptr && _onDataChangeEnabled != 0) {
            sendDataChange();
        }
    } catch (const std::bad_alloc&) {
        // What could not be built is not reported; the next cycle reports the values again.
    }
}

void TOPCGroup::asyncScan() {
    // Requests that the callbacks queue meanwhile wait for the next cycle; the rest of this
    // cycle's requests are dropped once the sink or the items are gone.
    std::vector<std::unique_ptr<TAsyncIO2>> requests;
    // The swap leaves _asyncList empty, so requests queued during these callbacks go into it and
    // wait for the next cycle.
    requests.swap(_asyncList);
    for (const auto& request : requests) {
        // Once canComplete fails, the remaining requests are destroyed with the local vector when
        // the method ends, without callbacks.
        if (!canComplete()) {
            break;
        }
        request->scan();
    }
}

IOPCDataCallback* TOPCGroup::dataCallback() {
    IOPCDataCallback* callback = nullptr;
    // Any QueryInterface result other than S_OK counts as no callback.
    if (_clientSink == nullptr ||
        _clientSink->QueryInterface(IID_IOPCDataCallback, reinterpret_cast<void**>(&callback)) != S_OK) {
        return nullptr;
    }
    return callback;
}

template <class Fill>
void TOPCGroup::sendCallback(TValueCallback kind, DWORD transId, std::size_t count, Fill fill) {
    IOPCDataCallback* callback = dataCallback();
    if (callback == nullptr) {
        return;
    }
    const TCallbackRef hold(callback);
    TValueArrays arrays(count);
    // If an array could not be allocated, nothing is sent; hold still releases the reference.
    if (!arrays.complete()) {
        return;
    }
    // One time stamp is used for all values of the callback.
    const FILETIME now = DataTimeToOPCTime(NowAsDate());
    OPCHANDLE* handles = arrays.handles.get();
    VARIANT* values = arrays.values.get();
    WORD* qualities = arrays.qualities.get();
    FILETIME* times = arrays.times.get();
    bool good = true;
    for (std::size_t i = 0; i < count; ++i) {
        fill(i, handles[i], values[i], qualities[i]);
        times[i] = now;
        // The master result becomes S_FALSE as soon as one quality is not good: three items with
        // one bad quality give S_FALSE.
        good = good && qualities[i] == OPC_QUALITY_GOOD;
    }
    const HRESULT master = good ? S_OK : S_FALSE;
    const auto n = static_cast<DWORD>(count);
    // Only a read completion uses OnReadComplete; periodic updates and refreshes both go through
    // OnDataChange with transId.
    if (kind == TValueCallback::kReadComplete) {
        callback->OnReadComplete(transId, _clientHandle, master, S_OK, n, handles, values, qualities, times,
                                 arrays.errors.get());
    } else {
        callback->OnDataChange(transId, _clientHandle, master, S_OK, n, handles, values, qualities, times,
                               arrays.errors.get());
    }
}

void TOPCGroup::sendValues(TValueCallback kind, DWORD transId, const std::vector<TOPCItem*>& items) {
    sendCallback(kind, transId, items.size(),
                 [&](std::size_t i, OPCHANDLE& handle, VARIANT& value, WORD& quality) {
                     TOPCItem& item = *items[i];
                     // A refresh takes the item's current value and quality directly; the other
                     // kinds go through callBackRead.
                     if (kind == TValueCallback::kRefresh) {
                         handle = item.clientHandle();
                         value = item.getCurrentValue();
                         quality = item.quality();
                     } else {
                         item.callBackRead(handle, value, quality);
                     }
                 });
}

void TOPCGroup::sendDataChange() {
    // Rebuilds the cycle array if the items changed, under the group lock that scan holds.
    listActiveItems();
    // The pointer stays valid through the callback, because the array is rebuilt only by
    // listActiveItems, whose callers hold the group lock this thread holds.
    const TCycleEntry* entries = _cycleEntries.data();
    sendCallback(TValueCallback::kDataChange, 0, _cycleEntries.size(),
                 [entries](std::size_t i, OPCHANDLE& handle, VARIANT& value, WORD& quality) {
                     const TCycleEntry& entry = entries[i];
                     handle = entry.ClientHandle;
                     // The reader fills the value and quality for the entry's requested type.
                     entry.Reader(entry.Requested, value, quality);
                 });
}

void TOPCGroup::sendWriteComplete(DWORD transId, HRESULT masterError, DWORD count, OPCHANDLE* clientHandles,
                                  HRESULT* errors) {
    IOPCDataCallback* callback = dataCallback();
    if (callback == nullptr) {
        return;
    }
    const TCallbackRef hold(callback);
    // With count 0 the arrays are passed as null rather than as pointers to no entries.
    callback->OnWriteComplete(transId, _clientHandle, masterError, count, count > 0 ? clientHandles : nullptr,
                              count > 0 ? errors : nullptr);
}
