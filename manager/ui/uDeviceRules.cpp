/*
 * Checks a display name by trimming it and then rejecting, in this order, an empty name, special
 * characters and a leading digit. It also tests a name against the other projects of the same
 * configuration, and serial checking is left to NormalizeSerial.
 */
#include "manager/ui/uDeviceRules.h"

#include "link/dmNetClient.h"
#include "manager/model/UnitOpcCfgMgr.h"

namespace {

// Characters a display name may not hold, in the order they are looked for.
constexpr char16_t kSpecialChars[] = u"`~!@#$%^&*()-=+[]{}|;:'\",<.>/? ";

bool IsSpecial(QChar c) {
    for (const char16_t special : kSpecialChars) {
        // The loop also visits the array's terminating null, which is skipped so that no name
        // character matches it.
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
    // Everything at or below U+0020 counts as blank: a tab, a space, "ab" and a space trim to
    // "ab".
    while (first < last && text[first].unicode() <= u' ') {
        ++first;
    }
    while (last > first && text[last - 1].unicode() <= u' ') {
        --last;
    }
    return text.mid(first, last - first);
}

}  // namespace

QString CheckDeviceName(const QString& text) {
    const QString name = TrimBlanks(text);
    if (name.isEmpty()) {
        return QStringLiteral("名称不可为空！");
    }
    for (const QChar c : name) {
        if (IsSpecial(c)) {
            return QStringLiteral("名称不可含有特殊字符\"") + c + QLatin1Char('"');
        }
    }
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
        // The project itself is skipped by its address, and the comparison is case-sensitive.
        if (&other != &prj && other.DispName == name) {
            return true;
        }
    }
    return false;
}
