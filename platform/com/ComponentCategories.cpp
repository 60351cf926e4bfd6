/*
 * Writes component-category registrations: each category's description under its locale, and each
 * class's membership as an empty key. Both functions stop at the first key that cannot be written
 * and return its result.
 */
#include "platform/com/ComponentCategories.h"

#include "platform/com/ComGuid.h"
#include "platform/com/ComRegKey.h"

#include <iterator>

namespace {

QString Description(const CATEGORYINFO& info) {
    qsizetype length = 0;
    // The length stops at the first zero or at the array's end, so a description filling all 128
    // slots with no terminator is still read within bounds.
    while (length < static_cast<qsizetype>(std::size(info.szDescription)) &&
           info.szDescription[length] != 0) {
        ++length;
    }
    return QString::fromUtf16(info.szDescription, length);
}

}  // namespace

HRESULT RegisterCategories(ULONG cCategories, const CATEGORYINFO* rgCategoryInfo) {
    // A null array is accepted when the count is zero; that writes nothing and returns S_OK.
    if (cCategories > 0 && rgCategoryInfo == nullptr) {
        return E_INVALIDARG;
    }
    for (ULONG i = 0; i < cCategories; ++i) {
        const CATEGORYINFO& info = rgCategoryInfo[i];
        // The value name is the locale in hexadecimal without a prefix, so lcid 0x409 writes under
        // "409".
        const HRESULT hr = CreateRegKey(QStringLiteral("Component Categories\\") + GuidToString(info.catid),
                                        QString::number(info.lcid, 16), Description(info));
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, const CATID* rgcatid) {
    if (cCategories > 0 && rgcatid == nullptr) {
        return E_INVALIDARG;
    }
    const QString classKey = QStringLiteral("CLSID\\") + GuidToString(rclsid);
    for (ULONG i = 0; i < cCategories; ++i) {
        const HRESULT hr =
            CreateRegKey(classKey + QStringLiteral("\\Implemented Categories\\") + GuidToString(rgcatid[i]));
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}
