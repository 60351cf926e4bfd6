#pragma once

#include "server/opc/opc_da.h"

#include <QString>

class TDA2;
class TOPCItemProxy;

// A group's reference to one variable: the client's handle, requested type and active flag over
// the shared proxy. Owned by its group; used under the group's lock.
class TOPCItem {
  public:
    TOPCItem(TDA2* server, TOPCItemProxy* proxy, const QString& ref, OPCHANDLE clientHandle,
             VARTYPE requestedDataType, bool active);
    // Copy of source for the group clone (same proxy, ID, type, active flag and client handle;
    // its own server handle).
    explicit TOPCItem(const TOPCItem& source);
    ~TOPCItem();
    TOPCItem& operator=(const TOPCItem&) = delete;

    void setActive(BOOL state) { _active = state != 0; }
    void setClientHandle(OPCHANDLE h) { _clientHandle = h; }
    void setRequestedDataType(VARTYPE vt);

    // The proxy's value in the requested type, or in the canonical type when none was requested;
    // a value that does not convert stays as the proxy gave it. The caller clears the result.
    VARIANT getCurrentValue();
    // One entry of a synchronous read: the value as getCurrentValue, quality, time, client handle.
    void readItemValueStateTime(OPCDATASOURCE source, OPCITEMSTATE& stateRec);
    // Handle, quality and converted value for a callback. The quality is the one the value was
    // read with.
    void callBackRead(OPCHANDLE& handle, VARIANT& value, WORD& quality);
    // The proxy's write, unconverted; false when the proxy refused the value.
    HRESULT writeItemValue(const VARIANT& value);

    bool active() const { return _active; }
    OPCHANDLE clientHandle() const { return _clientHandle; }
    OPCHANDLE serverHandle() const { return _serverHandle; }
    VARTYPE requestedDataType() const { return _requestedDataType; }
    const QString& ref() const { return _ref; }
    TOPCItemProxy* proxy() const { return _proxy; }
    bool writeable();
    DWORD accessRights();
    VARTYPE canonicalDataType();
    // OPC_QUALITY_OUT_OF_SERVICE while inactive, else the proxy's quality.
    WORD quality();

  private:
    TDA2* _server;
    VARTYPE _requestedDataType;
    QString _ref;
    bool _active;
    OPCHANDLE _serverHandle;
    OPCHANDLE _clientHandle;
    TOPCItemProxy* _proxy;
};

// Snapshot of one item for the attribute enumerator.
class TOPCItemAttributes {
  public:
    explicit TOPCItemAttributes(TOPCItem& item);

    BOOL _active;
    OPCEUTYPE _euType;
    VARIANT _euInfo;  // VT_I4 0: no engineering units
    QString _accessPath;
    QString _itemID;
    VARTYPE _requestedDataType;
    VARTYPE _canonicalDataType;
    OPCHANDLE _clientHandle;
    OPCHANDLE _serverHandle;
    DWORD _accessRights;
};

// Server handles of live items: unique in the process and above 0xFFFFF.
inline constexpr OPCHANDLE kFirstItemServerHandle = 0x100000;
