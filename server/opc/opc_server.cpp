/*
 * Implements the OPC DA server object. Its groups live in _groups, each holding the one reference
 * the server took in AddGroupRef, and every change to that list is made under the server's
 * re-entrant lock. A group is removed in two phases: TakeGroup unlinks and detaches it under the
 * lock, then EndGroup releases its sinks and that reference outside the lock. The process-wide
 * list g_OpcServers has its own lock, always taken before any server lock, and ScanOPCServers,
 * CountOpcObjects and KillOPCServers use it to reach the live servers. Once Disconnect has run,
 * most methods answer RPC_E_DISCONNECTED.
 */
#include "server/opc/opc_server.h"

#include "server/opc/opc_enum.h"
#include "server/opc/opc_group.h"
#include "server/opc/opc_utils.h"

#include <QScopeGuard>

#include <algorithm>
#include <mutex>

// Holds plain pointers without references, guarded by g_OpcServersLock; the walkers below take a
// reference with TryAddRef before they use an entry.
std::vector<TDA2*> g_OpcServers;
TCriticalSection g_OpcServersLock;

using TServerGuard = std::lock_guard<TCriticalSection>;

namespace {

// These are the only two locales SetLocaleID accepts and QueryAvailableLocaleIDs lists; Initialize
// starts the server on the system default.
constexpr LCID kLocaleSystemDefault = 0x0800;
constexpr LCID kLocaleUserDefault = 0x0400;

}  // namespace

// The item-properties object delegates back to *this, and the connection points are built on the
// server's own IUnknown.
TDA2::TDA2(TCreateKey /*key*/, const platform::Clock& clock)
    : _opcItemProperties(std::make_unique<TOPCItemProp>(*this)),
      _connectionPoints(std::make_unique<TConnectionPoints>(Unknown())),
      _clock(clock),
      _lock(std::make_shared<TCriticalSection>()) {
    // IOPCShutdown accepts a single connection, and every connect or disconnect on it goes through
    // ShutdownOnConnect, which keeps the sink in _clientSink.
    _connectionPoints->CreateConnectionPoint(
        IID_IOPCShutdown, TConnectionKind::Single,
        [this](IUnknown* sink, bool connecting) { ShutdownOnConnect(sink, connecting); });
}

TDA2::~TDA2() {
    // Drops a shutdown sink that is still held; after Disconnect, _clientSink is already null and
    // nothing is released here.
    SafeRelease(_clientSink);
}

void TDA2::Initialize() {
    TServerGuard s(*_lock);
    // Only the first call sets the start time. Later calls return without touching the time stamps
    // or the locale.
    if (_initialized) {
        return;
    }
    _initialized = true;
    _startTime = NowAsDate();
    // The last update time stays 0 until the first Scan or Touch, and GetStatus reports that value
    // as it is.
    _lastUpdateTime = 0;
    _localID = kLocaleSystemDefault;
}

void TDA2::FinalRelease() {
    // Disconnect runs before the delete, so the server leaves the process list and ends its groups
    // while the object is still whole.
    Disconnect();
    delete this;
}

void TDA2::Disconnect() {
    // The process list first: its lock comes before the server lock.
    RemoveServerRef(this);
    std::vector<TOPCGroup*> groups;
    IUnknown* shutdownSink = nullptr;
    {
        TServerGuard s(*_lock);
        // Only the first caller goes on; later calls return here. The RemoveServerRef above finds
        // nothing to remove on those calls.
        if (_disconnected.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        // The swap empties _groups, so every lookup made after the lock is released finds no
        // group.
        groups.swap(_groups);
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
            (*it)->Detach();
        }
        shutdownSink = std::exchange(_clientSink, nullptr);
    }
    // The groups are ended outside the lock, newest first, because releasing client sinks and
    // group references calls out of the server.
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        EndGroup(*it);
    }
    _connectionPoints->Disconnect();
    // The shutdown sink, taken out under the lock, is released last and outside it.
    SafeRelease(shutdownSink);
}

