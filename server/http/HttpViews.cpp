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

TVekPrjGroup& ProjectAt(TVekMain& main, std::size_t index) {
    return static_cast<TVekPrjGroup&>(*main.Projects[index]);
}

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
    if (v.DataType == 1) {
        return v.Value != 0.0;
    }
    if (std::isfinite(v.Value)) {
        return std::strtod(ValueText(static_cast<std::int16_t>(v.DataType), v.Value).c_str(), nullptr);
    }
    return v.Value;
}

}  // namespace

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

std::optional<TServerStatus> SnapshotStatus(TVekMain& main, const std::atomic<bool>& stopping) {
    const auto core = LockCoreUnlessStopping(main.CoreLock(), stopping);
    if (!core.owns_lock()) {
        return std::nullopt;
    }
    return BuildServerStatus(main, false);
}

TDeviceLookup SnapshotDeviceValues(TVekMain& main, const QString& device, const std::atomic<bool>& stopping,
                                   TDeviceValues& out) {
    const auto core = LockCoreUnlessStopping(main.CoreLock(), stopping);
    if (!core.owns_lock()) {
        return TDeviceLookup::Stopping;
    }
    const TVekPrjGroup* found = nullptr;
    std::size_t index = 0;
    for (const bool byDisplayName : {true, false}) {
        for (std::size_t i = 0; i < main.Projects.size() && found == nullptr; ++i) {
            const TVekPrjGroup& prj = ProjectAt(main, i);
            if ((byDisplayName ? prj.DispName : prj.Name) == device) {
                found = &prj;
                index = i;
            }
        }
    }
    if (found == nullptr) {
        return TDeviceLookup::NotFound;
    }
    out.Id = static_cast<int>(index) + 1;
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
        view.DataType = var->DataType;
        view.Value = io.GetValue(*var);
        view.Good = IsUsable(*var);
        view.ReadOnly = var->ReadOnly;
        if (var->ReadTime != 0) {
            view.ReadAt = wallNow.addMSecs(var->ReadTime - now);
        }
        out.Variables.push_back(std::move(view));
    }
    return TDeviceLookup::Found;
}

QJsonObject DeviceValuesToJson(const TDeviceValues& values) {
    QJsonArray variables;
    for (const TVariableView& v : values.Variables) {
        variables.append(QJsonObject{
            {"name", v.Name},
            {"type", QString::fromLatin1(TypeName(v.DataType))},
            {"value", JsonValueOf(v)},
            {"quality", v.Good ? QStringLiteral("good") : QStringLiteral("bad")},
            {"timestamp", v.ReadAt ? QJsonValue(v.ReadAt->toString(Qt::ISODateWithMs)) : QJsonValue()},
            {"readOnly", v.ReadOnly},
        });
    }
    return QJsonObject{
        {"id", values.Id}, {"dispName", values.DispName}, {"name", values.Name}, {"variables", variables}};
}
