#pragma once

// The component-category manager's registration (its ICatRegister methods), kept under the classes
// root as Windows keeps it: "Component Categories\{catid}" holds the description under the locale
// id in hexadecimal ("409"); "CLSID\{clsid}\Implemented Categories\{catid}" marks a member class.

#include "platform/com/ComBase.h"

struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    OLECHAR szDescription[128];  // zero-terminated, at most 127 characters
};

// Creates the categories or adds a description in another locale; REGDB_E_WRITEREGDB when the
// registry cannot be written (the categories before the failing one stay written).
HRESULT RegisterCategories(ULONG cCategories, const CATEGORYINFO* rgCategoryInfo);

// Records rclsid as implementing the categories; REGDB_E_WRITEREGDB on a failed write.
HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, const CATID* rgcatid);
