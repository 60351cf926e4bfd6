#pragma once

// Shortcuts for tests of the server's run-time core.

#include "server/core/UnitOpcServerMain_Prj.h"

namespace coretest {

// Puts the IO server and its project in the state of a completed connection: values are exchanged.
inline void MarkCommunicating(TVekIOServer& io) {
    io.Project().NetState = nsRunning;
    io.IOState = isExchange;
    io.IOError = neNone;
}

}  // namespace coretest
