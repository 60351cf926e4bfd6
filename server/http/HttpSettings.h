#pragma once

// Where the status listener listens and who may ask it: the local machine's key
// "Software\VEKOPC\Http" (values "Listen", "ADDR:PORT", and "TokenFile"), "Listen" overridden by
// the environment variable VEKOPC_HTTP. Off when neither names an address. Any address other
// than loopback needs a token: the first line of the token file, which must be the owner's alone.

#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <optional>

struct THttpSettings {
    QHostAddress Address;
    std::uint16_t Port = 0;
    QString TokenFile;  // empty: none configured
    QString Token;      // read from TokenFile; empty: requests need none
};

// "127.0.0.1:8502", "[::1]:8502", "0.0.0.0:8502"; nothing when the text is not of that form or the
// port is outside 1..65535 (0 asks for a free port, which tests use).
std::optional<std::pair<QHostAddress, std::uint16_t>> ParseListenText(const QString& text);

// The token of a token file: its first line, trimmed. Nothing, with the reason in `why`, when the
// file cannot be read, is not a regular file, may be read or written by others than its owner, or
// holds no token.
std::optional<QString> ReadTokenFile(const QString& path, QString* why);

struct THttpSettingsResult {
    bool Enabled = false;
    std::optional<THttpSettings> Settings;  // set when enabled and valid
    QString Error;                          // why an enabled listener cannot start
};

// The values as the store keeps them (empty when missing).
struct THttpStoredSettings {
    QString Listen;
    QString TokenFile;
};

inline const QString kHttpKey = QStringLiteral("Software\\VEKOPC\\Http");
inline constexpr const char* kHttpListenEnv = "VEKOPC_HTTP";

THttpStoredSettings ReadStoredHttpSettings();
// Writes both values; false, with the reason in `why`, when the store cannot be written.
bool WriteStoredHttpSettings(const THttpStoredSettings& stored, QString* why);

// What a listen text and a token file make: off for an empty text; else the settings with the token
// read, or the error when the text is not ADDR:PORT, the token file cannot be used or an address
// other than loopback has none.
THttpSettingsResult CheckHttpSettings(const QString& listen, const QString& tokenFile);

// The settings from the store and the environment, with the token read and checked.
THttpSettingsResult ReadHttpSettings();
