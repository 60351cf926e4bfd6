/*
 * Implements the group's lifetime, item lookup, state management and connection-point handling.
 * Construction creates the data-callback point, clamps the update rate and takes a server handle.
 * Detach, called by the server, clears the items and requests under the group lock and drops the
 * link to the server, after which the COM methods of this file answer RPC_E_DISCONNECTED. Methods
 * that touch the name or the public flag take the server lock before the group lock. The client
 * sink is swapped under the group lock, while its AddRef and Release run outside it.
 */
#include "server/opc/opc_group.h"

#include "server/opc/opc_item.h"
#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"

#include <mutex>
#include <utility>

using TServerGuard = std::lock_guard<TCriticalSection>;

TOPCGroup::TOPCGroup(TDA2* server, const QString& name, bool active, DWORD requestedUpdateRate,
                     OPCHANDLE clientHandle, LCID lcid)
    : _serverLock(server->Lock()),
      _server(server),
      _clock(server->Clock()),
      _name(name),
      _clientHandle(clientHandle),
      _LCID(lcid),
      _active(active ? TRUE : FALSE) {
    // Creates the data-callback point, whose connect callback keeps the sink in _clientSink.
    Init();
    // The rate goes through validateRequestedUpDateRate, so a requested 5 ms is stored as 10.
    validateRequestedUpDateRate(requestedUpdateRate);
    // The handle is taken before AddGroupRef enters the group in the server's list, and it is not
    // changed afterwards.
    _serverHandle = server->MakeGroupServerHandle();
    server->Touch();
}

TOPCGroup::TOPCGroup(TOPCGroup& source, const QString& name)
    : _serverLock(source._serverLock),
      _server(source._server),
      _clock(source._clock),
      _name(name),
      _clientHandle(source._clientHandle),
      _LCID(source._LCID),
      _active(source._active),
      _public(source._public) {
    Init();
    // The source's rate was clamped already, so it passes through unchanged.
    validateRequestedUpDateRate(source._requestedUpdateRate);
    _serverHandle = _server->MakeGroupServerHandle();
    _server->Touch();
    _items.reserve(source._items.size());
    for (const auto& item : source._items) {
        // Each item is copied and indexed by the copy's own server handle, so lookups in the clone
        // reach the clone's items.
        _items.push_back(std::make_unique<TOPCItem>(*item));
        _itemsByHandle.emplace(_items.back()->serverHandle(), _items.back().get());
    }
}

void TOPCGroup::Init() {
    _connectionPoints = std::make_unique<TConnectionPoints>(Unknown());
    _connectionPoints->CreateConnectionPoint(
        IID_IOPCDataCallback, TConnectionKind::Multiple,
        [this](IUnknown* sink, bool connecting) { callBackOnConnect(sink, connecting); });
}

TOPCGroup::~TOPCGroup() {
    // Items go before requests and the sink; after Detach both lists are already empty and these
    // calls do nothing.
    clearItems();
    clearRequests();
    SafeRelease(_clientSink);  // null once the sinks were released
}

void TOPCGroup::Detach() {
    TLock g(_lock);
    _detached = true;
    // _server is nulled under the group lock together with the flag, and the methods that use
    // _server check _detached under that lock first.
    _server = nullptr;
    clearItems();
    clearRequests();
}

void TOPCGroup::ReleaseSinks() {
    _connectionPoints->Disconnect();
}

void TOPCGroup::clearRequests() {
    while (!_asyncList.empty()) {
        // Queued requests are destroyed without any callback to the client, so their transactions
        // are never completed.
        _asyncList.pop_back();  // last to first, without callbacks
    }
}

void TOPCGroup::clearItems() {
    // Marks the active list stale first, so no later cycle uses its pointers to the items
    // destroyed below.
    itemsChanged();
    // The handle map is emptied before the items it points into are destroyed.
    _itemsByHandle.clear();
    while (!_items.empty()) {
        _items.pop_back();  // last to first
    }
}

IUnknown* TOPCGroup::GetInterface(REFIID riid) {
    // IUnknown answers with the IOPCItemMgt base, the same pointer Unknown() gives, so the
    // object's identity is one pointer.
    if (riid == IID_IUnknown || riid == IID_IOPCItemMgt) {
        return static_cast<IOPCItemMgt*>(this);
    }
    if (riid == IID_ISupportErrorInfo) {
        return static_cast<ISupportErrorInfo*>(this);
    }
    if (riid == IID_IProvideClassInfo) {
        return static_cast<IProvideClassInfo*>(this);
    }
    if (riid == IID_IOPCGroupStateMgt) {
        return static_cast<IOPCGroupStateMgt*>(this);
    }
    if (riid == IID_IOPCPublicGroupStateMgt) {
        return static_cast<IOPCPublicGroupStateMgt*>(this);
    }
    if (riid == IID_IOPCSyncIO) {
        return static_cast<IOPCSyncIO*>(this);
    }
    if (riid == IID_IOPCAsyncIO2) {
        return static_cast<IOPCAsyncIO2*>(this);
    }
    if (riid == IID_IConnectionPointContainer) {
        return static_cast<IConnectionPointContainer*>(this);
    }
    return nullptr;
}

