#pragma once

// The plant file of vek-devsim: servers, fault injection and devices, read from JSON.

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace devsim {

enum class TWriteMode { Ack, Delay, Nak, Overflow };

// "ack", "delay", "nak", "overflow"; nullopt for anything else.
std::optional<TWriteMode> WriteModeFromText(const QString& text);
QString WriteModeText(TWriteMode mode);

// Variable value types on the wire.
inline constexpr std::uint8_t kTypeBool = 1;
inline constexpr std::uint8_t kTypeInt = 2;
inline constexpr std::uint8_t kTypeFloat = 3;
// Access flag bits of a dictionary entry.
inline constexpr std::uint8_t kFlagRW = 0x01;
inline constexpr std::uint8_t kFlagReadOnly = 0x02;

// A value that moves by itself, for demos: a ramp adds `step` every period and wraps from past
// `max` to `min` (and from below `min` to `max`); a toggle flips between 0 and 1.
struct TSimChange {
    enum class Kind { Ramp, Toggle };
    Kind kind = Kind::Ramp;
    double step = 1.0;
    int periodMs = 1000;
    double min = 0.0;
    double max = 0.0;
};

struct TSimVarConfig {
    std::uint16_t id = 0;
    QString name;
    std::uint8_t type = kTypeInt;
    std::uint8_t netType = 4;
    std::uint8_t flags = kFlagRW;  // bit 0 rw, bit 1 read-only, bits 6-7 lowest priority allowed
    std::uint32_t raw = 0;         // wire image of the value: IEEE single for type 3, int32 otherwise
    bool valid = true;
    std::optional<TSimChange> change;
};

struct TSimIOClientConfig {
    std::uint32_t id = 0;
    QString name;
    std::vector<TSimVarConfig> variables;
};

struct TSimSessionParams {
    std::uint16_t window = 8;
    std::uint16_t packetSize = 1024;  // largest reply in bytes, header included
    std::uint16_t maxReadIds = 64;
    std::uint16_t maxWriteValues = 32;
};

// How a device is reached: through the login and data servers, on its own UDP port, or on a
// serial line (a pseudo-terminal).
enum class TSimLink { Net, Lan, Serial };

// "net", "lan", "serial"; nullopt for anything else.
std::optional<TSimLink> LinkFromText(const QString& text);

// Writes per IOWrite that serial and LAN clients send at most.
inline constexpr std::uint16_t kDirectWriteBatch = 32;

struct TSimDeviceConfig {
    QString serial;
    TSimLink link = TSimLink::Net;
    std::uint16_t lanPort = 0;         // "lan" devices: 0 = chosen by the system
    std::array<QString, 3> passwords;  // priority levels 0, 1, 2; empty never matches
    bool transparent = false;
    bool redirect = false;
    TSimSessionParams session;
    // Checksum override: nullopt = MD5 of the dictionary; otherwise these 16 bytes (all zero = none).
    std::optional<std::array<std::uint8_t, 16>> checksum;
    TWriteMode writeMode = TWriteMode::Ack;
    std::vector<TSimIOClientConfig> ioClients;
};

struct TSimFaultDirection {
    double loss = 0.0;
    double dup = 0.0;
    int delayMs = 0;
};

struct TSimFaultConfig {
    std::optional<std::uint64_t> seed;
    TSimFaultDirection toServer;
    TSimFaultDirection toClient;
};

struct TSimServerConfig {
    QString bind = QStringLiteral("127.0.0.1");
    std::uint16_t loginPort = 0;
    std::uint16_t dataPort = 0;
    std::uint16_t delayFloorMs = 500;
    int refreshIntervalMs = 1000;  // sent in units of 100 ms
    int passLockAfter = 5;         // wrong answers in a row before code 18; 0 = never
    int passLockMs = 600000;
};

struct TSimPlant {
    TSimServerConfig servers;
    TSimFaultConfig faults;
    std::vector<TSimDeviceConfig> devices;
};

// True for 11 digits whose last is the check digit of the first ten.
bool IsValidSerial(const QString& serial);

// Parses a plant file. On failure returns nullopt and sets `error` to a text naming the place
// ("devices[1].ioClients[0].variables[3].type: ...").
std::optional<TSimPlant> ParsePlant(const QByteArray& json, QString& error);

// Parses one direction of the plant's `faults` ({"loss", "dup", "delayMs"}, missing keys 0); `path`
// names it in the error text.
std::optional<TSimFaultDirection> ParseFaultDirection(const QJsonValue& value, const QString& path,
                                                      QString& error);

// Raw wire image <-> number for a variable type.
double RawToNumber(std::uint8_t type, std::uint32_t raw);
// False when `value` does not fit the type (bool: 0 or 1; int: a whole number in int32 range).
bool NumberToRaw(std::uint8_t type, double value, std::uint32_t& raw);

}  // namespace devsim
