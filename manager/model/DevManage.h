#pragma once

// Remote management of a Net device through its login server: what the user's priority allows,
// the checks of the chosen changes and the management command text they become.

#include <QString>

#include <cstdint>

// Fewer than 6 characters, or all characters the same.
bool IsWeakPassword(const QString& text);

// What a user logged in at a priority (0 low, 1 middle, 2 high) may change on a device.
struct TManageRights {
    bool HighPass = false;
    bool MidPass = false;
    bool LowPass = true;
    bool NetCfgMode = false;
    bool RefreshMin = false;
};
TManageRights ManageRightsFor(std::int32_t clientPri, const QString& serial);

// The network configuration modes, in the order of the dialog's items.
enum class TNetCfgMode { None = -1, Gprs = 0, Mobile3G = 1, Wired = 2, Unlimited = 3 };

// The changes a user chose. A password or the refresh field only counts when its box is ticked.
struct TManageChoice {
    bool High = false;
    QString HighPass;
    bool Mid = false;
    QString MidPass;
    bool Low = false;
    QString LowPass;
    bool Mode = false;
    TNetCfgMode NetMode = TNetCfgMode::None;
    bool Refresh = false;
    QString RefreshTenths;  // the refresh frame's text

    bool Any() const { return High || Mid || Low || Mode || Refresh; }
};

// The outcome of checking a choice: the refusal text (empty when accepted), else the command text
// (possibly empty) and, when the refresh box was ticked, the new refresh interval in ms.
struct TManageCommand {
    QString Refusal;
    QString Text;
    std::int32_t RefreshMs = -1;
};
TManageCommand BuildManageCommand(const TManageChoice& choice, std::int32_t clientPri);

// The user's new own password after a successful change of their own level, or null text when
// their level was not changed.
QString OwnNewPassword(const TManageChoice& choice, std::int32_t clientPri);
