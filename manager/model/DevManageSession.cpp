/*
 * Runs one management of a device through its project. StartLogin begins a login-only pass, and
 * LoginSucceeded and Rights read its outcome. Send checks the choice and continues the project in
 * management mode, and CommandSucceeded takes the results over. The caller waits for IsAtRest
 * between these steps, and Close ends every session.
 */
#include "manager/model/DevManageSession.h"

#include "manager/model/UnitOpcCfgMgr.h"

TDevManageSession::TDevManageSession(TOpcCfgPrj& prj) : prj_(prj) {}

void TDevManageSession::StartLogin() {
    // Error and state are reset before Begin, so an earlier error cannot decide LoginSucceeded.
    prj_.NetError = neNone;
    prj_.SetNetState(nsDone);
    prj_.Begin(nmLoginOnly);
}

bool TDevManageSession::IsAtRest() const {
    return prj_.IsAtRest();
}

bool TDevManageSession::LoginSucceeded() {
    if (prj_.NetError != neNone) {
        return false;
    }
    if (prj_.Server_RefreshDelayMS == 0) {
        prj_.Server_RefreshDelayMS = 1000;
    }
    return true;
}

TManageRights TDevManageSession::Rights() const {
    return ManageRightsFor(prj_.ClientPri, prj_.Name);
}

TManageCommand TDevManageSession::Send(const TManageChoice& choice) {
    TManageCommand command = BuildManageCommand(choice, prj_.ClientPri);
    if (!command.Refusal.isEmpty()) {
        return command;
    }
    if (command.RefreshMs >= 0) {
        prj_.Server_RefreshDelayMS = command.RefreshMs;
    }
    if (!command.Text.isEmpty()) {
        // The choice and interval are kept for CommandSucceeded, which runs only after the second
        // login has come to rest.
        sent_ = choice;
        sentRefreshMs_ = command.RefreshMs;
        prj_.ManageCommand = command.Text;
        prj_.Continue(nmManage);
    }
    return command;
}

bool TDevManageSession::CommandSucceeded() {
    // Cleared on both outcomes, so a later login carries no stale command.
    prj_.ManageCommand.clear();
    if (prj_.NetError != neNone) {
        return false;
    }
    // The management login took the interval the login server reported before the change.
    if (sentRefreshMs_ >= 0) {
        prj_.Server_RefreshDelayMS = sentRefreshMs_;
    }
    const QString own = OwnNewPassword(sent_, prj_.ClientPri);
    if (!own.isNull()) {
        prj_.Password = own;
    }
    return true;
}

void TDevManageSession::Cancel() {
    prj_.Cancel();
}

void TDevManageSession::Close() {
    if (!prj_.IsAtRest()) {
        prj_.Cancel();  // a login still runs: the session was left from outside
    }
    // A cancelled session only redraws the states; otherwise the project is reset and
    // ConfigChanged is called.
    if (prj_.WasCancelled()) {
        prj_.Mgr().ShowStates();
        return;
    }
    prj_.NetError = neNone;
    prj_.SetNetState(nsDone);
    prj_.Mgr().ConfigChanged();
}
