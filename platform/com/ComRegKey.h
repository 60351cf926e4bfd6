#pragma once

// Writes of the COM registration under the classes root of the registry stand-in.

#include "platform/com/ComBase.h"

#include <QString>

#include <vector>

// Opens HKEY_CLASSES_ROOT\key, creating it when missing, and sets one text value (an empty
// valueName is the key's default value). REGDB_E_WRITEREGDB when the store cannot be written.
HRESULT CreateRegKey(const QString& key, const QString& valueName, const QString& value);

// Creates HKEY_CLASSES_ROOT\key (and its parents) without a value; REGDB_E_WRITEREGDB on failure.
HRESULT CreateRegKey(const QString& key);

struct TRegEntry {
    QString key;
    QString valueName;  // empty: the default value
    QString value;
};

// Writes the entries in order; stops at the first that fails and returns its result.
HRESULT CreateRegKeys(const std::vector<TRegEntry>& entries);
