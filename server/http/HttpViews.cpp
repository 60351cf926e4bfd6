/*
 * Copies what the status listener shows out of the run-time core: the health answer, the server
 * status and the visible variables of one device. SnapshotStatus and SnapshotDeviceValues take the
 * core lock through LockCoreUnlessStopping and give up when it is not owned. SnapshotHealth reads
 * the configuration state and step time without taking that lock. DeviceValuesToJson turns a
 * TDeviceValues copy into JSON with no lock held. FindDevice turns the request's device text into
 * a project index.
 */
#include "server/http/HttpViews.h"

#include "platform/Clock.h"
#include "server/core/ServerStatusModel.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"

#include <QJsonArray>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Callers pass only indexes below Projects.size(); the static_cast does no type check, so every
// entry is used as a TVekPrjGroup.
TVekPrjGroup& ProjectAt(TVekMain& main, std::size_t index) {
    return static_cast<TVekPrjGroup&>(*main.Projects[index]);
}

// Only codes 1, 2 and 4 have their own names; 3 and any unknown code both fall to "float".
const char* TypeName(int dataType) {
    switch (dataType) {
        case 1:
            return "switch";
        case 2:
            return "integer";
        case 4:
            return "text";
        default:
            return "float";
    }
}

// A switch as true or false; a float (an IEEE single on the link) by its shortest single-precision
// form, so 1.2 reads 1.2 and not 1.2000000476837158; the rest as they are.
QJsonValue JsonValueOf(const TVariableView& v) {
    // No value yet gives JSON null, as for "timestamp".
    if (!v.Value) {
        return QJsonValue::Null;
    }
    const double value = *v.Value;
    // Any nonzero stored value of a switch reads as true.
    if (v.DataType == 1) {
        return value != 0.0;
    }
    // Only finite values take the text round trip through ValueText and strtod; NaN and infinities
    // are passed on unchanged.
    if (std::isfinite(value)) {
        return std::strtod(ValueText(static_cast<std::int16_t>(v.DataType), value).c_str(), nullptr);
    }
    return value;
}

// The project named by `device` (see SnapshotDeviceValues), or the project count.
std::size_t FindDevice(TVekMain& main, const QString& device) {
    // Three passes in priority order: an exact key, then a 1-based id, then a unique name. Example
    // with three projects whose keys are not digits: "2" and "02" give index 1; "0", "4" and "+2"
    // fail the id test and are looked up by name.
    const std::size_t count = main.Projects.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (ProjectAt(main, i).Key == device) {
            return i;
        }
    }
    bool isNumber = false;
    const qulonglong id = device.toULongLong(&isNumber);
    // The isEmpty test comes before front(). The leading-digit test turns away text that starts
    // with a sign or a space, so such text is looked up only by name.
    if (isNumber && !device.isEmpty() && device.front().isDigit() && id >= 1 && id <= count) {
        return static_cast<std::size_t>(id - 1);
    }
    // The project count marks "none". A second match of the same name also returns the count, so
    // an ambiguous name reads as NotFound.
    std::size_t found = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (ProjectAt(main, i).Name == device) {
            if (found != count) {
                return count;  // ambiguous
            }
            found = i;
        }
    }
    return found;
}

}  // namespace

// The configuration check comes before the stopping check, so a load error is reported even during
// a stop. A LastStepMs of 0 means the core has never stepped. With kHealthStepMs 5000, a gap of
// exactly 5000 ms is still healthy and 5001 ms is not.
std::optional<THealth> SnapshotHealth(TVekMain& main, const std::atomic<bool>& stopping) {
    if (!main.ConfigLoaded()) {
        return THealth{false, QStringLiteral("configuration not loaded: ") + main.ConfigError()};
    }
    if (stopping.load()) {
        return std::nullopt;
    }
    const std::int64_t last = main.LastStepMs();
    const std::int64_t now = main.Clock().NowMs();
    if (last == 0) {
        return THealth{false, QStringLiteral("the run-time core has not stepped yet")};
    }
    if (now - last > kHealthStepMs) {
        return THealth{false, QStringLiteral("the run-time core has not stepped for %1 ms").arg(now - last)};
    }
    return THealth{true, QString()};
}

// Gives nullopt only when the lock was not won. BuildServerStatus runs while the lock is held.
std::optional<TServerStatus> SnapshotStatus(TVekMain& main, const std::atomic<bool>& stopping) {
    const auto core = LockCoreUnlessStopping(main.CoreLock(), stopping);
    if (!core.owns_lock()) {
        return std::nullopt;
    }
    return BuildServerStatus(main, false);
}

// On Stopping or NotFound, out is left as it was. Id is the 1-based position. A project without IO
// servers gets only its names. Otherwise the variables of the first IO server are appended to
// out.Variables, skipping hidden ones.
TDeviceLookup SnapshotDeviceValues(TVekMain& main, const QString& device, const std::atomic<bool>& stopping,
                                   TDeviceValues& out) {
    const auto core = LockCoreUnlessStopping(main.CoreLock(), stopping);
    if (!core.owns_lock()) {
        return TDeviceLookup::Stopping;
    }
    const std::size_t index = FindDevice(main, device);
    if (index == main.Projects.size()) {
        return TDeviceLookup::NotFound;
    }
    const TVekPrjGroup* found = &ProjectAt(main, index);
    out.Id = static_cast<int>(index) + 1;
    out.Key = found->Key;
    out.DispName = found->DispName;
    out.Name = found->Name;
    if (found->IOServers.empty()) {
        return TDeviceLookup::Found;
    }
    // Read times are on the main object's clock; the wall clock dates them.
    const std::int64_t now = main.Clock().NowMs();
    const QDateTime wallNow = QDateTime::currentDateTimeUtc();
    const TVekIOServer& io = found->IO(0);
    out.Variables.reserve(io.VarItems.size());
    for (const auto& var : io.VarItems) {
        if (var->Hidden) {
            continue;
        }
        TVariableView view;
        view.Name = var->Name;
        view.Key = var->Key;
        view.DataType = var->DataType;
        // Quality is set for every variable, including one that has no value yet.
        view.Good = IsUsable(*var);
        view.ReadOnly = var->ReadOnly;
        if (var->HasValue) {
            view.Value = io.GetValue(*var);
            // Example: now 10000 and ReadTime 9200 on the core clock give a ReadAt 800 ms before
            // wallNow.
            view.ReadAt = wallNow.addMSecs(var->ReadTime - now);
        }
        out.Variables.push_back(std::move(view));
    }
    return TDeviceLookup::Found;
}

// The variables keep their snapshot order; "timestamp" is ISO 8601 with milliseconds, or null
// without a ReadAt.
QJsonObject DeviceValuesToJson(const TDeviceValues& values) {
    QJsonArray variables;
    for (const TVariableView& v : values.Variables) {
        variables.append(QJsonObject{
            {"name", v.Name},
            {"key", v.Key},
            {"type", QString::fromLatin1(TypeName(v.DataType))},
            {"value", JsonValueOf(v)},
            {"quality", v.Good ? QStringLiteral("good") : QStringLiteral("bad")},
            {"timestamp", v.ReadAt ? QJsonValue(v.ReadAt->toString(Qt::ISODateWithMs)) : QJsonValue()},
            {"readOnly", v.ReadOnly},
        });
    }
    return QJsonObject{{"id", values.Id},
                       {"key", values.Key},
                       {"dispName", values.DispName},
                       {"name", values.Name},
                       {"variables", variables}};
}
