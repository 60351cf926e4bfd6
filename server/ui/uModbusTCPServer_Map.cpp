/*
 * Translates Modbus register requests into reads and writes of run-time variables. A global
 * variable index g selects project g / VarsPerDevice and slot g % VarsPerDevice in that project's
 * first IO server, so with 100 variables per device g = 250 is slot 50 of project 2. Each variable
 * takes two 16-bit words, low word first, converted by VarValueToRaw and VarValueFromRaw.
 */
#include "server/ui/uModbusTCPServer_Map.h"

#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/ui/ModbusAddressTable.h"

namespace {

// The first IO server of project d, or null when d is no project or has none.
TVekIOServer* FirstIOServer(const TVekMain& server, int d) {
    if (d < 0 || d >= static_cast<int>(server.Projects.size())) {
        return nullptr;
    }
    const auto& prj = static_cast<const TVekPrjGroup&>(*server.Projects[static_cast<std::size_t>(d)]);
    // Only the first IO server of a project is reachable through the map.
    return prj.IOServers.empty() ? nullptr : &prj.IO(0);
}

}  // namespace

TModbusGeometry ModbusGeometryOf(const TVekMain& server) {
    return TModbusGeometry{server.Settings().VarsPerDevice, server.Settings().MaxDevices,
                           static_cast<int>(server.Projects.size())};
}

void ExecuteModbusRequest(TVekMain& server, TModbusRequest& request) {
    const int perDevice = server.Settings().VarsPerDevice;
    // Cleared up front. A failing variable sets it but the loop goes on, so the other variables
    // are still read or written, and the last failure's code is the one answered.
    request.Exception = 0;
    for (int i = 0; i < request.Count; ++i) {
        const int g = request.FirstVar + i;
        TVekIOServer* io = FirstIOServer(server, g / perDevice);
        const auto v = static_cast<std::size_t>(g % perDevice);
        std::uint16_t* words = request.Registers + 2 * i;
        if (io == nullptr || (!request.IsRead && v >= io->VarItems.size())) {
            request.Exception = kModbusIllegalAddress;
            continue;
        }
        // Reads past the variable list give zeros rather than an exception.
        if (request.IsRead && v >= io->VarItems.size()) {
            words[0] = 0;
            words[1] = 0;
            continue;
        }
        if (!io->IsCommunicating()) {
            // Neither stale values nor writes that could not leave: the device is not answering.
            request.Exception = kModbusDeviceBusy;
            continue;
        }
        TVekVarItem& var = *io->VarItems[v];
        if (request.IsRead) {
            const std::uint32_t raw = VarValueToRaw(var, io->GetValue(var));
            words[0] = static_cast<std::uint16_t>(raw);
            words[1] = static_cast<std::uint16_t>(raw >> 16);
        } else {
            io->WriteVar(var, VarValueFromRaw(var, static_cast<std::uint32_t>(words[0]) |
                                                       (static_cast<std::uint32_t>(words[1]) << 16)));
        }
    }
}

QStringList ModbusAddressTable(const TVekMain& server) {
    return ModbusAddressTable(server, ModbusGeometryOf(server));
}
