#pragma once

// "vek-cfg http": shows and changes where the server's HTTP status listener listens and its token
// file (the local machine's key Software\VEKOPC\Http). The running server takes them at its next
// start.

#include <QString>
#include <QStringList>

namespace vekcfg {

// Whether command is "http".
bool IsHttpCommand(const QString& command);

// Runs "http show" or "http set" on the arguments after "http": 0 when done, 1 when the token file
// cannot be used, an address other than loopback has none or the store cannot be written (nothing
// is saved then), 2 for a usage error or a listen address that is not ADDR:PORT.
int RunHttpCommand(const QStringList& args);

}  // namespace vekcfg
