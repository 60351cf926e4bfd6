// IOPCBrowseServerAddressSpace of the server object: argument handling and the mapping of browse
// filters to the tree operations of the address-space binding, with the lines of the call log.

#include "server/opc/opc_enum.h"
#include "server/opc/opc_server.h"
#include "server/opc/opc_utils.h"

#include <QScopeGuard>

#include <mutex>

using TServerGuard = std::lock_guard<TCriticalSection>;

namespace {

// Maps a browse direction to its name for the call log only; any value outside the three
// directions logs as "#ERROR#", next to its number.
QString DirectionName(DWORD direction) {
    switch (direction) {
        case OPC_BROWSE_UP:
            return QStringLiteral("UP");
        case OPC_BROWSE_DOWN:
            return QStringLiteral("DOWN");
        case OPC_BROWSE_TO:
            return QStringLiteral("TO");
        default:
            return QStringLiteral("#ERROR#");
    }
}

// Log-only name of a browse filter type; unknown types log as "#ERROR#" and list nothing in
// BrowseOPCItemIDs.
QString BrowseTypeName(DWORD type) {
    switch (type) {
        case OPC_BRANCH:
            return QStringLiteral("Branch");
        case OPC_LEAF:
            return QStringLiteral("Leaf");
        case OPC_FLAT:
            return QStringLiteral("Flat");
        default:
            return QStringLiteral("#ERROR#");
    }
}

// All three characters count as separators alike, so "A/B", "A\B" and "A.B" trim the same way.
bool IsSeparator(QChar c) {
    return c == u'/' || c == u'\\' || c == u'.';
}

// The text without one leading and then one trailing "/", "\" or ".".
QString TrimOneSeparator(QString text) {
    // Only one character goes from each end: "/Area1/" becomes "Area1", but "//Area1" becomes
    // "/Area1".
    if (!text.isEmpty() && IsSeparator(text.front())) {
        text.remove(0, 1);
    }
    if (!text.isEmpty() && IsSeparator(text.back())) {
        text.chop(1);
    }
    return text;
}

}  // namespace

// The pointer is checked before the connection, so a null argument answers E_INVALIDARG even on a
// disconnected server.
HRESULT TDA2::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    if (pNameSpaceType == nullptr) {
        return E_INVALIDARG;
    }
    if (IsDisconnected()) {
        return RPC_E_DISCONNECTED;
    }
    *pNameSpaceType = OPC_NS_HIERARCHIAL;
    return S_OK;
}

HRESULT TDA2::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
    // No server lock is taken here, because the binding's ChangePos* calls must run without one.
    // The log shows the position as the client passed it, before prefix removal and trimming.
    return ComMethod([&] {
        if (IsDisconnected()) {
            return RPC_E_DISCONNECTED;
        }
        const QString position = FromOleStr(szString);
        if (OpcIsLog()) {
            OpcLogStr(QStringLiteral("ChangeBrowsePos:Dir=%1(%2);Pos=%3;CurGroup=%4")
                          .arg(QString::number(static_cast<qint32>(dwBrowseDirection)),
                               DirectionName(dwBrowseDirection), position, CurrentBranchName()));
        }
        // The prefix goes first, then one separator at each end. Both DOWN and TO receive this
        // trimmed text.
        const QString text = TrimOneSeparator(RemoveSelfNamePrefix(position));
        switch (dwBrowseDirection) {
            case OPC_BROWSE_UP:
                // UP ignores szString entirely.
                return ChangePosUp();
            case OPC_BROWSE_DOWN:
                return ChangePosDown(text);
            case OPC_BROWSE_TO:
                return ChangePosTo(text);
            default:
                // An unknown direction leaves the position where it was and still answers S_OK.
                return S_OK;
        }
    });
}

HRESULT TDA2::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                               VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                               IEnumString** ppIEnumString) {
    if (ppIEnumString == nullptr) {
        return E_INVALIDARG;
    }
    *ppIEnumString = nullptr;
    // The out-parameter was cleared before the body, so every failure, including E_OUTOFMEMORY
    // from ComMethod, leaves it null.
    return ComMethod([&] {
        // The server lock covers the Fill*List calls, as the binding requires, and the
        // CurrentBranchName call of the log line.
        TServerGuard s(*_lock);
        if (IsDisconnected()) {
            return RPC_E_DISCONNECTED;
        }
        // The filter criteria are not applied; only the access-rights filters 0 and 3 list anything.
        QStringList names;
        // For example, OPC_READABLE alone matches neither value, so the client gets an empty
        // enumerator with S_OK.
        if (dwAccessRightsFilter == 0 || dwAccessRightsFilter == (OPC_READABLE | OPC_WRITEABLE)) {
            switch (dwBrowseFilterType) {
                case OPC_BRANCH:
                    FillGroupList(names, vtDataTypeFilter);
                    break;
                case OPC_LEAF:
                    FillLeafItemList(names, vtDataTypeFilter);
                    break;
                case OPC_FLAT:
                    FillFlatItemList(names, vtDataTypeFilter);
                    break;
                default:
                    break;
            }
        }
        // The enumerator is made even for an empty list or an unknown filter type, so a successful
        // call always returns one.
        auto* enumerator = new TOPCStringsEnumerator(names);
        enumerator->AddRef();
        // If building the log line throws, the guard drops the only reference, so the enumerator
        // is freed. dismiss below hands that reference to the client.
        auto releaseEnumerator = qScopeGuard([enumerator] { enumerator->Release(); });
        if (OpcIsLog()) {
            OpcLogStr(QStringLiteral(
                          "BrowseID:BrowseType=%1;DataType=%2(%3);AccRight=%4;Count=%5;Filter=%6;CurGroup=%7")
                          .arg(BrowseTypeName(dwBrowseFilterType), QString::number(vtDataTypeFilter),
                               QString::fromStdString(VarTypeName(vtDataTypeFilter)),
                               QString::number(static_cast<qint32>(dwAccessRightsFilter)),
                               QString::number(names.size()), FromOleStr(szFilterCriteria),
                               CurrentBranchName()));
        }
        releaseEnumerator.dismiss();
        *ppIEnumString = enumerator;
        return S_OK;
    });
}

HRESULT TDA2::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    if (szItemID == nullptr) {
        return E_INVALIDARG;
    }
    *szItemID = nullptr;
    return ComMethod([&] {
        // A null szItemDataID becomes an empty name, which ExpandFullName resolves or rejects like
        // any other.
        const QString name = FromOleStr(szItemDataID);
        TServerGuard s(*_lock);
        if (IsDisconnected()) {
            return RPC_E_DISCONNECTED;
        }
        const QString full = ExpandFullName(name);
        // An empty expansion means the name matches no item at the browse position.
        if (full.isEmpty()) {
            return OPC_E_UNKNOWNITEMID;
        }
        *szItemID = TaskStrFromQString(full);
        // On a failed copy *szItemID stays null.
        return *szItemID != nullptr ? S_OK : E_OUTOFMEMORY;
    });
}

// Access paths are never listed; a null out-pointer is tolerated, and the result is E_NOTIMPL
// either way.
HRESULT TDA2::BrowseAccessPaths(LPCWSTR /*szItemID*/, IEnumString** ppIEnumString) {
    if (ppIEnumString != nullptr) {
        *ppIEnumString = nullptr;
    }
    return E_NOTIMPL;
}
