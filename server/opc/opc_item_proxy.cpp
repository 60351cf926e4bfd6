#include "server/opc/opc_item_proxy.h"

TOPCItemProxy::TOPCItemProxy(const QString& ref) : _ref(ref), ShortName(ref) {}

TOPCItemProxy::~TOPCItemProxy() = default;

WORD TOPCItemProxy::quality() {
    return OPC_QUALITY_BAD;
}

DATE TOPCItemProxy::lastUpdate() {
    return 0.0;
}

VARIANT TOPCItemProxy::value() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_NULL;
    return v;
}

VARTYPE TOPCItemProxy::datatype() {
    return VT_NULL;
}

bool TOPCItemProxy::writeable() {
    return false;
}

bool TOPCItemProxy::write(const VARIANT& /*value*/) {
    return false;
}

DWORD TOPCItemProxy::accessRights() {
    return writeable() ? (OPC_READABLE | OPC_WRITEABLE) : OPC_READABLE;
}