HRESULT TOPCGroup::GetClassInfo(ITypeInfo** ppTI) {
    if (ppTI == nullptr) {
        return E_INVALIDARG;
    }
    *ppTI = nullptr;
    return ComMethod([&] {
        TLock g(_lock);
        // Checked under the group lock, so a Detach running at the same time is seen.
        return _detached ? RPC_E_DISCONNECTED : CreateTypeInfo(kTypeDescOPCGroup, ppTI);
    });
}

void TOPCGroup::callBackOnConnect(IUnknown* sink, bool connecting) {
    // The point hands over the sink's interface of its IID, IOPCDataCallback.
    IOPCDataCallback* incoming = connecting ? static_cast<IOPCDataCallback*>(sink) : nullptr;
    if (incoming != nullptr) {
        // The reference for the sink to be stored is taken before the lock, so AddRef runs outside
        // it.
        incoming->AddRef();
    }
    IOPCDataCallback* outgoing = incoming;
    {
        TLock g(_lock);
        // A detached group keeps no sink: its point releases what it still holds.
        if (!connecting || !_detached) {
            // On connect the new sink replaces the old one, which is then released. On disconnect
            // the stored sink is replaced by null.
            outgoing = std::exchange(_clientSink, incoming);
        }
    }
    // For a connect to a detached group, outgoing is still the new sink, so the reference just
    // taken is dropped at once and nothing is kept.
    SafeRelease(outgoing);
}

DWORD TOPCGroup::validateRequestedUpDateRate(DWORD rate) {
    TLock g(_lock);
    // Rates under 10 ms are raised to 10: 5 gives 10, while 250 stays 250.
    _requestedUpdateRate = rate >= 10 ? rate : 10;
    return _requestedUpdateRate;
}

std::size_t TOPCGroup::itemCount() {
    TLock g(_lock);
    return _items.size();
}

TOPCItem* TOPCGroup::findItemByServerHandle(OPCHANDLE h) {
    // Such handles are refused without taking the group lock.
    if (h < kFirstItemServerHandle) {
        return nullptr;
    }
    TLock g(_lock);
    const auto it = _itemsByHandle.find(h);
    return it != _itemsByHandle.end() ? it->second : nullptr;
}

const std::vector<TOPCItem*>& TOPCGroup::getActiveItems() {
    TLock g(_lock);
    listActiveItems();
    return _activeItems;
}

void TOPCGroup::listActiveItems() {
    // Rebuilds only after itemsChanged. Both arrays are filled in the same loop, so entry i of
    // each belongs to the same item.
    if (_activeItemsStale) {
        _activeItems.clear();
        _cycleEntries.clear();
        for (const auto& item : _items) {
            if (item->active()) {
                _activeItems.push_back(item.get());
                _cycleEntries.push_back(
                    TCycleEntry{item->proxy()->reader(), item->clientHandle(), item->requestedDataType()});
            }
        }
        _activeItemsStale = false;
    }
}

OPCHANDLE TOPCGroup::clientHandle() {
    TLock g(_lock);
    return _clientHandle;
}

OPCHANDLE TOPCGroup::serverHandle() {
    return _serverHandle;  // set before the group is published, constant afterwards
}

DWORD TOPCGroup::requestedUpdateRate() {
    TLock g(_lock);
    return _requestedUpdateRate;
}

QString TOPCGroup::name() {
    TServerGuard s(*_serverLock);
    return _name;
}

bool TOPCGroup::isPublic() {
    TServerGuard s(*_serverLock);
    return _public != 0;
}

DWORD TOPCGroup::updateCycles() {
    TLock g(_lock);
    return _updateCycles;
}

// ---------------------------------------------------------------- IOPCGroupStateMgt

