#include "server/opc/opc_server.h"

#include "server/opc/opc_enum.h"
#include "server/opc/opc_group.h"
#include "server/opc/opc_utils.h"

#include <algorithm>
#include <mutex>

std::vector<TDA2*> g_OpcServers;
TCriticalSection g_OpcServersLock;

using TServerGuard = std::lock_guard<TCriticalSection>;

namespace {

constexpr LCID kLocaleSystemDefault = 0x0800;
constexpr LCID kLocaleUserDefault = 0x0400;

}  // namespace

TDA2::TDA2(const platform::Clock& clock) : _clock(clock), _lock(std::make_shared<TCriticalSection>()) {}

TDA2::~TDA2() {
    SafeRelease(_clientSink);
}

void TDA2::Initialize() {
    {
        TServerGuard s(*_lock);
        _startTime = NowAsDate();
        _lastUpdateTime = 0;
        _localID = kLocaleSystemDefault;
        _connectionPoints = std::make_unique<TConnectionPoints>(Unknown());
        _connectionPoints->CreateConnectionPoint(
            IID_IOPCShutdown, TConnectionKind::Single,
            [this](IUnknown* sink, bool connecting) { ShutdownOnConnect(sink, connecting); });
        _groups.clear();
    }
    AddServerRef(this);
}

void TDA2::FinalRelease() {
    Disconnect();
    delete this;
}

void TDA2::Disconnect() {
    // The process list first: its lock comes before the server lock.
    RemoveServerRef(this);
    {
        TServerGuard s(*_lock);
        if (_disconnected) {
            return;
        }
        _disconnected = true;
        while (!_groups.empty()) {
            _groups.back()->Detach();
        }
    }
    if (_connectionPoints) {
        _connectionPoints->Disconnect();
    }
}

bool TDA2::IsDisconnected() {
    TServerGuard s(*_lock);
    return _disconnected;
}

void TDA2::ShutdownOnConnect(IUnknown* sink, bool connecting) {
    TServerGuard s(*_lock);
    SafeRelease(_clientSink);
    if (connecting) {
        _clientSink = sink;
        _clientSink->AddRef();
    }
}

IUnknown* TDA2::GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IOPCServer) {
        return static_cast<IOPCServer*>(this);
    }
    if (riid == IID_ISupportErrorInfo) {
        return static_cast<ISupportErrorInfo*>(this);
    }
    if (riid == IID_IProvideClassInfo) {
        return static_cast<IProvideClassInfo*>(this);
    }
    if (riid == IID_IDispatch || riid == IID_IDA2) {
        return static_cast<IDA2*>(this);
    }
    if (riid == IID_IOPCCommon) {
        return static_cast<IOPCCommon*>(this);
    }
    if (riid == IID_IOPCServerPublicGroups) {
        return static_cast<IOPCServerPublicGroups*>(this);
    }
    if (riid == IID_IConnectionPointContainer) {
        return static_cast<IConnectionPointContainer*>(this);
    }
    if (riid == IID_IPersistFile || riid == IID_IPersist) {
        return static_cast<IPersistFile*>(this);
    }
    return nullptr;
}

void TDA2::GetServerInfo(OPCSERVERSTATUS& status) {
    status.wMajorVersion = 1;
    status.wMinorVersion = 2;
    status.wBuildNumber = 5;
    CoTaskMemFree(status.szVendorInfo);
    status.szVendorInfo = CoTaskStrDup(u"Vendor Info");
}

void TDA2::Scan() {
    TServerGuard s(*_lock);
    _lastUpdateTime = NowAsDate();
    for (TOPCGroup* group : _groups) {
        group->scan();
    }
}

// ---------------------------------------------------------------- automation face

HRESULT TDA2::GetClassInfo(ITypeInfo** ppTI) {
    if (ppTI == nullptr) {
        return E_INVALIDARG;
    }
    *ppTI = nullptr;
    return IsDisconnected() ? RPC_E_DISCONNECTED : CreateTypeInfo(kTypeDescVEKOPC, ppTI);
}

HRESULT TDA2::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) {
        return E_INVALIDARG;
    }
    *pctinfo = 1;
    return IsDisconnected() ? RPC_E_DISCONNECTED : S_OK;
}

