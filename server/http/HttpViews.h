#pragma once

// What the status listener shows, copied from the run-time core under its lock and rendered
// outside it: the health answer, the status (the JSON of "vek-cfg status --json") and one device's
// visible variables.
//
// The lock is waited for in slices; each snapshot gives nothing once `stopping` is set, so a
// listener thread never holds up a program that stops while it holds the lock.

#include "link/dmNetClient.h"
#include "server/core/ServerStatus.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

class TVekMain;

struct THealth {
    bool Ok = false;
    QString Reason;  // why not
};
// Healthy: the configuration (when there is a file) was read and the core stepped in the last
// kHealthStepMs on the main object's clock.
inline constexpr std::int64_t kHealthStepMs = 5000;
std::optional<THealth> SnapshotHealth(TVekMain& main, const std::atomic<bool>& stopping);

std::optional<TServerStatus> SnapshotStatus(TVekMain& main, const std::atomic<bool>& stopping);

struct TVariableView {
    QString Name;
    QString Key;
    int DataType = 0;             // 1 switch, 2 integer, 3 float, 4 text
    std::optional<double> Value;  // none before the device delivered one
    bool Good = false;
    bool ReadOnly = false;
    std::optional<QDateTime> ReadAt;  // UTC; none before the device delivered a value
};
struct TDeviceValues {
    int Id = 0;
    QString Key;
    QString DispName;
    QString Name;
    std::vector<TVariableView> Variables;
};
// The device by its key (see FaceKeys); else, for a decimal number, by its id (1-based position);
// else by its device name when no other device has it. Nothing when there is none (or the listener
// stops).
enum class TDeviceLookup { Found, NotFound, Stopping };
TDeviceLookup SnapshotDeviceValues(TVekMain& main, const QString& device, const std::atomic<bool>& stopping,
                                   TDeviceValues& out);
// {"id", "key", "dispName", "name", "variables": [{"name", "key", "type":
// "switch"|"integer"|"float"|"text", "value", "quality": "good"|"bad", "timestamp": ISO 8601 UTC,
// "readOnly"}]}; a switch's value is true or false, the others numbers; "value" and "timestamp" are
// null before the device delivered a value.
QJsonObject DeviceValuesToJson(const TDeviceValues& values);
