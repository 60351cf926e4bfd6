#pragma once

#include "server/opc/opc_da.h"

#include <QString>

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
    // Writes value to the variable; false when it was refused (it does not convert). The base
    // takes nothing.
    virtual bool write(const VARIANT& value);

    DWORD accessRights();

    // Fully qualified item ID (how FindProxy finds it) and the name within its branch.
    QString _ref;
    QString ShortName;
};