HRESULT TDA2::GetTypeInfo(UINT iTInfo, LCID /*lcid*/, ITypeInfo** ppTInfo) {
    if (ppTInfo == nullptr) {
        return E_INVALIDARG;
    }
    *ppTInfo = nullptr;
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    return iTInfo != 0 ? DISP_E_BADINDEX : CreateTypeInfo(kTypeDescIDA2, ppTInfo);
}

HRESULT TDA2::GetIDsOfNames(REFIID /*riid*/, LPOLESTR* /*rgszNames*/, UINT cNames, LCID /*lcid*/,
                            DISPID* rgDispId) {
    if (rgDispId != nullptr) {
        std::fill(rgDispId, rgDispId + cNames, -1);
    }
    return IsDisconnected() ? RPC_E_DISCONNECTED : DISP_E_UNKNOWNNAME;  // IDA2 has no members
}

HRESULT TDA2::Invoke(DISPID /*dispIdMember*/, REFIID /*riid*/, LCID /*lcid*/, WORD /*wFlags*/,
                     DISPPARAMS* /*pDispParams*/, VARIANT* /*pVarResult*/, EXCEPINFO* /*pExcepInfo*/,
                     UINT* /*puArgErr*/) {
    return IsDisconnected() ? RPC_E_DISCONNECTED : DISP_E_MEMBERNOTFOUND;
}

// ---------------------------------------------------------------- IOPCServer

HRESULT TDA2::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                       LONG* /*pTimeBias*/, FLOAT* /*pPercentDeadband*/, DWORD dwLCID,
                       OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    const QString base = FromOleStr(szName);
    TServerGuard s(*_lock);
    if (_disconnected) {
        return RPC_E_DISCONNECTED;
    }
    QString name = base;
    for (int n = 1; FindGroupByName(name) != nullptr; ++n) {
        name = base + QString::number(n);
    }
    TOPCGroup* group = CreateGroup(this, name, bActive != 0, dwRequestedUpdateRate, hClientGroup, dwLCID);
    if (group == nullptr) {
        return E_OUTOFMEMORY;
    }
    // In process there is no marshalling to deliver riid from the IUnknown: hand out riid itself.
    const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) {
        group->AddRef();
        group->Detach();
        group->Release();
        return hr;
    }
    if (pRevisedUpdateRate != nullptr) {
        *pRevisedUpdateRate = group->requestedUpdateRate();
    }
    if (phServerGroup != nullptr) {
        *phServerGroup = group->serverHandle();
    }
    return S_OK;
}

HRESULT TDA2::GetErrorString(HRESULT dwError, LCID /*dwLocale*/, LPWSTR* ppString) {
    return GetErrorString(dwError, ppString);
}

HRESULT TDA2::FindGroupInterface(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    const QString name = FromOleStr(szName);
    TServerGuard s(*_lock);
    if (_disconnected) {
        return RPC_E_DISCONNECTED;
    }
    TOPCGroup* group = FindGroupByName(name);
    if (group == nullptr || !group->TryAddRef()) {
        return E_INVALIDARG;
    }
    const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    group->Release();
    return hr;
}

HRESULT TDA2::GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    return FindGroupInterface(szName, riid, ppUnk);
}

HRESULT TDA2::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    if (ppServerStatus == nullptr) {
        return E_INVALIDARG;
    }
    *ppServerStatus = nullptr;
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    auto* status = taskMemAllocAs<OPCSERVERSTATUS>(1, tmServerStatus);
    if (status == nullptr) {
        return E_OUTOFMEMORY;
    }
    TServerGuard s(*_lock);
    status->ftStartTime = DataTimeToOPCTime(_startTime);
    status->ftCurrentTime = DataTimeToOPCTime(NowAsDate());
    status->ftLastUpdateTime = DataTimeToOPCTime(_lastUpdateTime);
    status->dwServerState = OPC_STATUS_RUNNING;
    status->dwGroupCount = static_cast<DWORD>(_groups.size());
    status->dwBandWidth = 100;
    GetServerInfo(*status);
    *ppServerStatus = status;
    return S_OK;
}

