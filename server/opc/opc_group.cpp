#include "server/opc/opc_group.h"

#include "server/opc/opc_enum.h"
#include "server/opc/opc_item.h"
#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"

#include "platform/Clock.h"

#include <algorithm>
#include <mutex>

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
    Init();
    validateRequestedUpDateRate(requestedUpdateRate);
    _serverHandle = server->MakeGroupServerHandle();
    server->Touch();
    server->AddGroupRef(this);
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
    validateRequestedUpDateRate(source._requestedUpdateRate);
    _serverHandle = _server->MakeGroupServerHandle();
    _server->Touch();
    for (TOPCItem* item : source._items) {
        auto* copy = new TOPCItem(*item, this);
        _items.push_back(copy);
        _itemsByHandle.emplace(copy->serverHandle(), copy);
    }
    _server->AddGroupRef(this);
}

void TOPCGroup::Init() {
    _connectionPoints = std::make_unique<TConnectionPoints>(Unknown());
    _connectionPoints->CreateConnectionPoint(
        IID_IOPCDataCallback, TConnectionKind::Multiple,
        [this](IUnknown* sink, bool connecting) { callBackOnConnect(sink, connecting); });
}

TOPCGroup::~TOPCGroup() {
    clearItems();
    SafeRelease(_clientSink);
}

void TOPCGroup::FinalRelease() {
    {
        const std::shared_ptr<TCriticalSection> serverLock = _serverLock;
        TServerGuard s(*serverLock);
        Detach();
    }
    delete this;
}

void TOPCGroup::Detach() {
    {
        TLock g(_lock);
        if (_detached) {
            return;
        }
        _detached = true;
        _server->RemoveGroupRef(this);
        _server = nullptr;
        clearItems();
    }
    _connectionPoints->Disconnect();
}

void TOPCGroup::clearItems() {
    for (auto it = _items.rbegin(); it != _items.rend(); ++it) {
        delete *it;
    }
    _items.clear();
    _itemsByHandle.clear();
}

IUnknown* TOPCGroup::GetInterface(REFIID riid) {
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
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    return CreateTypeInfo(kTypeDescOPCGroup, ppTI);
}

void TOPCGroup::callBackOnConnect(IUnknown* sink, bool connecting) {
    TLock g(_lock);
    SafeRelease(_clientSink);
    if (connecting) {
        _clientSink = sink;
        _clientSink->AddRef();
    }
}

DWORD TOPCGroup::validateRequestedUpDateRate(DWORD rate) {
    TLock g(_lock);
    _requestedUpdateRate = rate >= 10 ? rate : 10;
    return _requestedUpdateRate;
}

TOPCItem* TOPCGroup::findItemByServerHandle(OPCHANDLE h) {
    if (h <= 0xFFFFF) {
        return nullptr;
    }
    TLock g(_lock);
    const auto it = _itemsByHandle.find(h);
    return it != _itemsByHandle.end() ? it->second : nullptr;
}

std::vector<TOPCItem*> TOPCGroup::getActiveItems() {
    TLock g(_lock);
    std::vector<TOPCItem*> active;
    std::copy_if(_items.begin(), _items.end(), std::back_inserter(active),
                 [](TOPCItem* i) { return i->active(); });
    return active;
}

