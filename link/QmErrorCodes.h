#pragma once

// Refusal codes carried by NetNakEx (servers) and DevNakEx (devices): 0 to 20, and 21 for any
// other code.

#include "link/LinkStates.h"

#include <QString>

#include <cstdint>

constexpr int kRefusalCodeCount = 22;
constexpr int kRefusalUnknown = 21;

// Name and user text of a refusal code; codes outside 0 to 20 give those of entry 21.
QString RefusalName(int code);
QString RefusalText(int code);
// The project error index a NetNakEx code leads to.
TNetErrorIndex RefusalToNetError(int code);
