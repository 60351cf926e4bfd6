#pragma once

// Estimates of the monthly data volume that polling a Net device causes: the detailed one from
// the device's variable list, grouped into read requests as the protocol groups them, and the
// quick one from a variable count.

#include "common/OpcCfgFile.h"

#include <QString>

#include <cstdint>
#include <optional>

// Bits a variable of this network type takes in a read reply; 0 for no or an unknown type.
int NetTypeBits(std::int32_t netType);

// Bytes of H working hours of polling the IO server every refreshMs: its read requests and
// replies per cycle times the cycles, plus 3 MiB. 0 when a visible variable has no network type
// (a list from before network types were recorded) or refreshMs is not above 0.
std::int64_t EstimateCycleBytes(const TOpcIOServerCfg& io, std::int64_t hours, std::int64_t refreshMs);

// The parameters of the detailed estimate.
struct TEstimateParameters {
    int Hours = 8;      // working hours a day
    int Days = 30;      // working days a month
    int RefreshMs = 0;  // refresh interval
};

// The parameter dialog's three fields (hours, days, refresh in 0.1 s) as parameters; none when a
// field is not a number or out of range (1-24 hours, 1-31 days, 1-60000 tenths).
std::optional<TEstimateParameters> ParseEstimateParameters(const QString& hours, const QString& days,
                                                           const QString& refreshTenths);

// Why the detailed estimate cannot run on the project (no IO server, no variables, variables
// without network types); empty when it can.
QString DetailedEstimateRefusal(const TOpcNetClientCfg& prj);

// The detailed estimate of the project's first IO server: true with the information text, or
// false with the error text when nothing can be estimated.
bool DetailedEstimateText(const TOpcNetClientCfg& prj, const TEstimateParameters& params, QString& text);

// The quick estimate: bytes per cycle of `count` variables.
std::int64_t QuickCycleBytes(std::int64_t count);
// The quick estimate's information text for `count` variables at refreshTenths (above 0).
QString QuickEstimateText(std::int64_t count, int refreshTenths);

// The refresh frame's value: the field's integer, 600 when it is not a number of digits.
int RefreshFieldValue(const QString& text);
