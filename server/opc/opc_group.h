#pragma once

#include "server/opc/opc_async.h"
#include "server/opc/opc_da.h"
#include "server/opc/opc_item_proxy.h"

#include "platform/Clock.h"
#include "platform/com/ComObject.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/CriticalSection.h"

#include <QString>

#include <memory>
#include <unordered_map>
#include <vector>

class TDA2;
class TOPCItem;

// One OPC group of a server object: items, state, public flag and the data-callback point.
//
// The server holds a reference on the group from AddGroup or CloneGroup until RemoveGroup or the
// server's end, which detach it: its items go, every later call answers RPC_E_DISCONNECTED, and
// then, with no lock held, its client sinks are released. The group itself goes with the last
// reference. The name and the public flag are guarded by the server lock, so the server's list
// can be searched without group locks; operations that look at them take the server lock before
// the group lock, the order the scan uses.
//
// Data access (opc_group_io.cpp): client calls take the group lock; the update cycle and every data
// callback run on the scanning thread under g_OpcServersLock, the server lock and the group lock,
// so a client call on the group waits until a callback has returned. Reads and writes reach the
// variables through the item proxies, which take what locks the binding needs for each call only.
class TOPCGroup
    : public TComObject<ISupportErrorInfo, IProvideClassInfo, IOPCItemMgt, IOPCGroupStateMgt,
                        IOPCPublicGroupStateMgt, IOPCSyncIO, IOPCAsyncIO2, IConnectionPointContainer> {
  public:
    // A new group has reference count 0; AddGroup and CloneGroup, holding the server's lock, enter
    // it into the server's list with AddGroupRef. The clone copies the source's items.
    TOPCGroup(TDA2* server, const QString& name, bool active, DWORD requestedUpdateRate,
              OPCHANDLE clientHandle, LCID lcid);
    TOPCGroup(TOPCGroup& source, const QString& name);
    ~TOPCGroup() override;

    // ---- IUnknown family
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return SupportsErrorInfo(riid); }
    HRESULT GetClassInfo(ITypeInfo** ppTI) override;

    // ---- IOPCItemMgt (opc_group_items.cpp)
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors) override;
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                             HRESULT** ppErrors) override;
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors) override;
    HRESULT CreateEnumerator(REFIID riid, IUnknown** ppUnk) override;

    // ---- IOPCGroupStateMgt
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup) override;
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    HRESULT SetName(LPCWSTR szName) override;
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;

    // ---- IOPCPublicGroupStateMgt
    HRESULT GetState(BOOL* pPublic) override;
    HRESULT MoveToPublic() override;

    // ---- IOPCSyncIO (opc_group_io.cpp)
    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                 HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override;

    // ---- IOPCAsyncIO2 (opc_group_io.cpp)
    HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                  DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    HRESULT Cancel2(DWORD dwCancelID) override;
    HRESULT SetEnable(BOOL bEnable) override;
    HRESULT GetEnable(BOOL* pbEnable) override;

    // ---- IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // ---- used by the server and the update cycle
    // The update cycle, run by the server's Scan under the server lock, which keeps a reference on
    // the group meanwhile: an active group with items starts a cycle when more than the update
    // rate has passed since the last one; the cycle completes the queued requests (asyncScan) and
    // then sends the periodic OnDataChange.
    void scan();
    // The values of items (in that order) to the sink: OnDataChange with transaction id 0 for the
    // periodic update, OnDataChange with the request's id for a refresh, OnReadComplete for a read.
    enum class TValueCallback { kDataChange, kRefresh, kReadComplete };
    void sendValues(TValueCallback kind, DWORD transId, const std::vector<TOPCItem*>& items);
    // The periodic OnDataChange of the active items, read through the cycle's array.
    void sendDataChange();
    // OnWriteComplete with the client handles and errors of the items a write request wrote.
    void sendWriteComplete(DWORD transId, HRESULT masterError, DWORD count, OPCHANDLE* clientHandles,
                           HRESULT* errors);
    // The next cancel id of the group: 1, 2, 3 ...
    DWORD makeAsyncCancelID();
    // By the server, under its lock, for a group it took out of its list: the items go and every
    // later call answers RPC_E_DISCONNECTED. The client sinks stay until ReleaseSinks.
    void Detach();
    // By the server after Detach, with no lock held: disconnects the data-callback point, which
    // releases the client's sinks.
    void ReleaseSinks();
    DWORD validateRequestedUpDateRate(DWORD rate);
    // Items of the group now.
    std::size_t itemCount();
    // The item with this server handle in this group, or null (handles below
    // kFirstItemServerHandle at once).
    TOPCItem* findItemByServerHandle(OPCHANDLE h);
    // Items whose active flag is set, in item order (call under the group lock). Kept between
    // cycles; valid until the items or their active flags change.
    const std::vector<TOPCItem*>& getActiveItems();
    // The items, their active flags, client handles or requested types changed: the active items
    // are listed again when next asked.
    void itemsChanged() { _activeItemsStale = true; }
    // The sink of the latest data-callback connection, or null. Call under the group lock, which
    // keeps the group's reference on it; each data callback takes the sink's IOPCDataCallback by
    // QueryInterface, which holds the sink for the call.
    IOPCDataCallback* clientSink() { return _clientSink; }

    OPCHANDLE clientHandle();
    OPCHANDLE serverHandle();
    DWORD requestedUpdateRate();
    QString name();
    bool isPublic();
    DWORD updateCycles();
    TCriticalSection& lock() { return _lock; }
    IUnknown* Unknown() { return static_cast<IOPCItemMgt*>(this); }

    // Accepted requested data types: VT_EMPTY up to VT_I8.
    static bool IsAcceptedType(VARTYPE vt) { return vt < 21; }

  protected:
    IUnknown* GetInterface(REFIID riid) override;

  private:
    void Init();
    // Keeps the sink of the latest connection and drops it on any disconnection; the sink's
    // AddRef and Release run outside the group lock.
    void callBackOnConnect(IUnknown* sink, bool connecting);
    void clearItems();
    void clearRequests();
    // Completes the queued requests, oldest first, or drops them when there is no sink or no item.
    void asyncScan();
    // Lists the active items and the cycle's array again when the items changed (group lock).
    void listActiveItems();
    // One callback of count values: fill(i, handle, value, quality) gives the i-th (value empty on
    // entry); time stamps are the callback's time, the master error S_FALSE unless all are good.
    template <class Fill>
    void sendCallback(TValueCallback kind, DWORD transId, std::size_t count, Fill fill);
    // The sink's IOPCDataCallback with a reference for one callback, or null: no sink, or it has
    // no such interface.
    IOPCDataCallback* dataCallback();
    // Whether queued requests can complete: a sink, items, and the group not detached.
    bool canComplete() const { return !_detached && _clientSink != nullptr && !_items.empty(); }
    // The common shape of the asynchronous Read and Write: a request with the valid handles.
    template <class AddValue>
    HRESULT queueRequest(TAsyncIO2::TKind kind, DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                         DWORD* pdwCancelID, HRESULT** ppErrors, AddValue addValue);
    // Takes the items added after the first count out again (an AddItems that failed half-way).
    void dropItemsFrom(std::size_t count);
    // The common shape of RemoveItems, SetActiveState, SetClientHandles, SetDatatypes and the
    // synchronous Write (opc_group_handles.h): op answers one item's error.
    template <class Op>
    HRESULT forEachHandle(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors, Op op);
    // The common shape of AddItems and ValidateItems: op fills one result and returns its error.
    template <class Op>
    HRESULT forEachItemDef(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppResults,
                           HRESULT** ppErrors, Op op);

    std::unique_ptr<TConnectionPoints> _connectionPoints;
    TCriticalSection _lock;
    std::shared_ptr<TCriticalSection> _serverLock;
    TDA2* _server;                  // valid while not detached
    const platform::Clock& _clock;  // the server's, which outlives server and groups
    QString _name;
    OPCHANDLE _clientHandle;
    OPCHANDLE _serverHandle = 0;
    DWORD _requestedUpdateRate = 10;
    LCID _LCID;
    std::vector<std::unique_ptr<TOPCItem>> _items;
    std::unordered_map<OPCHANDLE, TOPCItem*> _itemsByHandle;
    // The active items, and for the update cycle their handles, requested types and readers in
    // one array; both rebuilt after any change of the items.
    struct TCycleEntry {
        TProxyReader Reader;
        OPCHANDLE ClientHandle;
        VARTYPE Requested;
    };
    std::vector<TOPCItem*> _activeItems;
    std::vector<TCycleEntry> _cycleEntries;
    bool _activeItemsStale = true;
    std::vector<std::unique_ptr<TAsyncIO2>> _asyncList;  // oldest first
    BOOL _active;
    BOOL _public = 0;
    BOOL _onDataChangeEnabled = -1;
    IOPCDataCallback* _clientSink = nullptr;
    DWORD _lastUpdate = 0;
    DWORD _lastCancelId = 0;
    DWORD _updateCycles = 0;
    bool _detached = false;
};