HRESULT TDA2::RemoveGroupByHandle(OPCHANDLE h, BOOL force) {
    if (h == 0) {
        return E_INVALIDARG;
    }
    TServerGuard s(*_lock);
    if (_disconnected) {
        return RPC_E_DISCONNECTED;
    }
    TOPCGroup* group = FindGroupByServerHandle(h);
    if (group == nullptr) {
        return E_INVALIDARG;
    }
    if (group->RefCount() > 2 && force == FALSE) {
        return OPC_S_INUSE;
    }
    group->Detach();
    return S_OK;
}

HRESULT TDA2::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    return RemoveGroupByHandle(hServerGroup, bForce);
}

HRESULT TDA2::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    const bool strings = riid == IID_IEnumString;
    if (!strings && riid != IID_IEnumUnknown) {
        return E_NOINTERFACE;
    }
    bool privateGroups = false;
    bool publicGroups = false;
    switch (dwScope) {
        case OPC_ENUM_PRIVATE_CONNECTIONS:
        case OPC_ENUM_PRIVATE:
            privateGroups = true;
            break;
        case OPC_ENUM_PUBLIC_CONNECTIONS:
        case OPC_ENUM_PUBLIC:
            publicGroups = true;
            break;
        case OPC_ENUM_ALL_CONNECTIONS:
        case OPC_ENUM_ALL:
            privateGroups = publicGroups = true;
            break;
        default:
            return E_INVALIDARG;
    }
    TServerGuard s(*_lock);
    if (_disconnected) {
        return RPC_E_DISCONNECTED;
    }
    IUnknown* enumerator = nullptr;
    if (strings) {
        QStringList names;
        if (privateGroups) {
            FillGroupNameList(names, false);
        }
        if (publicGroups) {
            FillGroupNameList(names, true);
        }
        enumerator = static_cast<IEnumString*>(new TOPCStringsEnumerator(names));
    } else {
        std::vector<IUnknown*> groups;
        if (privateGroups) {
            FillGroupInterfaceList(groups, false);
        }
        if (publicGroups) {
            FillGroupInterfaceList(groups, true);
        }
        enumerator = static_cast<IEnumUnknown*>(new TS3UnknownEnumerator(std::move(groups)));
    }
    return enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

// ---------------------------------------------------------------- IOPCCommon

HRESULT TDA2::SetLocaleID(LCID dwLcid) {
    TServerGuard s(*_lock);
    if (_disconnected) {
        return RPC_E_DISCONNECTED;
    }
    if (dwLcid != kLocaleSystemDefault && dwLcid != kLocaleUserDefault) {
        return E_INVALIDARG;
    }
    _localID = dwLcid;
    return S_OK;
}

HRESULT TDA2::GetLocaleID(LCID* pdwLcid) {
    if (pdwLcid == nullptr) {
        return E_INVALIDARG;
    }
    TServerGuard s(*_lock);
    if (_disconnected) {
        return RPC_E_DISCONNECTED;
    }
    *pdwLcid = _localID;
    return S_OK;
}

HRESULT TDA2::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) {
    if (pdwCount == nullptr || pdwLcid == nullptr) {
        return E_INVALIDARG;
    }
    *pdwLcid = nullptr;
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    *pdwCount = 2;
    auto* ids = taskMemAllocAs<LCID>(2, tmLCID);
    if (ids == nullptr) {
        return E_OUTOFMEMORY;
    }
    ids[0] = kLocaleSystemDefault;
    ids[1] = kLocaleUserDefault;
    *pdwLcid = ids;
    return S_OK;
}

HRESULT TDA2::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
    if (ppString == nullptr) {
        return E_INVALIDARG;
    }
    *ppString = nullptr;
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    *ppString = CoTaskStrDup(OPCErrorCodeToString(dwError).c_str());
    return *ppString != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT TDA2::SetClientName(LPCWSTR szName) {
    TServerGuard s(*_lock);
    if (_disconnected) {
        return RPC_E_DISCONNECTED;
    }
    _clientName = FromOleStr(szName);
    return S_OK;
}

// ---------------------------------------------------------------- IOPCServerPublicGroups

HRESULT TDA2::GetPublicGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    return FindGroupInterface(szName, riid, ppUnk);
}

