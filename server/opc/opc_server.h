#pragma once

#include "server/opc/opc_da.h"
#include "server/opc/opc_item_props.h"

#include "platform/Clock.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/CriticalSection.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

class TOPCGroup;
class TOPCItemProxy;

template <class T, class... Args>
T* CreateServerObject(Args&&... args);

// The OPC server object of one client connection: its groups, status, locale, error texts,
// browsing and item properties. Abstract: the address-space binding supplies item lookup, the
// browse tree and the group class. Only CreateServerObject makes one.
//
// Groups: the server holds a reference on each of its groups from AddGroup or CloneGroup until
// RemoveGroup or the server's end, so a group lives on when the client releases it. A removed
// group is detached: a client's remaining references answer RPC_E_DISCONNECTED.
//
// Lifetime: the release of the last reference, or KillOPCServers, disconnects the object: it
// leaves g_OpcServers, its groups are removed and every call answers RPC_E_DISCONNECTED.
//
// Locks: g_OpcServersLock, then the server lock, then a group lock. Client code (a sink's
// AddRef or Release) never runs under any of them, except in the data callbacks of the periodic
// scan, which call client sinks under all three.
class TDA2 : public TComObject<ISupportErrorInfo, IProvideClassInfo, IDA2, IOPCServer, IOPCCommon,
                               IOPCServerPublicGroups, IOPCBrowseServerAddressSpace,
                               IConnectionPointContainer, IPersistFile> {
  public:
    // Proof that CreateServerObject makes the object; no one else can make one.
    class TCreateKey {
        TCreateKey() = default;
        template <class T, class... Args>
        friend T* CreateServerObject(Args&&... args);
    };

    // The clock times the update cycles of the object's groups; it outlives the object.
    explicit TDA2(TCreateKey key, const platform::Clock& clock = platform::SystemClock());
    ~TDA2() override;
    const platform::Clock& Clock() const { return _clock; }

    // ---- operations of the address-space binding
    // ChangePos* are called without a lock, CurrentBranchName with or without the server lock,
    // Fill*List and ExpandFullName under it, FindProxy under a group lock or none (so it must not
    // take the server lock).
    virtual HRESULT ChangePosDown(const QString& name) = 0;
    virtual HRESULT ChangePosTo(const QString& path) = 0;
    virtual HRESULT ChangePosUp() = 0;
    virtual void FillFlatItemList(QStringList& list, VARTYPE vtype) = 0;
    virtual void FillLeafItemList(QStringList& list, VARTYPE vtype) = 0;
    virtual void FillGroupList(QStringList& list, VARTYPE vtype) = 0;
    virtual QString RemoveSelfNamePrefix(const QString& fullName) = 0;
    virtual void Scan();
    // A new group of the binding's group class (reference count 0), or null; AddGroup enters it
    // into the server's list.
    virtual TOPCGroup* CreateGroup(TDA2* server, const QString& name, bool active, DWORD requestedUpdateRate,
                                   OPCHANDLE clientHandle, LCID lcid) = 0;
    // Sets the version fields and szVendorInfo, a task-allocated text (null: out of memory).
    virtual void GetServerInfo(OPCSERVERSTATUS& status);
    // The proxy of a fully qualified item ID (letter case ignored), or null.
    virtual TOPCItemProxy* FindProxy(const QString& itemId) = 0;
    // The full ID of the item name names at the browse position, or name when it is a full ID
    // itself; empty when it names no item.
    virtual QString ExpandFullName(const QString& name) = 0;
    // The name of the branch at the browse position (empty for the root), for the call log.
    virtual QString CurrentBranchName() = 0;

    // ---- IUnknown family
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return SupportsErrorInfo(riid); }
    HRESULT GetClassInfo(ITypeInfo** ppTI) override;
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                          DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // ---- IOPCServer
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                     DWORD* pRevisedUpdateRate, REFIID riid, IUnknown** ppUnk) override;
    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk) override;

    // ---- IOPCCommon
    HRESULT SetLocaleID(LCID dwLcid) override;
    HRESULT GetLocaleID(LCID* pdwLcid) override;
    HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
    HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
    HRESULT SetClientName(LPCWSTR szName) override;

    // ---- IOPCServerPublicGroups
    HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;
    HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override;

    // ---- IOPCBrowseServerAddressSpace (opc_server_browse.cpp)
    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                             VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                             IEnumString** ppIEnumString) override;
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) override;

    // ---- IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // ---- IPersistFile
    HRESULT GetClassID(CLSID* pClassID) override;
    HRESULT IsDirty() override;
    HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
    HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) override;
    HRESULT SaveCompleted(LPCOLESTR pszFileName) override;
    HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

    // ---- used by groups and the rest of the program
    OPCHANDLE MakeGroupServerHandle();
    // Under the server lock; the group found stays valid while the caller holds it.
    TOPCGroup* FindGroupByServerHandle(OPCHANDLE h);
    TOPCGroup* FindGroupByName(const QString& name);
    // Takes over a new group (reference count 0): enters it into the list with the server's
    // reference. When that fails the group is destroyed and the exception passes on.
    void AddGroupRef(TOPCGroup* group);
    void FillGroupNameList(QStringList& list, bool publicFlag);
    // Appends each group's IUnknown with one added reference.
    void FillGroupInterfaceList(std::vector<IUnknown*>& list, bool publicFlag);
    // Adds the server's groups and their items to the counts.
    void CountGroups(std::size_t& groups, std::size_t& items);
    DATE LastUpdateTime();
    void Touch();
    // Cuts the object off from its clients (see the class comment); idempotent.
    void Disconnect();
    bool IsDisconnected() const { return _disconnected.load(std::memory_order_acquire); }
    const std::shared_ptr<TCriticalSection>& Lock() const { return _lock; }
    IUnknown* Unknown() { return static_cast<IOPCServer*>(this); }

  protected:
    // Run by CreateServerObject right after construction, before the object enters g_OpcServers:
    // start time and locale. An override extends it and calls this first; later calls of this
    // part do nothing.
    virtual void Initialize();

    IUnknown* GetInterface(REFIID riid) override;
    void FinalRelease() override;

  private:
    template <class T, class... Args>
    friend T* CreateServerObject(Args&&... args);

    void ShutdownOnConnect(IUnknown* sink, bool connecting);
    HRESULT FindGroupInterface(LPCWSTR szName, REFIID riid, IUnknown** ppUnk);
    // Removes group h unless it is in use (more than two references) and force is false.
    HRESULT RemoveGroupByHandle(OPCHANDLE h, BOOL force);
    // Under the server lock: takes group out of the list and detaches it. The caller then ends
    // it with EndGroup once it holds no lock.
    void TakeGroup(TOPCGroup* group);
    // Releases the client sinks of a group taken out of the list, then the server's reference
    // (which kept the group alive while its sinks went).
    static void EndGroup(TOPCGroup* group);

    std::unique_ptr<TOPCItemProp> _opcItemProperties;
    std::unique_ptr<TConnectionPoints> _connectionPoints;
    const platform::Clock& _clock;            // outlives this object and its groups
    std::shared_ptr<TCriticalSection> _lock;  // shared with the groups, which may outlive the server
    std::vector<TOPCGroup*> _groups;          // each with the server's reference
    TOPCGroup* _scanningGroup = nullptr;      // the group whose update cycle runs (server lock)
    LCID _localID = 0x0800;
    QString _clientName;
    DATE _startTime = 0;
    DATE _lastUpdateTime = 0;
    IUnknown* _clientSink = nullptr;
    OPCHANDLE _lastGroupServerHandle = 0;
    bool _initialized = false;
    std::atomic<bool> _disconnected{false};
};

