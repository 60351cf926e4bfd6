#include "server/modbus/uModbusTCPServer_Map.h"

#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/modbus/ModbusAddressTable.h"

#include <bit>
#include <limits>

namespace {

// The first IO server of project d, or null when d is no project the map reaches or has none.
TVekIOServer* FirstIOServer(const TVekMain& server, int d) {
    if (d < 0 || d >= static_cast<int>(server.Projects.size()) || d >= server.Settings().MaxDevices) {
        return nullptr;
    }
    const auto& prj = static_cast<const TVekPrjGroup&>(*server.Projects[static_cast<std::size_t>(d)]);
    return prj.IOServers.empty() ? nullptr : &prj.IO(0);
}

}  // namespace

TModbusGeometry ModbusGeometryOf(const TVekMain& server) {
    return TModbusGeometry{server.Settings().VarsPerDevice, server.Settings().MaxDevices,
                           static_cast<int>(server.Projects.size())};
}

namespace {

// A float variable's registers when it reads as no number: a quiet NaN.
const std::uint32_t kQuietNanRaw = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());

void ReadVariables(TVekMain& server, TModbusRequest& request, TModbusInvalidValue invalidValue) {
    const int perDevice = server.Settings().VarsPerDevice;
    for (int i = 0; i < request.Count; ++i) {
        const int g = request.FirstVar + i;
        TVekIOServer* io = FirstIOServer(server, g / perDevice);
        const auto v = static_cast<std::size_t>(g % perDevice);
        std::uint16_t* words = request.Registers + 2 * i;
        if (io == nullptr) {
            request.Exception = kModbusIllegalAddress;
            continue;
        }
        if (v >= io->VarItems.size()) {
            words[0] = 0;
            words[1] = 0;
            continue;
        }
        const TVekVarItem& var = *io->VarItems[v];
        if (!io->IsCommunicating() || !var.HasValue) {
            // No stale values while the device is not answering, and no number it never delivered.
            request.Exception = kModbusDeviceBusy;
            continue;
        }
        // A value the device delivered and now reports invalid, "bad" on the other faces.
        const bool invalid = !IsUsable(var);
        if (invalid && invalidValue == TModbusInvalidValue::Exception) {
            request.Exception = kModbusDeviceBusy;
            continue;
        }
        const bool noNumber = invalid && invalidValue == TModbusInvalidValue::Nan && var.DataType == 3;
        const std::uint32_t raw = noNumber ? kQuietNanRaw : VarValueToRaw(var, io->GetValue(var));
        words[0] = static_cast<std::uint16_t>(raw);
        words[1] = static_cast<std::uint16_t>(raw >> 16);
    }
}

// The value a register pair writes to a variable: a float variable's IEEE single, a switch on for
// any pair that is not zero, the others' 32-bit integer.
double WrittenValue(const TVekVarItem& var, std::uint32_t raw) {
    if (var.DataType == 1) {
        return raw != 0 ? 1.0 : 0.0;
    }
    return VarValueFromRaw(var, raw);
}

// A write request is taken whole or not at all: a register that names no variable or a read-only
// one refuses it with exception 2, a float pair that is NaN or infinite with exception 3, a device
// that is not answering with exception 6 (no write could leave), and only a request that passes
// every check is written. Once the server is stopping every write is refused with exception 6: the
// writes taken before are flushed and what could not be sent is logged, a later one would be lost.
void WriteVariables(TVekMain& server, TModbusRequest& request) {
    if (server.IsStopping()) {
        request.Exception = kModbusDeviceBusy;
        return;
    }
    const int perDevice = server.Settings().VarsPerDevice;
    const auto target = [&](int i) -> std::pair<TVekIOServer*, TVekVarItem*> {
        const int g = request.FirstVar + i;
        TVekIOServer* io = FirstIOServer(server, g / perDevice);
        const auto v = static_cast<std::size_t>(g % perDevice);
        if (io == nullptr || v >= io->VarItems.size()) {
            return {io, nullptr};
        }
        return {io, io->VarItems[v].get()};
    };
    const auto written = [&](int i, const TVekVarItem& var) {
        const std::uint16_t* words = request.Registers + 2 * i;
        return WrittenValue(
            var, static_cast<std::uint32_t>(words[0]) | (static_cast<std::uint32_t>(words[1]) << 16));
    };
    int exception = 0;
    for (int i = 0; i < request.Count; ++i) {
        const auto [io, var] = target(i);
        if (var == nullptr || var->ReadOnly) {
            request.Exception = kModbusIllegalAddress;
            return;
        }
        if (CheckWriteValue(var->DataType, written(i, *var)) != TWriteCheck::Ok) {
            exception = kModbusIllegalValue;
        } else if (!io->IsCommunicating() && exception == 0) {
            exception = kModbusDeviceBusy;
        }
    }
    if (exception != 0) {
        request.Exception = exception;
        return;
    }
    for (int i = 0; i < request.Count; ++i) {
        const auto [io, var] = target(i);
        io->WriteVar(*var, written(i, *var));
    }
}

}  // namespace

void ExecuteModbusRequest(TVekMain& server, TModbusRequest& request, TModbusInvalidValue invalidValue) {
    request.Exception = 0;
    if (request.IsRead) {
        ReadVariables(server, request, invalidValue);
    } else {
        WriteVariables(server, request);
    }
}

QStringList ModbusAddressTable(const TVekMain& server) {
    return ModbusAddressTable(server, ModbusGeometryOf(server));
}
