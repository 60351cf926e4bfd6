#pragma once

// What the server's projects take from the main object: the link's context, the one lock of the
// run-time core, the process-wide settings and the random part of the back-off delays. The main
// object owns all of it; a test that builds projects on their own brings its own.

#include "link/LinkContext.h"
#include "server/core/CoreLock.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

// Process-wide settings, fixed during start-up.
struct TServerSettings {
    QString ProgramDir;  // folder of VekOpc.Dat and the option files
    bool RegisterOnly = false;
    bool Embedding = false;
    bool KeepRunning = false;
    int ModbusPort = 0;
    int MinCycleMs = 500;  // shortest serial/LAN poll cycle
    int VarsPerDevice = 1000;
    int MaxDevices = 32;
    QString OpcLogFile;  // non-empty while the OPC call log is switched on
};

// The run-time core's one lock (TCoreLock) is held by the main thread while it steps projects and
// handles packets, by OPC item hooks on client threads and by the Modbus gateway's thread while it
// runs a round of requests.

// The core lock for a thread that must give up when told to stop: waited for in 20 ms slices of the
// monotonic clock, returned unowned once `stopping` is set.
inline std::unique_lock<TCoreLock> LockCoreUnlessStopping(TCoreLock& lock,
                                                          const std::atomic<bool>& stopping) {
    std::unique_lock core(lock, std::defer_lock);
    while (!core.try_lock_for(std::chrono::milliseconds(20))) {
        if (stopping.load()) {
            break;
        }
    }
    return core;
}

// What became of a client write that carried a ticket.
enum class TWriteOutcome {
    Acknowledged,  // the device acknowledged it
    Refused,       // the device refused it
    Dropped,       // pushed out of the front of a full queue
};

struct TServerContext {
    TLinkContext Link;
    TCoreLock* CoreLock = nullptr;
    const TServerSettings* Settings = nullptr;
    // The random part of a back-off delay: 0 to 490 ms in steps of 10.
    std::function<int()> RetryJitterMs;
    // The server is stopping: queued writes leave without waiting out their collection window.
    // Changed by the main object under the core lock.
    bool Stopping = false;
    // Tells the scheduler that a step may be due earlier than it planned (a write queued, a
    // datagram handled). Called and changed under the core lock; empty while nothing schedules.
    std::function<void()> Wake;
    // Told, under the core lock, what became of each write queued with a ticket; empty while
    // nobody waits for write results.
    std::function<void(std::uint64_t ticket, TWriteOutcome outcome)> WriteSettled;
};
