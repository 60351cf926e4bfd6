#pragma once

// ProgIDs: readable names of classes, resolved through the registration under the classes root.

#include "platform/com/ComBase.h"

// The class id registered for a ProgID: the default value of HKEY_CLASSES_ROOT\<ProgID>\CLSID.
// CO_E_CLASSSTRING when the ProgID is not registered or its class id is not a GUID in braces;
// E_INVALIDARG for a null argument.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
