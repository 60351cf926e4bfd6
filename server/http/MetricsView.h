#pragma once

// The Prometheus metrics of the status listener: copied from the run-time core under its lock
// (waited for in slices, given up once `stopping` is set) and rendered outside it.

#include "link/dmNetClient.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

class TVekMain;

struct TProjectMetrics {
    int Id = 0;       // the "id" label: the project's place in the configuration, from 1
    QString Project;  // the "project" label: the device's key
    int State = 0;
    int Error = 0;
    bool Connected = false;
    // Packets and bytes of the project; retries, bad packets and round trips of all levels.
    TNetStats Traffic;
    std::uint64_t WritesAcknowledged = 0;
    std::uint64_t WritesRefused = 0;
    std::uint64_t WritesDropped = 0;
    std::size_t WritesQueued = 0;
    TRoundTrips WriteAckTimes;  // of all IO servers
    // Since the newest read of any IO server that brought values; none before the first.
    std::optional<std::int64_t> LastReadAgeMs;
    std::size_t Variables = 0;
};
struct TMetricsSnapshot {
    std::vector<TProjectMetrics> Projects;
};
std::optional<TMetricsSnapshot> SnapshotMetrics(TVekMain& main, const std::atomic<bool>& stopping);
// The Prometheus text of the build, the projects, the Modbus gateway, the MQTT publisher (when
// enabled), the OPC objects and the process.
QByteArray RenderMetrics(const TMetricsSnapshot& snapshot);
