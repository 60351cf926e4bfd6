#pragma once

// The status rows of the server's projects and the saved-password operations of the status dialog,
// on the main object under its core lock. The status dialog and the window's answers to local tools
// both go through here, so they show and do the same.

#include "server/core/ServerStatus.h"
#include "server/core/ServerStatus_Request.h"

#include <QByteArray>
#include <QString>

#include <cstddef>

class TVekMain;
class TVekPrjGroup;

// The configuration file of the server: the program folder in its long form, then "VekOpc.Dat".
QString StatusConfigFile();

// The rows and network lines of every project in the server's order; with `diagnostic` also the
// diagnostic pairs of each project and its first IO server.
TServerStatus BuildServerStatus(TVekMain& main, bool diagnostic);

// The device's state as one word (see TDeviceSummary), the caller holding the core lock.
TDeviceSummary DeviceSummaryOf(const TVekPrjGroup& prj);

// The rules of the status dialog for the project at `index` (0-based); all false when there is no
// such project.
struct TPasswordRules {
    bool OffersEnter = false;   // "输入密码" visible: password outside the configuration, not running
    bool OffersDelete = false;  // "删除保存的密码" visible: password outside the configuration
    bool AsksOnEnter = false;   // "输入密码" asks: password outside the configuration, an error
    bool AsksOnDoubleClick = false;  // password outside the configuration, error 8 or 3
};
TPasswordRules PasswordRulesOf(TVekMain& main, std::size_t index);

// "输入密码" after the query was confirmed: the password in memory and, scrambled, in the saved-password
// store. False when there is no such project.
bool SaveProjectPassword(TVekMain& main, std::size_t index, const QString& password);
// "删除保存的密码" after it was confirmed: an empty text in the store, no password in memory, and error 8,
// which restarts the project's connection. False when there is no such project.
bool ForgetProjectPassword(TVekMain& main, std::size_t index);

// A local tool's password request, by the project's display name, under the rules of the popup
// menu: entering needs "输入密码" both offered and asking.
TPasswordResult ApplyPasswordRequest(TVekMain& main, const TPasswordRequest& request);

// The answer of the server's window to a request of a local tool (WM_SERVER_STATUS,
// WM_SERVER_PASSWORD); empty for a message it does not know or a status request that does not fit.
QByteArray AnswerServerRequest(TVekMain& main, int message, const QByteArray& payload);
