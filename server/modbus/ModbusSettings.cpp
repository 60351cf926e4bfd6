/*
 * Converts the gateway's InvalidValue setting between its enum and its text, and reads and writes
 * it in the local machine's settings store. kInvalidValueTexts is the one table both conversions
 * use, so every enum value needs an entry there. ReadModbusSettings falls back to the default and
 * explains why in Problem when the stored text is not recognized; WriteModbusSettings stores the
 * text form.
 */
#include "server/modbus/ModbusSettings.h"

#include "platform/Registry.h"

#include <array>
#include <utility>

namespace {

const QString kInvalidValueName = QStringLiteral("InvalidValue");

const std::array<std::pair<TModbusInvalidValue, QLatin1String>, 3> kInvalidValueTexts = {{
    {TModbusInvalidValue::Nan, QLatin1String("nan")},
    {TModbusInvalidValue::Last, QLatin1String("last")},
    {TModbusInvalidValue::Exception, QLatin1String("exception")},
}};

}  // namespace

std::optional<TModbusInvalidValue> ParseModbusInvalidValue(const QString& text) {
    const QString word = text.trimmed();
    for (const auto& [value, name] : kInvalidValueTexts) {
        if (word.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

QString ModbusInvalidValueText(TModbusInvalidValue value) {
    for (const auto& [known, name] : kInvalidValueTexts) {
        if (known == value) {
            return name;
        }
    }
    // Empty for a value that has no entry in the table.
    return QString();
}

TModbusSettingsResult ReadModbusSettings() {
    TModbusSettingsResult result;
    platform::Registry reg(platform::RegRoot::LocalMachine);
    // A missing key or value is not a problem: the default is used and Problem stays empty.
    if (!reg.OpenKeyReadOnly(kModbusKey) || !reg.ValueExists(kInvalidValueName)) {
        return result;
    }
    // A value that cannot be read as a string parses as empty text, so it is reported like an
    // unknown word.
    const QString stored = reg.ReadString(kInvalidValueName).value_or(QString());
    if (const std::optional<TModbusInvalidValue> value = ParseModbusInvalidValue(stored)) {
        result.Settings.InvalidValue = *value;
    } else {
        result.Problem =
            QStringLiteral("the stored InvalidValue \"%1\" is not nan, last or exception; nan is used")
                .arg(stored);
    }
    return result;
}

bool WriteModbusSettings(const TModbusSettings& settings, QString* why) {
    platform::Registry reg(platform::RegRoot::LocalMachine);
    const bool ok = reg.OpenKey(kModbusKey, true) &&
                    reg.WriteString(kInvalidValueName, ModbusInvalidValueText(settings.InvalidValue));
    if (!ok && why != nullptr) {
        *why = QStringLiteral("the settings store %1 cannot be written")
                   .arg(platform::Registry::StorePath(platform::RegRoot::LocalMachine));
    }
    return ok;
}
