#pragma once

// The rules of the device editors, without widgets: acceptable display names and device serial
// numbers, the serial editor's baud rates and optimisation levels, and each editor's checks on OK
// in their order. The editor windows and vek-cfg's device commands both ask these; a window then
// only shows the refusal and gives its field the focus.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

class TOpcCfgPrj;

// The error text for a display name, empty when the name is acceptable. Leading and trailing
// blanks and control characters are ignored.
QString CheckDeviceName(const QString& text);

// The correct 11-digit serial number for the first ten digits of text (the last digit is the
// check digit); empty when text is not 11 decimal digits. A serial number is valid when it equals
// its CorrectSerial.
QString CorrectSerial(const QString& text);

// Whether another project of prj's configuration has exactly this display name.
bool IsDisplayNameTaken(const TOpcCfgPrj& prj, const QString& name);

// The items of the serial editor's baud rate group, in their order.
inline constexpr std::array<std::int32_t, 5> kComBaudRates = {9600, 19200, 38400, 57600, 115200};
// The item the serial editor selects for a project's baud rate: its own when listed, else 19200.
std::int32_t EditorBaudRate(std::int32_t baud);
// The optimisation levels of the serial and LAN editors' list ("0:不优化" to "2:忽略不变的写操作").
inline constexpr std::int32_t kMaxOptLevel = 2;

// The value of a field that takes up to five decimal digits: 0 when empty, -1 when the text holds
// anything else or more digits.
int DigitsFieldValue(const QString& text);

// The highest UDP port of a login server.
inline constexpr int kMaxServerPort = 65535;
// The Net editor's refusal of a server port field (digits; empty or 0 is the default port), empty
// when the port is acceptable.
QString CheckServerPort(const QString& text);

// The field of an editor a refusal is about (the one that gets the focus).
enum class TDeviceField { Serial, DispName, ComNumber, SlaveID, Address };

struct TDeviceRefusal {
    QString Message;
    TDeviceField Field;
};

// The checks of the Net editor's OK, in order, for the serial number and display name typed while
// editing prj (a new project need not be in the configuration yet); the first refusal, or none.
std::optional<TDeviceRefusal> CheckNetEditor(const TOpcCfgPrj& prj, const QString& serial,
                                             const QString& dispName);
// The serial editor's: port number, slave address (texts of their digit fields), display name, then
// the other projects in list order for the same display name or port number.
std::optional<TDeviceRefusal> CheckComEditor(const TOpcCfgPrj& prj, const QString& comNumber,
                                             const QString& slaveID, const QString& dispName);
// The LAN editor's: display name, device address, then the other projects' display names.
std::optional<TDeviceRefusal> CheckLanEditor(const TOpcCfgPrj& prj, const QString& address,
                                             const QString& dispName);
