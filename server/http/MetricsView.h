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
    int Id = 0;
    QString DispName;
    int State = 0;
    int Error = 0;
    bool Connected = false;
    TNetStats Traffic;  // packets of the project; retries, bad packets and round trips of all levels
    std::uint64_t WritesAcknowledged = 0;
    std::uint64_t WritesRefused = 0;
    std::uint64_t WritesDropped = 0;
    std::size_t WritesQueued = 0;
    std::size_t Variables = 0;
};
struct TMetricsSnapshot {
    std::vector<TProjectMetrics> Projects;
};
std::optional<TMetricsSnapshot> SnapshotMetrics(TVekMain& main, const std::atomic<bool>& stopping);
// The Prometheus text of the projects, the Modbus gateway, the OPC objects and the process.
QByteArray RenderMetrics(const TMetricsSnapshot& snapshot);
