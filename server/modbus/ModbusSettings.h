#pragma once

// The Modbus gateway's settings: the local machine's key "Software\VEKOPC\Modbus" (value
// "InvalidValue"). The running server reads them once, at its start; vek-cfg keeps them.

#include <QString>

#include <optional>

// What a read answers for a variable that its device delivered once and now reports invalid. A
// variable the device has not delivered since the start, or whose device does not communicate, is
// answered with exception 6 whatever this says.
enum class TModbusInvalidValue {
    Nan,        // a float variable reads as a quiet NaN; an integer or a switch as its last value
    Last,       // the last value, as if it were valid
    Exception,  // exception 6 for a request that touches one
};

struct TModbusSettings {
    TModbusInvalidValue InvalidValue = TModbusInvalidValue::Nan;

    bool operator==(const TModbusSettings&) const = default;
};

inline const QString kModbusKey = QStringLiteral("Software\\VEKOPC\\Modbus");

// "nan", "last" or "exception", in any letter case and with blanks around it; nothing otherwise.
std::optional<TModbusInvalidValue> ParseModbusInvalidValue(const QString& text);
// "nan", "last" or "exception".
QString ModbusInvalidValueText(TModbusInvalidValue value);

struct TModbusSettingsResult {
    TModbusSettings Settings;  // the default for a value that is missing or cannot be used
    QString Problem;           // why a stored value is not used; empty when every one is
};

// The settings in the store.
TModbusSettingsResult ReadModbusSettings();
// Writes every value; false, with the reason in `why`, when the store cannot be written.
bool WriteModbusSettings(const TModbusSettings& settings, QString* why);