HRESULT TOPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                            OPCHANDLE* phServerGroup) {
    if (pUpdateRate == nullptr || pActive == nullptr || ppName == nullptr || pTimeBias == nullptr ||
        pPercentDeadband == nullptr || pLCID == nullptr || phClientGroup == nullptr ||
        phServerGroup == nullptr) {
        return E_INVALIDARG;
    }
    *ppName = nullptr;
    // Server lock before group lock, the order the scan uses, because _name is read here.
    TServerGuard s(*_serverLock);
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    *ppName = TaskStrFromQString(_name);
    if (*ppName == nullptr) {
        return E_OUTOFMEMORY;
    }
    *pUpdateRate = _requestedUpdateRate;
    *pActive = _active;
    *pTimeBias = 0;
    *pPercentDeadband = 0.0F;
    *pLCID = _LCID;
    *phClientGroup = _clientHandle;
    *phServerGroup = _serverHandle;
    return S_OK;
}

HRESULT TOPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                            LONG* /*pTimeBias*/, FLOAT* /*pPercentDeadband*/, DWORD* pLCID,
                            OPCHANDLE* phClientGroup) {
    // pTimeBias and pPercentDeadband are ignored. Only the group lock is taken, since none of the
    // fields set here are guarded by the server lock.
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    if (pRequestedUpdateRate != nullptr) {
        validateRequestedUpDateRate(*pRequestedUpdateRate);
    }
    if (pActive != nullptr) {
        _active = *pActive;
    }
    if (pLCID != nullptr) {
        _LCID = *pLCID;
    }
    if (phClientGroup != nullptr) {
        _clientHandle = *phClientGroup;
    }
    // The revised rate is the clamped one: a request of 3 revises to 10. Without
    // pRequestedUpdateRate, it is the rate already in force.
    if (pRevisedUpdateRate != nullptr) {
        *pRevisedUpdateRate = _requestedUpdateRate;
    }
    return S_OK;
}

HRESULT TOPCGroup::SetName(LPCWSTR szName) {
    return ComMethod([&] {
        const QString name = FromOleStr(szName);
        // An empty or missing name is refused before any lock is taken.
        if (name.isEmpty()) {
            return E_INVALIDARG;
        }
        TServerGuard s(*_serverLock);
        TLock g(_lock);
        if (_detached) {
            return RPC_E_DISCONNECTED;
        }
        // A name any listed group already has is refused, so names stay unique across the server's
        // list.
        if (_server->FindGroupByName(name) != nullptr) {
            return OPC_E_DUPLICATENAME;
        }
        _name = name;
        return S_OK;
    });
}

HRESULT TOPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    // Only IOPCGroupStateMgt and IUnknown may be asked for; the check runs before anything is
    // created.
    if (riid != IID_IOPCGroupStateMgt && riid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    return ComMethod([&] {
        const QString requested = FromOleStr(szName);
        TServerGuard s(*_serverLock);
        TLock g(_lock);
        if (_detached) {
            return RPC_E_DISCONNECTED;
        }
        // A name the client gave must be free.
        if (!requested.isEmpty() && _server->FindGroupByName(requested) != nullptr) {
            return OPC_E_DUPLICATENAME;
        }
        QString name = requested;
        // The loop runs only while the candidate name is taken. Each pass tries the source's name
        // with the next number, so a source named Pump gets Pump1, or Pump2 if Pump1 is taken.
        for (int n = 1; _server->FindGroupByName(name) != nullptr; ++n) {
            name = _name + QString::number(n);
        }
        auto* clone = new TOPCGroup(*this, name);
        // AddGroupRef gives the server its reference on the clone; QueryInterface then adds the
        // client's.
        _server->AddGroupRef(clone);
        return clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    });
}

// ---------------------------------------------------------------- IOPCPublicGroupStateMgt

HRESULT TOPCGroup::GetState(BOOL* pPublic) {
    if (pPublic == nullptr) {
        return E_INVALIDARG;
    }
    TServerGuard s(*_serverLock);
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    *pPublic = _public;
    return S_OK;
}

HRESULT TOPCGroup::MoveToPublic() {
    TServerGuard s(*_serverLock);
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    // -1 has all bits set. isPublic treats any nonzero value as public, and GetState hands the
    // value out as it is.
    _public = -1;
    return S_OK;
}

// ---------------------------------------------------------------- IConnectionPointContainer

HRESULT TOPCGroup::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    return ComMethod([&] {
        TLock g(_lock);
        // Connection points are reached under the group lock, so a concurrent Detach is seen
        // first.
        return _detached ? RPC_E_DISCONNECTED : _connectionPoints->EnumConnectionPoints(ppEnum);
    });
}

HRESULT TOPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    TLock g(_lock);
    return _detached ? RPC_E_DISCONNECTED : _connectionPoints->FindConnectionPoint(riid, ppCP);
}
