#pragma once

// One run of the configuration model on the program folder's VekOpc.Dat for vek-cfg's
// configuration commands: the editing lock, loading, finding a device, the typed password, how a
// command that changed the file ends, and a project's state as the manager's tree shows it.

#include "link/LinkConstants.h"
#include "link/LinkContext.h"
#include "link/ServerLog.h"
#include "manager/model/OpcServerControl.h"
#include "manager/model/UnitOpcCfgMgr_Texts.h"
#include "platform/DialogService.h"
#include "platform/Folders.h"
#include "platform/NamedMutex.h"
#include "platform/StopSignals.h"
#include "tools/vek-cfg/CfgCommandView.h"
#include "tools/vek-cfg/CommandLine.h"
#include "tools/vek-cfg/Output.h"
#include "tools/vek-cfg/PasswordInput.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

namespace vekcfg {

// The longest password the editors take.
inline constexpr qsizetype kMaxPassword = LinkConstants::kMaxPasswordChars;
// A password given as this is read from the terminal without echo.
inline const QString kPasswordFromInput = QStringLiteral("-");

// The option that sets an editor field.
inline QString OptionOf(TDeviceField field) {
    switch (field) {
        case TDeviceField::Serial:
            return QStringLiteral("--serial");
        case TDeviceField::ComNumber:
            return QStringLiteral("--port");
        case TDeviceField::SlaveID:
            return QStringLiteral("--slave");
        case TDeviceField::Address:
            return QStringLiteral("--address");
        case TDeviceField::DispName:
            break;
    }
    return QStringLiteral("--name");
}

// One run of the configuration model on the shared file, with the command line as its view.
class TConfigSession {
  public:
    explicit TConfigSession(TDeviceInput input = {}) : view_(std::move(input)), mgr_(TLinkContext(), view_) {
        platform::SetDialogService(platform::MakeHeadlessDialogService(nullptr));
    }
    ~TConfigSession() { ServerLog().Close(); }
    TConfigSession(const TConfigSession&) = delete;
    TConfigSession& operator=(const TConfigSession&) = delete;

    // Loads the shared file; for a command that changes it, first takes the editing lock and from
    // then on ends on SIGTERM and SIGINT as the manager's window closes: the running refresh or
    // management login is cancelled, nothing more is saved, the lock is released on the way out.
    // False after saying why; an unreadable file is accepted only when it is to be replaced.
    bool Open(bool changes, bool replaces = false) {
        if (changes) {
            stopSignals_ = std::make_unique<platform::TStopSignals>(std::vector<int>{SIGTERM, SIGINT});
            stopSignals_->OnStop = [this](int signal) {
                stoppedBy_ = signal;
                mgr_.Shutdown();
                QCoreApplication::exit(kExitFailure);  // every loop that waits ends
            };
        }
        if (changes && !lock_.TryAcquire()) {
            const QFileInfo runtime(platform::RuntimeDir());
            if (!runtime.isDir() || !runtime.isWritable()) {
                Err(QStringLiteral("vek-cfg: cannot use the runtime folder %1 (VEKOPC_RUNTIME_DIR)\n")
                        .arg(runtime.filePath()));
            } else {
                Err(
                    QStringLiteral("vek-cfg: the configuration manager (VekVidEvi) or another vek-cfg is "
                                   "changing the configuration; try again once it has ended\n"));
            }
            return false;
        }
        ServerLog().Open(kManagerLogSource);
        QString why;
        if (!mgr_.LoadConfig(&why)) {
            if (!replaces) {
                Err(QStringLiteral("vek-cfg: cannot load %1: %2\n").arg(mgr_.FileName, why));
                return false;
            }
            Err(QStringLiteral("vek-cfg: %1 cannot be loaded (%2); once replaced it is kept as %1.bad\n")
                    .arg(mgr_.FileName, why));
        }
        serverRan_ = IsServerRunning();
        return true;
    }

