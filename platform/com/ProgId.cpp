/*
 * Resolves a ProgID to its class id by reading the default value of its CLSID subkey under the
 * classes root and parsing it as a GUID. On every failure after the argument check, the output is
 * left as GUID_NULL.
 */
#include "platform/com/ProgId.h"

#include "platform/Registry.h"
#include "platform/com/ComGuid.h"

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
    if (lpszProgID == nullptr || lpclsid == nullptr) {
        return E_INVALIDARG;
    }
    *lpclsid = GUID_NULL;
    const QString progId = QString::fromUtf16(lpszProgID);
    if (progId.isEmpty() || progId.contains(QLatin1Char('\\'))) {  // a name, not a key path
        return CO_E_CLASSSTRING;
    }
    const QString text = platform::RegReadString(platform::RegRoot::ClassesRoot,
                                                 progId + QStringLiteral("\\CLSID"), QString());
    const std::optional<GUID> clsid = GuidFromString(text);
    if (!clsid) {
        return CO_E_CLASSSTRING;
    }
    *lpclsid = *clsid;
    return S_OK;
}
