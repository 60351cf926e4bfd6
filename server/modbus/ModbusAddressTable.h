#pragma once

// The Modbus register table as a web page, built from the configuration alone: the gateway's panel
// exports it for the running server and vek-cfg writes it for any configuration file.

#include "server/modbus/ModbusRequest.h"

#include <QString>
#include <QStringList>

class TOpcCfgFile;

// The page as lines: the notes, then per project (below geometry.MaxDevices) a heading and the
// table of its first IO server's visible variables with their 1-based register addresses.
QStringList ModbusAddressTable(const TOpcCfgFile& cfg, const TModbusGeometry& geometry);

// Type column of the table: "FLOAT32" for float variables (3), "BOOL32" for switches (1), "INT32"
// otherwise.
const char* ModbusTypeText(int dataType);

// Writes the page as UTF-8 with a byte-order mark and CR LF line ends, replacing an existing file.
// False, with the reason in `why` when given, when the file cannot be written.
bool SaveModbusAddressTable(const QStringList& lines, const QString& fileName, QString* why = nullptr);
