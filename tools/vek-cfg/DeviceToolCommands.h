#pragma once

// The configuration manager's device tools without a display: the import of variables from a
// developer project, the remote management of a Net device and the traffic estimates.

#include <QString>
#include <QStringList>

namespace vekcfg {

// Whether command is one of these.
bool IsDeviceToolCommand(const QString& command);

// Runs the command: 0 when done, 1 when a file could not be read or written, the configuration is
// locked or the device could not be reached, 2 for a usage error or a refused value.
int RunDeviceToolCommand(const QString& command, const QStringList& args);

}  // namespace vekcfg
