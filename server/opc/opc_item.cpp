/*
 * Gives each group item a server handle that is unique in the process, and reads, writes and
 * describes the item through its shared proxy. Handles come from one mutex-guarded allocator: both
 * constructors acquire a handle and the destructor releases it, so a copy always gets a fresh
 * handle. Value reads go through readForCallback with the requested type, and the quality is taken
 * from the proxy after the value has been read.
 */
#include "server/opc/opc_item.h"

#include "server/opc/opc_item_proxy.h"
#include "server/opc/opc_utils.h"

#include <mutex>
#include <unordered_set>

namespace {

// Hands out item server handles: counting up from kFirstItemServerHandle, skipping handles of
// live items after a wrap-around.
class TItemHandles {
  public:
    // The first call yields kFirstItemServerHandle (0x100000), since _last starts one below it.
    // After 0xFFFFFFFF the count restarts at 0x100000, and any handle still in _live is skipped.
    // For example, if 0x100000 is still live the call returns 0x100001.
    OPCHANDLE Acquire() {
        std::lock_guard<std::mutex> guard(_mutex);
        do {
            _last = _last == 0xFFFFFFFFu ? kFirstItemServerHandle : _last + 1;
        } while (_live.count(_last) != 0);
        _live.insert(_last);
        return _last;
    }
    void Release(OPCHANDLE h) {
        std::lock_guard<std::mutex> guard(_mutex);
        _live.erase(h);
    }

  private:
    std::mutex _mutex;
    std::unordered_set<OPCHANDLE> _live;
    OPCHANDLE _last = kFirstItemServerHandle - 1;
};

TItemHandles& Handles() {
    static TItemHandles* handles = new TItemHandles;  // lives to process end, past static destructors
    return *handles;
}

}  // namespace

TOPCItem::TOPCItem(TDA2* server, TOPCItemProxy* proxy, const QString& ref, OPCHANDLE clientHandle,
                   VARTYPE requestedDataType, bool active)
    : _server(server),
      _requestedDataType(requestedDataType),
      _ref(ref),
      _active(active),
      _serverHandle(Handles().Acquire()),
      _clientHandle(clientHandle),
      _proxy(proxy) {}

// A new handle is acquired instead of copying source's, which keeps handles unique across the
// original and the clone.
TOPCItem::TOPCItem(const TOPCItem& source)
    : _server(source._server),
      _requestedDataType(source._requestedDataType),
      _ref(source._ref),
      _active(source._active),
      _serverHandle(Handles().Acquire()),
      _clientHandle(source._clientHandle),
      _proxy(source._proxy) {}

TOPCItem::~TOPCItem() {
    // Releasing lets Acquire hand this handle out again after a wrap-around.
    Handles().Release(_serverHandle);
    _serverHandle = 0;
    _clientHandle = 0;
}

void TOPCItem::setRequestedDataType(VARTYPE vt) {
    // VT_EMPTY means no type was requested, so the canonical type is stored instead.
    _requestedDataType = vt != VT_EMPTY ? vt : _proxy->datatype();
}

VARIANT TOPCItem::getCurrentValue() {
    VARIANT value;
    VariantInit(&value);
    // The quality that readForCallback reports is discarded here; quality() supplies it
    // separately.
    WORD quality = 0;
    _proxy->readForCallback(_requestedDataType, value, quality);
    return value;
}

void TOPCItem::readItemValueStateTime(OPCDATASOURCE /*source*/, OPCITEMSTATE& stateRec) {
    // The previous value is cleared before it is overwritten, so its data is freed.
    VariantClear(&stateRec.vDataValue);
    stateRec.vDataValue = getCurrentValue();
    stateRec.wQuality = _proxy->quality();  // after the value: reading it sets the quality
    stateRec.hClient = _clientHandle;
    stateRec.ftTimeStamp = DataTimeToOPCTime(_proxy->lastUpdate());
}

void TOPCItem::callBackRead(OPCHANDLE& handle, VARIANT& value, WORD& quality) {
    handle = _clientHandle;
    VariantClear(&value);
    _proxy->readForCallback(_requestedDataType, value, quality);
}

HRESULT TOPCItem::writeItemValue(const VARIANT& value) {
    return _proxy->write(value);
}

bool TOPCItem::writeable() {
    return _proxy->writeable();
}

DWORD TOPCItem::accessRights() {
    return _proxy->accessRights();
}

VARTYPE TOPCItem::canonicalDataType() {
    return _proxy->datatype();
}

WORD TOPCItem::quality() {
    return _active ? _proxy->quality() : OPC_QUALITY_OUT_OF_SERVICE;
}

// _active uses -1 for true and 0 for false, and _accessPath stays empty.
TOPCItemAttributes::TOPCItemAttributes(TOPCItem& item)
    : _active(item.active() ? -1 : 0),
      _euType(OPC_NOENUM),
      _euInfo(MakeVariantI4(0)),
      _itemID(item.ref()),
      _requestedDataType(item.requestedDataType()),
      _canonicalDataType(item.canonicalDataType()),
      _clientHandle(item.clientHandle()),
      _serverHandle(item.serverHandle()),
      _accessRights(item.accessRights()) {}
