#pragma once

// One remote management of a Net device: a first login (login only) tells what the user's
// password may change; the chosen changes go to the login server in a second login (management
// mode). The caller polls IsAtRest between the steps, as the dialog's timers do.

#include "manager/model/DevManage.h"

class TOpcCfgPrj;

class TDevManageSession {
  public:
    explicit TDevManageSession(TOpcCfgPrj& prj);

    // Starts the first login.
    void StartLogin();
    // The project's current login has ended, well or not.
    bool IsAtRest() const;
    // After the first login came to rest: false when it failed. On success the project's refresh
    // interval, when unknown, becomes 1000 ms.
    bool LoginSucceeded();
    // What the user may change, known after the first login.
    TManageRights Rights() const;

    // Checks the choice; when accepted and the command is not empty, starts the management login
    // with it and takes over the new refresh interval. The result's refusal is the first check
    // that failed.
    TManageCommand Send(const TManageChoice& choice);
    // After the management login came to rest: false when it failed. On success the user's new own
    // password, if they changed it, becomes the project's password, and a new refresh interval the
    // project's interval.
    bool CommandSucceeded();

    // Ends the login that runs: the project comes to rest as it was before the session.
    void Cancel();

    // Ends the session in every case: the project at rest without error, the tree rebuilt and the
    // configuration saved (a changed password or refresh interval; the server is stopped). A
    // cancelled session (or one whose login still runs) leaves the project as it was and saves
    // nothing.
    void Close();

  private:
    TOpcCfgPrj& prj_;
    TManageChoice sent_;
    std::int32_t sentRefreshMs_ = -1;
};
