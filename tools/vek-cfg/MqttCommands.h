#pragma once

// "vek-cfg mqtt": shows and changes the settings of the server's MQTT publisher (the local
// machine's key Software\VEKOPC\Mqtt). The running server takes them at its next start.

#include <QString>
#include <QStringList>

namespace vekcfg {

// Whether command is "mqtt".
bool IsMqttCommand(const QString& command);

// Runs "mqtt show" or "mqtt set" on the arguments after "mqtt": 0 when done, 1 when the settings do
// not fit together, a file cannot be read or the store cannot be written (nothing is saved then), 2
// for a usage error.
int RunMqttCommand(const QStringList& args);

}  // namespace vekcfg
