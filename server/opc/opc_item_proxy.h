#pragma once

#include "server/opc/opc_da.h"

#include <QString>

// The update cycle's read of one variable as a plain function over two pointers, so a group can
// keep its active items in one array and read them without visiting items or proxies: Read(context,
// source, ...) does what the proxy's readForCallback does.
struct TProxyReader {
    using TRead = void (*)(void* context, void* source, VARTYPE requested, VARIANT& value, WORD& quality);
    TRead Read = nullptr;
    void* Context = nullptr;
    void* Source = nullptr;

    void operator()(VARTYPE requested, VARIANT& value, WORD& quality) const {
        Read(Context, Source, requested, value, quality);
    }
};

// One variable of a server object's address space, shared by every item that names it. The
// address-space binding derives from it and supplies the value, quality and write path; the base
// is a variable without value, of bad quality and read-only.
class TOPCItemProxy {
  public:
    explicit TOPCItemProxy(const QString& ref);
    virtual ~TOPCItemProxy();
    TOPCItemProxy(const TOPCItemProxy&) = delete;
    TOPCItemProxy& operator=(const TOPCItemProxy&) = delete;

    virtual WORD quality();
    virtual DATE lastUpdate();
    // A new variant the caller clears.
    virtual VARIANT value();
    virtual VARTYPE datatype();
    virtual bool writeable();
    // Writes value to the variable: S_OK, or why it was refused (OPC_E_BADTYPE: it does not
    // convert; OPC_E_RANGE: the variable cannot hold it). The base takes nothing.
    virtual HRESULT write(const VARIANT& value);
    // The update cycle's read: value (empty on entry) in the requested type (the canonical one for
    // VT_EMPTY, or the value as it is when it does not convert), then the quality. The base goes
    // through value(), datatype() and quality(); a binding may read its variable directly.
    virtual void readForCallback(VARTYPE requested, VARIANT& value, WORD& quality);
    // The update cycle's reader, valid while the proxy lives. The base calls readForCallback; a
    // binding may read its variable without the proxy.
    virtual TProxyReader reader();

    DWORD accessRights();

    // Fully qualified item ID (how FindProxy finds it) and the name within its branch.
    QString _ref;
    QString ShortName;
};
