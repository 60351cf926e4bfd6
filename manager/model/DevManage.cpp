/*
 * Turns a management dialog's choices into checked command text for a Net device's login server.
 * ManageRightsFor tells which boxes a priority (0, 1 or 2, lowest to highest) may use.
 * BuildManageCommand checks the ticked boxes and writes one "key=value" line for each.
 * OwnNewPassword picks the user's own new password, for taking over once the command has
 * succeeded.
 */
#include "manager/model/DevManage.h"

#include "link/LinkConstants.h"
#include "manager/model/FlowEstimate.h"

#include <QStringList>

bool IsWeakPassword(const QString& text) {
    // The length test runs before the loop, so an empty text never reaches front().
    if (text.size() < 6) {
        return true;
    }
    // Only a text whose characters all equal the first, e.g. "111111", counts as weak; the first
    // differing character ends the check.
    for (const QChar c : text) {
        if (c != text.front()) {
            return false;
        }
    }
    return true;
}

TManageRights ManageRightsFor(std::int32_t clientPri, const QString& serial) {
    TManageRights rights;
    rights.HighPass = clientPri == 2;
    rights.MidPass = clientPri >= 1;
    rights.LowPass = true;
    rights.RefreshMin = clientPri == 2;
    // Network mode needs the high priority and a serial that does not start with "20".
    rights.NetCfgMode = !serial.startsWith(QStringLiteral("20")) && clientPri == 2;
    return rights;
}

namespace {

// A password the device takes: not weak, at most 16 characters, and no control characters, which
// would break the command's lines.
bool IsAcceptablePassword(const QString& password) {
    if (IsWeakPassword(password) || password.size() > LinkConstants::kMaxPasswordChars) {
        return false;
    }
    for (const QChar c : password) {
        if (c.category() == QChar::Other_Control) {
            return false;
        }
    }
    return true;
}

QChar ModeLetter(TNetCfgMode mode) {
    switch (mode) {
        case TNetCfgMode::Mobile3G:
            return QLatin1Char('3');
        case TNetCfgMode::Wired:
            return QLatin1Char('W');
        case TNetCfgMode::Unlimited:
            return QLatin1Char('U');
        case TNetCfgMode::Gprs:
        // Gprs and None both fall through to 'G'.
        case TNetCfgMode::None:
            break;
    }
    return QLatin1Char('G');
}

}  // namespace

TManageCommand BuildManageCommand(const TManageChoice& choice, std::int32_t clientPri) {
    TManageCommand result;
    // Only the password of the user's own priority is refused when emptied. Emptying another
    // level's password passes and sends an empty value such as "HP=".
    const bool ownEmptied = (clientPri == 2 && choice.High && choice.HighPass.isEmpty()) ||
                            (clientPri == 1 && choice.Mid && choice.MidPass.isEmpty()) ||
                            (clientPri == 0 && choice.Low && choice.LowPass.isEmpty());
    if (ownEmptied) {
        result.Refusal = QStringLiteral("不可把自身的密码改为空，否则将无法登陆！");
        return result;
    }
    QStringList lines;
    const struct {
        bool ticked;
        const QString& password;
        const char* key;
    } passwords[] = {{choice.High, choice.HighPass, "HP"},
                     {choice.Mid, choice.MidPass, "MP"},
                     {choice.Low, choice.LowPass, "LP"}};
    for (const auto& p : passwords) {
        if (!p.ticked) {
            continue;
        }
        // An empty password skips the check; a non-empty one must pass IsAcceptablePassword.
        if (!p.password.isEmpty() && !IsAcceptablePassword(p.password)) {
            result.Refusal = QStringLiteral(
                "密码长度可以是6-16位，包括字母和数字。\n长度小于6位，或者由多个相同字符组成的密码(例如6个1)"
                "不可使用！");
            return result;
        }
        lines << QLatin1String(p.key) + QLatin1Char('=') + p.password;
    }
    if (choice.Mode) {
        lines << QStringLiteral("NC=") + ModeLetter(choice.NetMode);
    }
    if (choice.Refresh) {
        // An empty or non-digit field counts as 600 tenths, and 0 is raised to 10. So "25" gives
        // RD=25 and 2500 ms, and "0" gives RD=10 and 1000 ms.
        int tenths = RefreshFieldValue(choice.RefreshTenths);
        if (tenths == 0) {
            tenths = 10;
        }
        lines << QStringLiteral("RD=") + QString::number(tenths);
        if (tenths > 60000) {
            result.Refusal = QStringLiteral("变量刷新间隔过大！");
            return result;
        }
        result.RefreshMs = tenths * 100;
    }
    // Lines are joined with CRLF in the order HP, MP, LP, NC, RD; the text is empty when nothing
    // was ticked.
    result.Text = lines.join(QStringLiteral("\r\n")).trimmed();
    return result;
}

QString OwnNewPassword(const TManageChoice& choice, std::int32_t clientPri) {
    if (clientPri == 2 && choice.High) {
        return choice.HighPass;
    }
    if (clientPri == 1 && choice.Mid) {
        return choice.MidPass;
    }
    if (clientPri == 0 && choice.Low) {
        return choice.LowPass;
    }
    return QString();
}
