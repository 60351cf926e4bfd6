#pragma once

// The rules the device editors share: acceptable display names and device serial numbers.

#include <QString>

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
