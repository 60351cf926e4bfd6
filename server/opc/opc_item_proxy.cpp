/*
 * Gives a proxy with no binding behind it: a null value, bad quality, a zero time stamp and no
 * write path. readForCallback turns the value into the requested type, or the canonical type when
 * VT_EMPTY is asked, and keeps the value as it is when conversion fails. reader() wraps that call
 * in a plain function pointer, with the proxy as its source.
 */
#include "server/opc/opc_item_proxy.h"

#include "server/opc/opc_utils.h"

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

HRESULT TOPCItemProxy::write(const VARIANT& /*value*/) {
    return OPC_E_BADTYPE;
}

void TOPCItemProxy::readForCallback(VARTYPE requested, VARIANT& value, WORD& quality) {
    value = this->value();
    // The base has no conversion to do: its canonical type is VT_NULL, which matches the null
    // value it returns.
    const VARTYPE target = requested != VT_EMPTY ? requested : datatype();
    if (target != VT_EMPTY && value.vt != target) {
        VARIANT converted;
        if (SUCCEEDED(ConvertVariant(value, target, &converted))) {
            VariantClear(&value);
            value = converted;
        }
    }
    quality = this->quality();  // after the value: reading it sets the quality
}

TProxyReader TOPCItemProxy::reader() {
    const TProxyReader::TRead read = [](void*, void* proxy, VARTYPE requested, VARIANT& value,
                                        WORD& quality) {
        static_cast<TOPCItemProxy*>(proxy)->readForCallback(requested, value, quality);
    };
    return TProxyReader{read, nullptr, this};
}

DWORD TOPCItemProxy::accessRights() {
    // Derived from writeable(), so a binding that overrides writeable() also changes what is
    // reported here.
    return writeable() ? (OPC_READABLE | OPC_WRITEABLE) : OPC_READABLE;
}
