#pragma once

// Shortcuts for tests of the server's run-time core.

#include "server/core/UnitOpcServerMain_Prj.h"

#include <mutex>

namespace coretest {

// Puts the IO server and its project in the state of a completed connection: values are exchanged.
inline void MarkCommunicating(TVekIOServer& io) {
    io.Project().NetState = nsRunning;
    io.IOState = isExchange;
    io.IOError = neNone;
}

// The server context of projects built without a main object: a lock and settings of their own, no
// random part in back-offs.
struct TOwnServerContext {
    TOwnServerContext() {
        Context.CoreLock = &Lock;
        Context.Settings = &Settings;
        Context.RetryJitterMs = [] { return 0; };
    }
    TOwnServerContext(const TOwnServerContext&) = delete;
    TOwnServerContext& operator=(const TOwnServerContext&) = delete;

    std::recursive_mutex Lock;
    TServerSettings Settings;
    TServerContext Context;
};

}  // namespace coretest
