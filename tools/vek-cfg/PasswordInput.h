#pragma once

// A password typed by the user: from the terminal without echo, else the first line of standard
// input (a pipe or a file).

#include <QString>

#include <optional>

namespace vekcfg {

// Prompts on standard error for the password of the device dispName when standard input is a
// terminal; nothing when the input has ended before a line.
std::optional<QString> ReadPassword(const QString& dispName);

// Prompts on standard error with prompt when standard input is a terminal; nothing when the input
// has ended before a line.
std::optional<QString> ReadSecret(const QString& prompt);

}  // namespace vekcfg
