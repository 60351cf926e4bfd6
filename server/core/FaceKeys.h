#pragma once

// The names by which every face (HTTP paths, MQTT topic levels, the page's links, metric labels)
// reaches devices and variables. They depend on the configuration alone, so they do not change
// while it does not.
//
// A device's key is its display name (its device name when it has none) where that is not empty
// and no other device of the server has it; otherwise the name, "~" and the device's 1-based
// position in the server's list ("PumpHouse~6", "~3" for a device without a name). A variable's
// key is its name; a second and later variable of the same name on one device, and one without a
// name, get "~" and their 1-based position in the device's variable list ("Temp~7").

#include <QString>
#include <QStringList>

#include <vector>

std::vector<QString> DeviceKeys(const std::vector<QString>& names);
// `duplicated` (when given) receives each name that more than one variable has, once.
std::vector<QString> VariableKeys(const std::vector<QString>& names, QStringList* duplicated = nullptr);
