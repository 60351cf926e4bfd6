#pragma once

// The configuration manager's operations without a display, on the shared VekOpc.Dat of the
// program folder: add, edit, delete, list and refresh devices, import and export the configuration.
// They run the manager's model (TOpcCfgMgr) with the editors' checks; every change is saved and
// stops the running server, as the manager does.

#include <QString>
#include <QStringList>

namespace vekcfg {

// Whether command is one of these.
bool IsDeviceCommand(const QString& command);

// Runs the command on its arguments: 0 when done, 1 when a file could not be read or written, the
// configuration is locked by another editor or a refresh failed, 2 for a usage error or a refused
// value (nothing is saved then).
int RunDeviceCommand(const QString& command, const QStringList& args);

}  // namespace vekcfg