void TDA2::TakeGroup(TOPCGroup* group) {
    TServerGuard s(*_lock);
    // The group must be in the list. The server's reference stays with the caller, who passes it
    // on to EndGroup.
    _groups.erase(std::find(_groups.begin(), _groups.end(), group));
    group->Detach();
}

void TDA2::EndGroup(TOPCGroup* group) {
    // Must run without the server lock held. The Release drops the reference AddGroupRef took and
    // may destroy the group.
    group->ReleaseSinks();
    group->Release();
}

void TDA2::ShutdownOnConnect(IUnknown* sink, bool connecting) {
    IUnknown* incoming = connecting ? sink : nullptr;
    if (incoming != nullptr) {
        // The reference is taken before the lock, so a sink that is about to be stored is already
        // held when it is published.
        incoming->AddRef();
    }
    IUnknown* outgoing = incoming;
    {
        TServerGuard s(*_lock);
        // A disconnect always clears the stored sink and releases the old one. A connect that
        // arrives after Disconnect leaves outgoing equal to incoming, so the reference just taken
        // is released at once and the sink is never stored.
        if (!connecting || !_disconnected.load(std::memory_order_relaxed)) {
            outgoing = std::exchange(_clientSink, incoming);
        }
    }
    SafeRelease(outgoing);
}

IUnknown* TDA2::GetInterface(REFIID riid) {
    // IUnknown maps to the IOPCServer face, giving the object one identity for every query.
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
    if (riid == IID_IOPCBrowseServerAddressSpace) {
        return static_cast<IOPCBrowseServerAddressSpace*>(this);
    }
    if (riid == IID_IOPCItemProperties) {
        // This is the one interface served by a separate object rather than a cast of this one.
        return _opcItemProperties.get();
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
    // On entry, szVendorInfo must be null or task memory, since it is freed before being replaced.
    // A failed TaskStrDup leaves it null, and GetStatus checks for that.
    CoTaskMemFree(status.szVendorInfo);
    status.szVendorInfo = TaskStrDup(u"Vendor Info");
}

void TDA2::Scan() {
    // The lock is held for the whole cycle, so groups cannot be added or unlinked from other
    // threads while it runs.
    TServerGuard s(*_lock);
    _lastUpdateTime = NowAsDate();
    // By index, so that a group removed on this thread meanwhile (the lock is re-entrant) does not
    // invalidate the loop.
    for (std::size_t i = 0; i < _groups.size(); ++i) {
        // Held for its cycle: a data callback may remove the group.
        TOPCGroup* group = _groups[i];
        group->AddRef();
        // The previous value is saved and restored, so a scan nested on this thread gets back the
        // outer group when it ends.
        TOPCGroup* outer = std::exchange(_scanningGroup, group);
        group->scan();
        _scanningGroup = outer;
        group->Release();
    }
}

// ---------------------------------------------------------------- automation face

HRESULT TDA2::GetClassInfo(ITypeInfo** ppTI) {
    if (ppTI == nullptr) {
        return E_INVALIDARG;
    }
    *ppTI = nullptr;
    return ComMethod(
        [&] { return IsDisconnected() ? RPC_E_DISCONNECTED : CreateTypeInfo(kTypeDescVEKOPC, ppTI); });
}

HRESULT TDA2::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) {
        return E_INVALIDARG;
    }
    *pctinfo = 1;
    // The count is written as 1 even when the server is disconnected.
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
    // Only index 0 exists, and it gives the IDA2 interface description rather than the class
    // description that GetClassInfo returns.
    return iTInfo != 0 ? DISP_E_BADINDEX : ComMethod([&] { return CreateTypeInfo(kTypeDescIDA2, ppTInfo); });
}

