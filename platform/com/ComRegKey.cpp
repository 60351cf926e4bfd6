/*
 * Writes registry keys and text values under the classes root, either singly or as a list written
 * in order until one write fails.
 */
#include "platform/com/ComRegKey.h"

#include "platform/Registry.h"

HRESULT CreateRegKey(const QString& key, const QString& valueName, const QString& value) {
    platform::Registry reg(platform::RegRoot::ClassesRoot);
    // && short-circuits, so the value is written only after the key opened; a failure of either
    // step gives REGDB_E_WRITEREGDB.
    return reg.OpenKey(key, true) && reg.WriteString(valueName, value) ? S_OK : REGDB_E_WRITEREGDB;
}

HRESULT CreateRegKey(const QString& key) {
    platform::Registry reg(platform::RegRoot::ClassesRoot);
    return reg.OpenKey(key, true) ? S_OK : REGDB_E_WRITEREGDB;
}

HRESULT CreateRegKeys(const std::vector<TRegEntry>& entries) {
    for (const TRegEntry& entry : entries) {
        const HRESULT hr = CreateRegKey(entry.key, entry.valueName, entry.value);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}
