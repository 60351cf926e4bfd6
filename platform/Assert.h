#pragma once

// Internal consistency checks. Ordinary input never reaches them; when one fails, the failure is
// logged with its unit, line and condition, and the caller takes its safe way out.

#include <QtGlobal>

namespace platform {

inline bool ConsistencyCheck(bool ok, const char* unit, int line, const char* condition) {
    if (!ok) {
        qCritical("Assertion failed: %s, unit %s, line %d", condition, unit, line);
    }
    return ok;
}

}  // namespace platform

// QM_CHECK(cond, "Unit", "text of the condition"): evaluates to cond.
#define QM_CHECK(cond, unit, text) \
    (::platform::ConsistencyCheck(static_cast<bool>(cond), unit, __LINE__, text))
