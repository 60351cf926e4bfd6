#pragma once

// The Modbus register map over the run-time variables: two holding registers per variable (low
// word first), a 32-bit float for float variables and a truncated 32-bit integer otherwise.

#include "server/modbus/ModbusRequest.h"
#include "server/modbus/ModbusSettings.h"

#include <QStringList>

class TVekMain;

// The map's geometry of a prepared server.
TModbusGeometry ModbusGeometryOf(const TVekMain& server);

// Runs a request against the server's projects, the caller holding the core lock; sets
// request.Exception. A read of a variable the device reports invalid answers as `invalidValue`
// says. Writes are refused (exception 6) once the server is stopping.
void ExecuteModbusRequest(TVekMain& server, TModbusRequest& request,
                          TModbusInvalidValue invalidValue = TModbusInvalidValue::Nan);

// The exported register table of the server's configuration: an HTML page as lines.
QStringList ModbusAddressTable(const TVekMain& server);
