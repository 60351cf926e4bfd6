#pragma once

// The commands of vek-cfg that talk to the running server of this user through its window channel:
// its status, and the saved password of a device whose password is not in the configuration.

#include <QString>

namespace vekcfg {

// Exit status when no server of this user runs.
inline constexpr int kExitNoServer = 3;

enum class TStatusFormat { Text, Json };

// Prints the status rows and network lines; with `diagnostic` the diagnostic pairs too.
int ServerStatus(TStatusFormat format, bool diagnostic);

// Reads the password without echo from the terminal, or a line of standard input, and has the
// server enter it for the project of that display name; with `remove`, has it delete the saved one.
int ServerPassword(const QString& dispName, bool remove);

}  // namespace vekcfg
