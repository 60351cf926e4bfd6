#pragma once

// The running server's status as a text table for a terminal: the status dialog's columns, then
// its network lines.

#include "server/core/ServerStatus.h"

#include <QString>

namespace vekcfg {

// Columns of a terminal a text takes: two for the wide characters of East Asian scripts, one for
// others.
int DisplayWidth(const QString& text);

// The configuration line, the grid as aligned columns (the diagnostic column only in diagnostic
// mode) and the network lines, each line ending in a line feed.
QString StatusTable(const TServerStatus& status);

}  // namespace vekcfg