HRESULT TDA2::GetIDsOfNames(REFIID /*riid*/, LPOLESTR* /*rgszNames*/, UINT cNames, LCID /*lcid*/,
                            DISPID* rgDispId) {
    if (rgDispId != nullptr) {
        // Every requested slot is set to -1, because no name is ever found.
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
    return ComMethod([&] {
        const QString base = FromOleStr(szName);
        TOPCGroup* refused = nullptr;
        HRESULT hr = S_OK;
        {
            TServerGuard s(*_lock);
            if (IsDisconnected()) {
                return RPC_E_DISCONNECTED;
            }
            QString name = base;
            // A taken name gets the first free number appended. For example, with "Pump" and
            // "Pump1" already present, the new group becomes "Pump2".
            for (int n = 1; FindGroupByName(name) != nullptr; ++n) {
                name = base + QString::number(n);
            }
            TOPCGroup* group =
                CreateGroup(this, name, bActive != 0, dwRequestedUpdateRate, hClientGroup, dwLCID);
            if (group == nullptr) {
                return E_OUTOFMEMORY;
            }
            // From here the group is in the list and holds the server's reference, so it must
            // leave through TakeGroup and EndGroup.
            AddGroupRef(group);
            // In process there is no marshalling to deliver riid from the IUnknown: hand out riid itself.
            hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
            if (FAILED(hr)) {
                // When the interface is refused, the group is unlinked under the lock, and the
                // server's reference is dropped after the lock is left, at the EndGroup below.
                TakeGroup(group);
                refused = group;
            } else {
                if (pRevisedUpdateRate != nullptr) {
                    *pRevisedUpdateRate = group->requestedUpdateRate();
                }
                if (phServerGroup != nullptr) {
                    *phServerGroup = group->serverHandle();
                }
            }
        }
        if (refused != nullptr) {
            EndGroup(refused);
        }
        return hr;
    });
}

HRESULT TDA2::GetErrorString(HRESULT dwError, LCID /*dwLocale*/, LPWSTR* ppString) {
    // The locale is ignored, and every message comes from the locale-free overload.
    return GetErrorString(dwError, ppString);
}

HRESULT TDA2::FindGroupInterface(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    return ComMethod([&] {
        const QString name = FromOleStr(szName);
        TServerGuard s(*_lock);
        if (IsDisconnected()) {
            return RPC_E_DISCONNECTED;
        }
        // A group in the list holds the server's reference, so it stays while the lock is held.
        TOPCGroup* group = FindGroupByName(name);
        // An unknown name gives E_INVALIDARG, not a null interface with S_OK.
        return group != nullptr ? group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk)) : E_INVALIDARG;
    });
}

HRESULT TDA2::GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) {
    return FindGroupInterface(szName, riid, ppUnk);
}

namespace {

// Frees a status record with its vendor text unless it was handed to the client.
struct TStatusFree {
    void operator()(OPCSERVERSTATUS* status) const {
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
};

}  // namespace

HRESULT TDA2::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    if (ppServerStatus == nullptr) {
        return E_INVALIDARG;
    }
    *ppServerStatus = nullptr;
    return ComMethod([&] {
        if (IsDisconnected()) {
            return RPC_E_DISCONNECTED;
        }
        std::unique_ptr<OPCSERVERSTATUS, TStatusFree> status(
            taskMemAllocAs<OPCSERVERSTATUS>(1, tmServerStatus));
        if (status == nullptr) {
            return E_OUTOFMEMORY;
        }
        {
            TServerGuard s(*_lock);
            status->ftStartTime = DataTimeToOPCTime(_startTime);
            status->ftCurrentTime = DataTimeToOPCTime(NowAsDate());
            status->ftLastUpdateTime = DataTimeToOPCTime(_lastUpdateTime);
            // State, bandwidth and version are fixed values; only the times and group count come
            // from the server.
            status->dwServerState = OPC_STATUS_RUNNING;
            status->dwGroupCount = static_cast<DWORD>(_groups.size());
            status->dwBandWidth = 100;
            GetServerInfo(*status);
        }
        if (status->szVendorInfo == nullptr) {
            // A failed vendor-text copy fails the call, and the deleter frees the record.
            return E_OUTOFMEMORY;
        }
        *ppServerStatus = status.release();
        return S_OK;
    });
}