    // A stop signal ended the command's operation.
    bool Stopped() const { return stoppedBy_ != 0; }

    // The exit status of a command that ended with status: 1 when a save failed, 128 + the signal
    // when a stop signal ended it.
    int Finish(int status) {
        if (Stopped()) {
            Err(QStringLiteral("vek-cfg: stopped by signal %1; the operation that ran was cancelled and "
                               "not saved\n")
                    .arg(stoppedBy_));
            return 128 + stoppedBy_;
        }
        if (!view_.SaveError().isEmpty()) {
            Err(QStringLiteral("vek-cfg: cannot write %1: %2\n").arg(mgr_.FileName, view_.SaveError()));
            return kExitFailure;
        }
        if (view_.Saves() > 0 && serverRan_) {
            Out(
                QStringLiteral("The running VekOpcServer was asked to stop; it reads the new configuration "
                               "when it is started again.\n"));
        }
        return status;
    }

    // The project of that display name; null after saying why (none, or more than one).
    TOpcCfgPrj* Find(const QString& dispName) {
        TOpcCfgPrj* found = nullptr;
        for (std::size_t i = 0; i < mgr_.ProjectCount(); ++i) {
            if (mgr_.Project(i).DispName != dispName) {
                continue;
            }
            if (found != nullptr) {
                Refused(QStringLiteral("several devices are named %1; change the file with the manager")
                            .arg(dispName));
                return nullptr;
            }
            found = &mgr_.Project(i);
        }
        if (found == nullptr) {
            Refused(QStringLiteral("no device is named %1 in %2 (see 'vek-cfg list')")
                        .arg(dispName, mgr_.FileName));
        }
        return found;
    }

    // Reads the password given as "-"; false after saying why.
    bool ReadPasswordIfAsked(TDeviceInput& input, const QString& dispName) {
        if (input.Password != kPasswordFromInput) {
            return true;
        }
        const std::optional<QString> password = ReadPassword(dispName);
        if (!password) {
            Refused(QStringLiteral("--password -: no password on standard input"));
            return false;
        }
        if (password->size() > kMaxPassword) {
            Refused(QStringLiteral("--password: a password has at most %1 characters").arg(kMaxPassword));
            return false;
        }
        input.Password = password;
        return true;
    }

    // The editor refused a value, or the operation did not run.
    int NotDone() {
        if (const std::optional<TDeviceRefusal>& refusal = view_.Refusal()) {
            return Refused(refusal->Message + QStringLiteral(" (") + OptionOf(refusal->Field) +
                           QLatin1Char(')'));
        }
        Err(QStringLiteral("vek-cfg: nothing was changed\n"));
        return kExitFailure;
    }

    TOpcCfgMgr& Mgr() { return mgr_; }
    TCfgCommandView& View() { return view_; }

  private:
    platform::NamedMutex lock_{kManagerMutexName};
    TCfgCommandView view_;
    TOpcCfgMgr mgr_;                                       // after the view, which outlives it
    std::unique_ptr<platform::TStopSignals> stopSignals_;  // after the manager it shuts down
    int stoppedBy_ = 0;
    bool serverRan_ = false;
};

// A project as the manager's tree shows it, with its state: "<node text>  ErrCode=... State=...",
// then its IO servers' nodes.
inline void PrintProjectState(const TOpcCfgPrj& prj) {
    QStringList status;
    prj.StatusText(status);
    QString text =
        ProjectNodeText(prj) + QStringLiteral("  ") + status.join(QStringLiteral("  ")) + QLatin1Char('\n');
    for (std::size_t i = 0; i < prj.IOServers.size(); ++i) {
        text += QStringLiteral("  ") + IOServerNodeText(prj.IOServer(i)) + QLatin1Char('\n');
    }
    Out(text);
}

inline void Flush() {
    std::fflush(stdout);
}

}  // namespace vekcfg
