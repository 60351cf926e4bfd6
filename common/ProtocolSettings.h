#pragma once

// Built-in protocol values. Each can be overridden by a value under the local machine's
// "Software\VEKOPC\Protocol" key; the values are read once per process.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace ProtocolSettings {

inline const QString kKey = QStringLiteral("Software\\VEKOPC\\Protocol");

// Reads a hex value of the protocol key as bytes; the default when it is missing or is not
// exactly 2 x size hex digits.
QByteArray ReadHexBytes(const QString& valueName, const QByteArray& fallback);
// Reads a text value of the protocol key; the default when missing or empty.
QString ReadText(const QString& valueName, const QString& fallback);

// Table of the password scrambling ("PasswordTable", 64 hex digits: sixteen 16-bit values, each
// low byte first).
std::array<std::uint16_t, 16> PasswordTable();

// The built-in login servers: two families, all on UDP port 7250. Family B's main host is known
// in two forms; the second form (with the extra leading label) is also the default host.
struct BuiltInServers {
    QString hostA;     // "LoginHostA"
    QString hostABak;  // "LoginHostABak"
    QString hostB;     // "LoginHostB"
    QString hostBAlt;  // "LoginHostBAlt"
    QString hostBBak;  // "LoginHostBBak"
    QString DefaultHost() const { return hostBAlt; }
};
inline constexpr int kBuiltInServerPort = 7250;
BuiltInServers LoginServers();

// Forgets the values read so far (tests change the registry between cases).
void Reload();

}  // namespace ProtocolSettings
