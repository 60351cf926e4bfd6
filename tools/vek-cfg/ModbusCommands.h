#pragma once

// "vek-cfg modbus": shows and changes the settings of the server's Modbus TCP gateway (the local
// machine's key Software\VEKOPC\Modbus). The running server takes them at its next start.

#include <QString>
#include <QStringList>

namespace vekcfg {

// Whether command is "modbus".
bool IsModbusCommand(const QString& command);

// Runs "modbus show" or "modbus set" on the arguments after "modbus": 0 when done, 1 when the store
// cannot be written, 2 for a usage error or a value out of its range (nothing is saved then).
int RunModbusCommand(const QStringList& args);

}  // namespace vekcfg