HRESULT TDA2::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    return RemoveGroupByHandle(hServerGroup, bForce);
}

// ---------------------------------------------------------------- IConnectionPointContainer

HRESULT TDA2::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    return IsDisconnected() ? RPC_E_DISCONNECTED : _connectionPoints->EnumConnectionPoints(ppEnum);
}

HRESULT TDA2::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    return IsDisconnected() ? RPC_E_DISCONNECTED : _connectionPoints->FindConnectionPoint(riid, ppCP);
}

// ---------------------------------------------------------------- IPersistFile: nothing to persist

HRESULT TDA2::GetClassID(CLSID* /*pClassID*/) {
    return S_FALSE;
}
HRESULT TDA2::IsDirty() {
    return S_FALSE;
}
HRESULT TDA2::Load(LPCOLESTR /*pszFileName*/, DWORD /*dwMode*/) {
    return S_FALSE;
}
HRESULT TDA2::Save(LPCOLESTR /*pszFileName*/, BOOL /*fRemember*/) {
    return S_FALSE;
}
HRESULT TDA2::SaveCompleted(LPCOLESTR /*pszFileName*/) {
    return S_FALSE;
}
HRESULT TDA2::GetCurFile(LPOLESTR* /*ppszFileName*/) {
    return S_FALSE;
}

// ---------------------------------------------------------------- group bookkeeping

OPCHANDLE TDA2::MakeGroupServerHandle() {
    TServerGuard s(*_lock);
    return ++_lastGroupServerHandle;
}

TOPCGroup* TDA2::FindGroupByServerHandle(OPCHANDLE h) {
    TServerGuard s(*_lock);
    for (TOPCGroup* group : _groups) {
        if (group->serverHandle() == h) {
            return group;
        }
    }
    return nullptr;
}

TOPCGroup* TDA2::FindGroupByName(const QString& name) {
    TServerGuard s(*_lock);
    for (TOPCGroup* group : _groups) {
        if (group->name() == name) {
            return group;
        }
    }
    return nullptr;
}

void TDA2::AddGroupRef(TOPCGroup* group) {
    TServerGuard s(*_lock);
    _groups.push_back(group);
}

void TDA2::RemoveGroupRef(TOPCGroup* group) {
    TServerGuard s(*_lock);
    const auto it = std::find(_groups.begin(), _groups.end(), group);
    if (it != _groups.end()) {
        _groups.erase(it);
    }
}

void TDA2::FillGroupNameList(QStringList& list, bool publicFlag) {
    TServerGuard s(*_lock);
    for (TOPCGroup* group : _groups) {
        if (group->isPublic() == publicFlag) {
            list.append(group->name());
        }
    }
}

void TDA2::FillGroupInterfaceList(std::vector<IUnknown*>& list, bool publicFlag) {
    TServerGuard s(*_lock);
    for (TOPCGroup* group : _groups) {
        if (group->isPublic() == publicFlag && group->TryAddRef()) {
            list.push_back(group->Unknown());
        }
    }
}

DATE TDA2::LastUpdateTime() {
    TServerGuard s(*_lock);
    return _lastUpdateTime;
}

void TDA2::Touch() {
    TServerGuard s(*_lock);
    _lastUpdateTime = NowAsDate();
}

// ---------------------------------------------------------------- process-wide

void AddServerRef(TDA2* server) {
    TLock g(g_OpcServersLock);
    g_OpcServers.push_back(server);
}

void RemoveServerRef(TDA2* server) {
    TLock g(g_OpcServersLock);
    const auto it = std::find(g_OpcServers.begin(), g_OpcServers.end(), server);
    if (it != g_OpcServers.end()) {
        g_OpcServers.erase(it);
    }
}

void ScanOPCServers() {
    TLock g(g_OpcServersLock);
    for (TDA2* server : g_OpcServers) {
        server->Scan();
    }
}

void KillOPCServers() {
    TLock g(g_OpcServersLock);
    const std::vector<TDA2*> servers = g_OpcServers;
    for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
        // A server whose last reference is being released disconnects itself.
        if ((*it)->TryAddRef()) {
            (*it)->Disconnect();
            (*it)->Release();
        }
    }
}