IUnknown* TOPCGroup::clientSink() {
    TLock g(_lock);
    if (_clientSink != nullptr) {
        _clientSink->AddRef();
    }
    return _clientSink;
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

void TOPCGroup::scan() {
    TLock g(_lock);
    if (_detached || _active == 0 || _items.empty()) {
        return;
    }
    const auto now = static_cast<DWORD>(_clock.NowMs());
    if (now - _lastUpdate > _requestedUpdateRate) {
        _lastUpdate = now;
        ++_updateCycles;
    }
}

// ---------------------------------------------------------------- IOPCItemMgt

namespace {

// The result and error arrays handed to the client; false, with nothing allocated, when memory ran out.
bool AllocItemResults(DWORD count, OPCITEMRESULT*& results, HRESULT*& errors) {
    results = taskMemAllocAs<OPCITEMRESULT>(count, tmItemResult);
    errors = taskMemAllocAs<HRESULT>(count, tmHResult);
    if (results == nullptr || errors == nullptr) {
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        results = nullptr;
        errors = nullptr;
        return false;
    }
    return true;
}

}  // namespace

template <class Op>
HRESULT TOPCGroup::forEachItemDef(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppResults,
                                  HRESULT** ppErrors, Op op) {
    if (dwCount == 0 || pItemArray == nullptr || ppResults == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppResults = nullptr;
    *ppErrors = nullptr;
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    if (!AllocItemResults(dwCount, results, errors)) {
        return E_OUTOFMEMORY;
    }
    bool all = true;
    for (DWORD i = 0; i < dwCount; ++i) {
        errors[i] = op(pItemArray[i], results[i]);
        all = all && errors[i] == S_OK;
    }
    *ppResults = results;
    *ppErrors = errors;
    return all ? S_OK : S_FALSE;
}

HRESULT TOPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
    return forEachItemDef(dwCount, pItemArray, ppAddResults, ppErrors,
                          [this](const OPCITEMDEF& def, OPCITEMRESULT& result) -> HRESULT {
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
                              auto* item = new TOPCItem(_server, this, proxy, id, def.hClient,
                                                        def.vtRequestedDataType, def.bActive != 0);
                              _items.push_back(item);
                              _itemsByHandle.emplace(item->serverHandle(), item);
                              result.hServer = item->serverHandle();
                              result.vtCanonicalDataType = proxy->datatype();
                              result.dwAccessRights = item->accessRights();
                              result.dwBlobSize = 0;
                              result.pBlob = nullptr;
                              return S_OK;
                          });
}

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

template <class Op>
HRESULT TOPCGroup::forEachHandle(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors, Op op) {
    if (dwCount == 0 || phServer == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    auto* errors = taskMemAllocAs<HRESULT>(dwCount, tmHResult);
    if (errors == nullptr) {
        return E_OUTOFMEMORY;
    }
    bool all = true;
    for (DWORD i = 0; i < dwCount; ++i) {
        TOPCItem* item = findItemByServerHandle(phServer[i]);
        errors[i] = item != nullptr ? op(i, item) : OPC_E_INVALIDHANDLE;
        all = all && errors[i] == S_OK;
    }
    *ppErrors = errors;
    return all ? S_OK : S_FALSE;
}

HRESULT TOPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    return forEachHandle(dwCount, phServer, ppErrors, [this](DWORD, TOPCItem* item) {
        _items.erase(std::find(_items.begin(), _items.end(), item));
        _itemsByHandle.erase(item->serverHandle());
        delete item;
        return S_OK;
    });
}

HRESULT TOPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
    return forEachHandle(dwCount, phServer, ppErrors, [bActive](DWORD, TOPCItem* item) {
        item->setActive(bActive);
        return S_OK;
    });
}

HRESULT TOPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
    if (phClient == nullptr) {
        return E_INVALIDARG;
    }
    return forEachHandle(dwCount, phServer, ppErrors, [phClient](DWORD i, TOPCItem* item) {
        item->setClientHandle(phClient[i]);
        return S_OK;
    });
}

HRESULT TOPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                HRESULT** ppErrors) {
    if (pRequestedDatatypes == nullptr) {
        return E_INVALIDARG;
    }
    return forEachHandle(dwCount, phServer, ppErrors, [pRequestedDatatypes](DWORD i, TOPCItem* item) {
        if (!IsAcceptedType(pRequestedDatatypes[i])) {
            return OPC_E_BADTYPE;
        }
        item->setRequestedDataType(pRequestedDatatypes[i]);
        return S_OK;
    });
}

HRESULT TOPCGroup::CreateEnumerator(REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    if (_items.empty()) {
        return S_FALSE;
    }
    std::vector<TOPCItemAttributes> snapshot;
    snapshot.reserve(_items.size());
    for (TOPCItem* item : _items) {
        snapshot.emplace_back(*item);
    }
    auto* enumerator = new TOPCItemAttEnumerator(std::move(snapshot));
    enumerator->AddRef();
    const HRESULT hr = enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    enumerator->Release();
    return hr;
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
    if (pRevisedUpdateRate != nullptr) {
        *pRevisedUpdateRate = _requestedUpdateRate;
    }
    return S_OK;
}

HRESULT TOPCGroup::SetName(LPCWSTR szName) {
    const QString name = FromOleStr(szName);
    if (name.isEmpty()) {
        return E_INVALIDARG;
    }
    TServerGuard s(*_serverLock);
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    if (_server->FindGroupByName(name) != nullptr) {
        return OPC_E_DUPLICATENAME;
    }
    _name = name;
    return S_OK;
}

HRESULT TOPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    if (riid != IID_IOPCGroupStateMgt && riid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    const QString requested = FromOleStr(szName);
    TServerGuard s(*_serverLock);
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    if (!requested.isEmpty() && _server->FindGroupByName(requested) != nullptr) {
        return OPC_E_DUPLICATENAME;
    }
    QString name = requested;
    for (int n = 1; _server->FindGroupByName(name) != nullptr; ++n) {
        name = _name + QString::number(n);
    }
    auto* clone = new TOPCGroup(*this, name);
    return clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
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
    _public = -1;
    return S_OK;
}

// ---------------------------------------------------------------- IConnectionPointContainer

HRESULT TOPCGroup::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    return _connectionPoints->EnumConnectionPoints(ppEnum);
}

HRESULT TOPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    TLock g(_lock);
    if (_detached) {
        return RPC_E_DISCONNECTED;
    }
    return _connectionPoints->FindConnectionPoint(riid, ppCP);
}
