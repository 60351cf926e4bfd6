#pragma once

// GUIDs as text in the registry form "{F9D00FE2-8C11-4F4B-B340-9B924F828D3F}".

#include "platform/com/ComBase.h"

#include <QString>

#include <optional>

// Writes guid in braces with upper-case digits and a terminating zero into lpsz; the number of
// characters written including the zero (39), or 0 when cchMax is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR lpsz, int cchMax);

// The registry form of guid.
QString GuidToString(REFGUID guid);

// The GUID of a text in the registry form (hex digits in either case); nothing for any other text.
std::optional<GUID> GuidFromString(const QString& text);