HRESULT TDA2::RemoveGroupByHandle(OPCHANDLE h, BOOL force) {
    if (h == 0) {
        // A zero handle is refused before the lock is taken or any lookup is made.
        return E_INVALIDARG;
    }
    TOPCGroup* group = nullptr;
    {
        TServerGuard s(*_lock);
        if (IsDisconnected()) {
            return RPC_E_DISCONNECTED;
        }
        group = FindGroupByServerHandle(h);
        if (group == nullptr) {
            return E_INVALIDARG;
        }
        // The server's reference and the client's: a third is someone else's (the scan's, while
        // a callback of the group runs on this thread, does not count).
        const ULONG held = group->RefCount() - (group == _scanningGroup ? 1 : 0);
        if (held > 2 && force == FALSE) {
            return OPC_S_INUSE;
        }
        TakeGroup(group);
    }
    // The group was unlinked under the lock above; its sinks and the server's reference are
    // released here, after the lock is left.
    EndGroup(group);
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
    // The interface is checked before the scope, so a bad riid with a bad scope gives
    // E_NOINTERFACE.
    if (!strings && riid != IID_IEnumUnknown) {
        return E_NOINTERFACE;
    }
    bool privateGroups = false;
    bool publicGroups = false;
    switch (dwScope) {
        // Each CONNECTIONS scope is treated the same as the plain scope of the same kind.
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
    return ComMethod([&] {
        QStringList names;
        std::vector<IUnknown*> groups;  // references the enumerator takes over
        // If the call returns early, through a disconnect or an exception, the guard releases
        // every group reference collected so far.
        const auto releaseGroups = qScopeGuard([&groups] {
            for (IUnknown* group : groups) {
                group->Release();
            }
        });
        {
            TServerGuard s(*_lock);
            if (IsDisconnected()) {
                return RPC_E_DISCONNECTED;
            }
            // With both kinds requested, private groups are listed first and public ones after
            // them.
            for (const bool publicFlag : {false, true}) {  // private groups first
                if (!(publicFlag ? publicGroups : privateGroups)) {
                    continue;
                }
                if (strings) {
                    FillGroupNameList(names, publicFlag);
                } else {
                    FillGroupInterfaceList(groups, publicFlag);
                }
            }
        }
        IUnknown* enumerator = nullptr;
        if (strings) {
            enumerator = static_cast<IEnumString*>(new TOPCStringsEnumerator(names));
        } else {
            enumerator = static_cast<IEnumUnknown*>(new TS3UnknownEnumerator(std::move(groups)));
            // The moved-from vector's contents are unspecified; clearing it ensures the guard
            // releases no reference the enumerator now owns.
            groups.clear();
        }
        return enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    });
}

// ---------------------------------------------------------------- IOPCCommon

HRESULT TDA2::SetLocaleID(LCID dwLcid) {
    TServerGuard s(*_lock);
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    // Any locale other than the two defaults is refused, and the current one is kept.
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
    if (IsDisconnected()) {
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
    return ComMethod([&] {
        *ppString = TaskStrDup(OPCErrorCodeToString(dwError).c_str());
        return *ppString != nullptr ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT TDA2::SetClientName(LPCWSTR szName) {
    return ComMethod([&] {
        const QString name = FromOleStr(szName);
        TServerGuard s(*_lock);
        if (IsDisconnected()) {
            return RPC_E_DISCONNECTED;
        }
        // The name is only stored; nothing in this server reads it.
        _clientName = name;
        return S_OK;
    });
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
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    return ComMethod([&] { return _connectionPoints->EnumConnectionPoints(ppEnum); });
}

HRESULT TDA2::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    return IsDisconnected() ? RPC_E_DISCONNECTED : _connectionPoints->FindConnectionPoint(riid, ppCP);
}

// ---------------------------------------------------------------- IPersistFile: nothing to persist

HRESULT TDA2::GetClassID(CLSID* /*pClassID*/) {
    // Every persistence method answers S_FALSE; GetClassID does not fill in the class id.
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
    // The pre-increment under the lock gives each caller a value that no earlier caller received.
    return ++_lastGroupServerHandle;
}

TOPCGroup* TDA2::FindGroupByServerHandle(OPCHANDLE h) {
    // Returns the first group with the handle. The pointer stays valid only while the caller holds
    // the server lock, or the group is still in the list.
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

// The reference is taken only after push_back succeeds. When it throws, the AddRef and Release
// pair destroys a group that nothing else holds, and the exception is passed on.
void TDA2::AddGroupRef(TOPCGroup* group) {
    TServerGuard s(*_lock);
    try {
        _groups.push_back(group);
    } catch (...) {
        group->AddRef();
        group->Release();  // a new group has no client sinks yet
        throw;
    }
    group->AddRef();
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
        if (group->isPublic() == publicFlag) {
            list.push_back(group->Unknown());
            // Each pointer is added with its own reference, which the enumerator later takes over.
            group->AddRef();
        }
    }
}

DATE TDA2::LastUpdateTime() {
    TServerGuard s(*_lock);
    return _lastUpdateTime;
}

void TDA2::CountGroups(std::size_t& groups, std::size_t& items) {
    TServerGuard s(*_lock);
    // The counts are added to, not set, so CountOpcObjects can sum them across servers.
    groups += _groups.size();
    for (TOPCGroup* group : _groups) {
        items += group->itemCount();
    }
}

void TDA2::Touch() {
    TServerGuard s(*_lock);
    // Marks an update outside a scan; GetStatus reports it as the last update time.
    _lastUpdateTime = NowAsDate();
}

// ---------------------------------------------------------------- process-wide

void AddServerRef(TDA2* server) {
    TLock g(g_OpcServersLock);
    g_OpcServers.push_back(server);
}

void RemoveServerRef(TDA2* server) {
    TLock g(g_OpcServersLock);
    // A server that is not in the list is ignored, which is what makes repeated Disconnect calls
    // harmless.
    const auto it = std::find(g_OpcServers.begin(), g_OpcServers.end(), server);
    if (it != g_OpcServers.end()) {
        g_OpcServers.erase(it);
    }
}

namespace {

// Runs visit(server) for every live server object under the list's lock. Each is held meanwhile,
// so one whose last client reference goes (on this thread, from a data callback) ends only after
// the list's lock is left. Returns how many were visited.
template <class Visit>
std::size_t ForEachLiveServer(Visit visit) {
    std::vector<TDA2*> servers;
    {
        TLock g(g_OpcServersLock);
        servers.reserve(g_OpcServers.size());
        for (TDA2* server : g_OpcServers) {
            // A server whose count has already reached zero is skipped; its last release is under
            // way and it removes itself.
            if (server->TryAddRef()) {
                servers.push_back(server);
            }
        }
        for (TDA2* server : servers) {
            visit(*server);
        }
    }
    // The references are dropped after the list lock is left. A last release runs FinalRelease,
    // and its Disconnect takes the list lock.
    for (TDA2* server : servers) {
        server->Release();
    }
    // Only the servers that were visited are counted, so CountOpcObjects reports live servers as
    // Clients.
    return servers.size();
}

}  // namespace

void ScanOPCServers() {
    ForEachLiveServer([](TDA2& server) { server.Scan(); });
}

TOpcObjectCounts CountOpcObjects() {
    TOpcObjectCounts counts;
    counts.Clients =
        ForEachLiveServer([&counts](TDA2& server) { server.CountGroups(counts.Groups, counts.Items); });
    return counts;
}

void KillOPCServers() {
    // The servers are disconnected outside the list's lock: that releases client sinks.
    std::vector<TDA2*> servers;
    {
        TLock g(g_OpcServersLock);
        servers.reserve(g_OpcServers.size());
        // The walk runs backwards, so the newest servers are disconnected first.
        for (auto it = g_OpcServers.rbegin(); it != g_OpcServers.rend(); ++it) {
            // A server whose last reference is being released disconnects itself.
            if ((*it)->TryAddRef()) {
                servers.push_back(*it);
            }
        }
    }
    for (TDA2* server : servers) {
        server->Disconnect();
        // When this is the last reference, FinalRelease calls Disconnect again, which returns at
        // once because the disconnected flag is already set.
        server->Release();
    }
}