// Process-wide list of live server objects (one per connected client) and its lock.
extern std::vector<TDA2*> g_OpcServers;
extern TCriticalSection g_OpcServersLock;

// The connected clients (live server objects), their groups and the groups' items.
struct TOpcObjectCounts {
    std::size_t Clients = 0;
    std::size_t Groups = 0;
    std::size_t Items = 0;
};
TOpcObjectCounts CountOpcObjects();

void AddServerRef(TDA2* server);
void RemoveServerRef(TDA2* server);
// The periodic scan of every server object, from the main window's timer.
void ScanOPCServers();
// At program end: disconnects every server object from its clients, last to first.
void KillOPCServers();

// Makes a server object of class T, derived from TDA2, whose constructor takes a
// TDA2::TCreateKey and then args, runs its Initialize and only then enters it into g_OpcServers,
// so the scan never sees a half-built address space. The object comes with reference count 0, as
// new makes it: the caller adds the first reference (QueryInterface). Null when memory ran out;
// an object whose Initialize failed has been destroyed again.
template <class T, class... Args>
T* CreateServerObject(Args&&... args) {
    static_assert(std::is_base_of_v<TDA2, T>, "CreateServerObject makes OPC server objects");
    T* object = nullptr;
    try {
        object = new T(TDA2::TCreateKey(), std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const auto destroy = [object] {
        object->AddRef();
        object->Release();  // FinalRelease cuts it off and deletes it
    };
    try {
        static_cast<TDA2*>(object)->Initialize();
        AddServerRef(object);
    } catch (const std::bad_alloc&) {
        destroy();
        return nullptr;
    } catch (...) {
        destroy();
        throw;
    }
    return object;
}
