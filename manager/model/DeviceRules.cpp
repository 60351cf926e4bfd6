/*
 * Checks the fields of the Net, serial and LAN device editors and returns the first refusal with
 * the field it concerns. Display names are trimmed and scanned for special characters, and digit
 * fields are parsed by DigitsFieldValue. The uniqueness checks walk the other projects of the same
 * configuration manager, skipping prj by address.
 */
#include "manager/model/DeviceRules.h"

#include "link/dmNetClient.h"
#include "manager/model/UnitOpcCfgMgr.h"

#include <algorithm>

namespace {

// Characters a display name may not hold, in the order they are looked for.
constexpr char16_t kSpecialChars[] = u"`~!@#$%^&*()-=+[]{}|;:'\",<.>/? ";

// Five digits keep the largest value at 99999, so DigitsFieldValue cannot overflow int.
constexpr int kMaxDigits = 5;    // the digit fields of the serial editor
constexpr int kMaxNumber = 255;  // port number and slave address

const QString kNameTaken = QStringLiteral("设备显示名已经被使用，不可重名！");

bool IsSpecial(QChar c) {
    for (const char16_t special : kSpecialChars) {
        // The array's terminating NUL is skipped, so it never matches.
        if (special != u'\0' && c.unicode() == special) {
            return true;
        }
    }
    return false;
}

// Without leading and trailing blanks and control characters.
QString TrimBlanks(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // Every code unit up to the space, control characters included, is trimmed from both ends; an
    // all-blank text becomes empty.
    while (first < last && text[first].unicode() <= u' ') {
        ++first;
    }
    while (last > first && text[last - 1].unicode() <= u' ') {
        --last;
    }
    return text.mid(first, last - first);
}

bool InNumberRange(const QString& field) {
    const int value = DigitsFieldValue(field);
    // An empty field gives 0 and non-digits give -1, so both fail the 1 to 255 range.
    return value >= 1 && value <= kMaxNumber;
}

}  // namespace

QString CheckDeviceName(const QString& text) {
    const QString name = TrimBlanks(text);
    if (name.isEmpty()) {
        return QStringLiteral("名称不可为空！");
    }
    for (const QChar c : name) {
        if (IsSpecial(c)) {
            // The message names the first special character found in the trimmed name.
            return QStringLiteral("名称不可含有特殊字符\"") + c + QLatin1Char('"');
        }
    }
    // Checked on the trimmed name, so " 1ab" is refused for its leading digit.
    if (name.front() >= QLatin1Char('0') && name.front() <= QLatin1Char('9')) {
        return QStringLiteral("名称不可用数字开头！");
    }
    return QString();
}

QString CorrectSerial(const QString& text) {
    return NormalizeSerial(text);
}

bool IsDisplayNameTaken(const TOpcCfgPrj& prj, const QString& name) {
    const TOpcCfgMgr& mgr = prj.Mgr();
    for (std::size_t i = 0; i < mgr.ProjectCount(); ++i) {
        const TOpcCfgPrj& other = mgr.Project(i);
        if (&other != &prj && other.DispName == name) {
            return true;
        }
    }
    return false;
}

std::int32_t EditorBaudRate(std::int32_t baud) {
    const bool listed = std::find(kComBaudRates.begin(), kComBaudRates.end(), baud) != kComBaudRates.end();
    // An unlisted rate such as 4800 selects 19200, the second item.
    return listed ? baud : kComBaudRates[1];
}

QString CheckServerPort(const QString& text) {
    const int value = DigitsFieldValue(text);
    // Empty text gives 0 and is accepted. "70000" exceeds the maximum and "123456" gives -1; both
    // are refused.
    if (value < 0 || value > kMaxServerPort) {
        return QStringLiteral("端口号必须是0到%1之间的数字").arg(kMaxServerPort);
    }
    return {};
}

int DigitsFieldValue(const QString& text) {
    if (text.size() > kMaxDigits) {
        return -1;
    }
    int value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return -1;
        }
        // Leading zeros are allowed: "00012" gives 12.
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

std::optional<TDeviceRefusal> CheckNetEditor(const TOpcCfgPrj& prj, const QString& serial,
                                             const QString& dispName) {
    if (serial.size() != 11) {
        return TDeviceRefusal{QStringLiteral("设备序号应当是11位！"), TDeviceField::Serial};
    }
    // Any 11 characters that differ from their corrected serial, a wrong check digit included, are
    // refused here.
    if (CorrectSerial(serial) != serial) {
        return TDeviceRefusal{QStringLiteral("设备序号非法！"), TDeviceField::Serial};
    }
    if (const QString why = CheckDeviceName(dispName); !why.isEmpty()) {
        return TDeviceRefusal{why, TDeviceField::DispName};
    }
    // Other projects are searched only once the name itself is acceptable.
    if (IsDisplayNameTaken(prj, dispName)) {
        return TDeviceRefusal{kNameTaken, TDeviceField::DispName};
    }
    return std::nullopt;
}

std::optional<TDeviceRefusal> CheckComEditor(const TOpcCfgPrj& prj, const QString& comNumber,
                                             const QString& slaveID, const QString& dispName) {
    if (!InNumberRange(comNumber)) {
        return TDeviceRefusal{QStringLiteral("串口号非法"), TDeviceField::ComNumber};
    }
    if (!InNumberRange(slaveID)) {
        return TDeviceRefusal{QStringLiteral("从机地址非法"), TDeviceField::SlaveID};
    }
    if (const QString why = CheckDeviceName(dispName); !why.isEmpty()) {
        return TDeviceRefusal{why, TDeviceField::DispName};
    }
    // comNumber already passed InNumberRange, so port lies between 1 and 255.
    const int port = DigitsFieldValue(comNumber);
    const TOpcCfgMgr& mgr = prj.Mgr();
    for (std::size_t i = 0; i < mgr.ProjectCount(); ++i) {
        const TOpcCfgPrj& other = mgr.Project(i);
        if (&other == &prj) {
            continue;
        }
        // Within one other project the name is compared before the port. The first other project
        // in list order with either conflict decides the refusal.
        if (other.DispName == dispName) {
            return TDeviceRefusal{kNameTaken, TDeviceField::DispName};
        }
        if (other.ComNumber == port) {
            return TDeviceRefusal{
                QStringLiteral("串口") + QString::number(port) + QStringLiteral("已经被占用！"),
                TDeviceField::ComNumber};
        }
    }
    return std::nullopt;
}

std::optional<TDeviceRefusal> CheckLanEditor(const TOpcCfgPrj& prj, const QString& address,
                                             const QString& dispName) {
    if (const QString why = CheckDeviceName(dispName); !why.isEmpty()) {
        return TDeviceRefusal{why, TDeviceField::DispName};
    }
    // The address only has to be non-empty; its form is not checked.
    if (address.isEmpty()) {
        return TDeviceRefusal{QStringLiteral("设备地址不可为空"), TDeviceField::Address};
    }
    if (IsDisplayNameTaken(prj, dispName)) {
        return TDeviceRefusal{kNameTaken, TDeviceField::DispName};
    }
    return std::nullopt;
}
