#pragma once

#include "server/opc/opc_da.h"

#include "platform/Clock.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/CriticalSection.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class TOPCGroup;
class TOPCItemProxy;

// The OPC server object of one client connection: its groups, status, locale and error texts.
// Abstract: the address-space binding supplies item lookup, browsing and the group class.
//
// Lifetime: the release of the last reference, or KillOPCServers, disconnects the object: it
// leaves g_OpcServers, its groups are detached (a client's remaining group references answer
// RPC_E_DISCONNECTED) and every call answers RPC_E_DISCONNECTED. Lock order: g_OpcServersLock,
// server lock, group lock.
class TDA2 : public TComObject<ISupportErrorInfo, IProvideClassInfo, IDA2, IOPCServer, IOPCCommon,
                               IOPCServerPublicGroups, IConnectionPointContainer, IPersistFile> {
  public:
    // The clock times the update cycles of the object's groups; it outlives the object.
    explicit TDA2(const platform::Clock& clock = platform::SystemClock());
    ~TDA2() override;
    const platform::Clock& Clock() const { return _clock; }

    // Run by the creator right after construction.
    virtual void Initialize();

    // ---- operations of the address-space binding
    virtual HRESULT ChangePosDown(const QString& name) = 0;
    virtual HRESULT ChangePosTo(const QString& path) = 0;
    virtual HRESULT ChangePosUp() = 0;
    virtual void FillFlatItemList(QStringList& list, VARTYPE vtype) = 0;
    virtual void FillLeafItemList(QStringList& list, VARTYPE vtype) = 0;
    virtual void FillGroupList(QStringList& list, VARTYPE vtype) = 0;
    virtual QString RemoveSelfNamePrefix(const QString& fullName) = 0;
    virtual void Scan();
    // A new group of the binding's group class (reference count 0), or null.
    virtual TOPCGroup* CreateGroup(TDA2* server, const QString& name, bool active, DWORD requestedUpdateRate,
                                   OPCHANDLE clientHandle, LCID lcid) = 0;
    virtual void GetServerInfo(OPCSERVERSTATUS& status);
    // The proxy of a fully qualified item ID (letter case ignored), or null.
    virtual TOPCItemProxy* FindProxy(const QString& itemId) = 0;
    virtual QString ExpandFullName(const QString& name) = 0;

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
    TOPCGroup* FindGroupByServerHandle(OPCHANDLE h);
    TOPCGroup* FindGroupByName(const QString& name);
    void AddGroupRef(TOPCGroup* group);
    void RemoveGroupRef(TOPCGroup* group);
    void FillGroupNameList(QStringList& list, bool publicFlag);
    // Appends each group's IUnknown with one added reference (groups being destroyed are left out).
    void FillGroupInterfaceList(std::vector<IUnknown*>& list, bool publicFlag);
    DATE LastUpdateTime();
    void Touch();
    // Cuts the object off from its clients (see the class comment); idempotent.
    void Disconnect();
    bool IsDisconnected();
    const std::shared_ptr<TCriticalSection>& Lock() const { return _lock; }
    IUnknown* Unknown() { return static_cast<IOPCServer*>(this); }

  protected:
    IUnknown* GetInterface(REFIID riid) override;
    void FinalRelease() override;

  private:
    void ShutdownOnConnect(IUnknown* sink, bool connecting);
    HRESULT FindGroupInterface(LPCWSTR szName, REFIID riid, IUnknown** ppUnk);
    // Detaches group h unless it is in use (more than two references) and force is false.
    HRESULT RemoveGroupByHandle(OPCHANDLE h, BOOL force);

    std::unique_ptr<TConnectionPoints> _connectionPoints;
    const platform::Clock& _clock;            // outlives this object and its groups
    std::shared_ptr<TCriticalSection> _lock;  // shared with the groups, which may outlive the server
    std::vector<TOPCGroup*> _groups;
    LCID _localID = 0x0800;
    QString _clientName;
    DATE _startTime = 0;
    DATE _lastUpdateTime = 0;
    IUnknown* _clientSink = nullptr;
    OPCHANDLE _lastGroupServerHandle = 0;
    bool _disconnected = false;
};

// Process-wide list of live server objects (one per connected client) and its lock.
extern std::vector<TDA2*> g_OpcServers;
extern TCriticalSection g_OpcServersLock;

void AddServerRef(TDA2* server);
void RemoveServerRef(TDA2* server);
// The periodic scan of every server object, from the main window's timer.
void ScanOPCServers();
// At program end: disconnects every server object from its clients, last to first.
void KillOPCServers();
