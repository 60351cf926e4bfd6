// The manager's configuration and its operations.

#include "manager/model/UnitOpcCfgMgr.h"

#include "manager/model/DeveloperImport.h"
#include "manager/model/OpcServerControl.h"
#include "platform/Clock.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>

namespace {

// The period of the manager's time-out checks, as the protocol's periodic check asks.
constexpr int kTimeoutCheckMs = 100;

}  // namespace

// Polls instead of waiting on a signal: the project's state changes inside handlers that this
// nested loop runs, so the timer looks every pollMs. With pollMs 300, a project that comes to rest
// just after a look is seen up to 300 ms later.
bool WaitUntilAtRest(const TOpcBaseNetClient& prj, int pollMs) {
    // Already at rest, for example after failing at once inside Begin: no loop is started and the
    // call returns without delay.
    if (prj.NetState == nsDone) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(pollMs);
    // The lambda captures loop and prj by reference. The timer is declared after the loop, so it
    // is destroyed first and cannot fire into a dead loop.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (prj.NetState == nsDone) {
            loop.quit();
        }
    });
    poll.start();
    loop.exec();  // also returns at once, or early, when the program's loops are told to end
    // Read again after the loop: false means the loop ended for another reason, such as the
    // program's exit, while the project was still busy.
    return prj.NetState == nsDone;
}

// The default waiting dialog shows no widget; it only runs the nested loop at its default 300 ms.
void TOpcCfgMgrView::WaitForRefresh(TOpcCfgPrj& prj) {
    WaitUntilAtRest(prj);
}

// FileName is fixed once from ConfigFileName. The context is copied into context_, so the
// ForceDictReload flag this manager sets never reaches the caller's context.
TOpcCfgMgr::TOpcCfgMgr(const TLinkContext& context, TOpcCfgMgrView& view)
    : FileName(ConfigFileName()), context_(context), view_(&view) {}

TOpcCfgMgr::~TOpcCfgMgr() {
    // Projects belongs to the base class, whose members are destroyed after context_; clearing it
    // here ends the projects while the context they were given still exists.
    Projects.clear();  // before the context they use
}

// Only the kind's defaults are set here: a Com project gets port 1 at 19200 baud, slave 1 and
// OptLevel 1, a Lan project OptLevel 1, and a Net project keeps the constructor's values.
std::unique_ptr<TOpcCfgPrj> TOpcCfgMgr::MakePrj(std::int32_t kind) {
    auto prj = std::make_unique<TOpcCfgPrj>(*this, context_, kind);
    if (kind == pkCom) {
        prj->ComNumber = 1;
        prj->ComBaud = 19200;
        prj->ComSlaveID = 1;
        prj->OptLevel = 1;
    } else if (kind == pkLan) {
        prj->OptLevel = 1;
    }
    return prj;
}

// The base class's factories go through MakePrj too, so every project the base creates is a
// TOpcCfgPrj, which the static_cast in Project relies on.
std::unique_ptr<TOpcNetClientCfg> TOpcCfgMgr::NewNetPrj() {
    return MakePrj(pkNet);
}

std::unique_ptr<TOpcNetClientCfg> TOpcCfgMgr::NewComPrj() {
    return MakePrj(pkCom);
}

std::unique_ptr<TOpcNetClientCfg> TOpcCfgMgr::NewLanPrj() {
    return MakePrj(pkLan);
}

// --- the shared file ------------------------------------------------------------------------------

bool TOpcCfgMgr::LoadConfig(QString* why) {
    // Refused while a refresh of all devices runs: clearing Projects would destroy projects that
    // are still in the middle of their refresh.
    if (refreshingAll_) {
        return false;
    }
    // A missing file is not an error: the configuration simply stays empty and ok stays true.
    Projects.clear();
    unreadableFile_ = false;
    bool ok = true;
    // A failed read may have left some projects behind; they are dropped, and unreadableFile_
    // makes the next save ask before it overwrites the damaged file.
    if (QFile::exists(FileName) && !LoadFromFile(*this, FileName, why)) {
        Projects.clear();
        unreadableFile_ = true;
        ok = false;
    }
    view_->RebuildTree();
    return ok;
}

// Copies the damaged file to FileName.bad. The old copy is removed first because QFile::copy does
// not overwrite an existing file. The flag is then cleared, so later saves neither ask nor copy
// again.
void TOpcCfgMgr::KeepUnreadableFile() {
    if (!unreadableFile_) {
        return;
    }
    const QString kept = FileName + QStringLiteral(".bad");
    QFile::remove(kept);
    QFile::copy(FileName, kept);
    unreadableFile_ = false;
}

bool TOpcCfgMgr::SaveConfig() {
    // After Shutdown nothing is written, and the running server is left alone.
    if (shutDown_) {
        view_->ConfigSaved(false, QStringLiteral("the program is ending"));
        return false;
    }
    // The view is asked at each save until it agrees; a refusal leaves both the damaged file and
    // the running server as they are.
    if (unreadableFile_ && !view_->ConfirmReplaceUnreadable(FileName, FileName + QStringLiteral(".bad"))) {
        view_->ConfigSaved(false, QStringLiteral("the damaged file was not replaced"));
        return false;
    }
    // Must run before SaveToFile: once the file is written, the damaged content would be gone.
    KeepUnreadableFile();
    QString why;
    const bool ok = SaveToFile(*this, FileName, &why);
    view_->ConfigSaved(ok, why);
    if (ok) {
        // Stopped only after a successful write, so the server reads the new file when next
        // started; a false result only means no server window was found.
        StopServer();
    }
    return ok;
}

// True reports the read only: the save's outcome reaches the view through ConfigSaved, not the
// caller.
bool TOpcCfgMgr::ImportConfig(const QString& file, QString* why) {
    if (refreshingAll_) {
        if (why != nullptr) {
            *why = QStringLiteral("a refresh of all devices is running");
        }
        return false;
    }
    if (!LoadFromFile(*this, file, why)) {
        return false;
    }
    view_->RebuildTree();
    SaveConfig();
    return true;
}

// Not refused during a refresh of all devices, since it only writes a separate file.
bool TOpcCfgMgr::ExportConfig(const QString& file, QString* why) {
    return SaveToFile(*this, file, why);
}

bool TOpcCfgMgr::ImportFromDeveloper(TOpcCfgPrj& prj, const QString& file, QString* why) {
    if (refreshingAll_) {
        if (why != nullptr) {
            *why = QStringLiteral("a refresh of all devices is running");
        }
        return false;
    }
    if (!ImportDeveloperProject(prj, file, why)) {
        return false;
    }
    // ConfigChanged rebuilds the tree and saves, the same ending as the editors'.
    ConfigChanged();
    return true;
}

void TOpcCfgMgr::ConfigChanged() {
    view_->RebuildTree();
    SaveConfig();
}

// --- editing --------------------------------------------------------------------------------------

TOpcCfgPrj* TOpcCfgMgr::AddProject(std::unique_ptr<TOpcCfgPrj> prj) {
    // EditorAdding tells the editor it works on a new project; it is reset right after, so a later
    // EditProject never sees it set.
    EditorAdding = true;
    const bool confirmed = view_->OpenEditor(*prj);
    EditorAdding = false;
    if (!confirmed) {
        return nullptr;
    }
    // The pointer is taken before the move; it stays valid after the push, since the vector holds
    // the object through unique_ptr.
    TOpcCfgPrj* added = prj.get();
    Projects.push_back(std::move(prj));
    view_->RebuildTree();
    SaveConfig();
    return added;
}

TOpcCfgPrj* TOpcCfgMgr::AddNetProject() {
    if (refreshingAll_) {
        return nullptr;
    }
    // Set before the editor opens so auto-refresh is the default; the Net editor may clear it on
    // OK.
    AutoRefreshAfterAdd = true;
    TOpcCfgPrj* added = AddProject(MakePrj(pkNet));
    // The refresh runs after the save in AddProject, so the new project is on disk even if its
    // refresh is cancelled or fails.
    if (added != nullptr && AutoRefreshAfterAdd) {
        RefreshProject(*added);
    }
    return added;
}

TOpcCfgPrj* TOpcCfgMgr::AddComProject() {
    if (refreshingAll_) {
        return nullptr;
    }
    return AddProject(MakePrj(pkCom));
}

TOpcCfgPrj* TOpcCfgMgr::AddLanProject() {
    if (refreshingAll_) {
        return nullptr;
    }
    return AddProject(MakePrj(pkLan));
}

bool TOpcCfgMgr::EditProject(TOpcCfgPrj& prj) {
    if (refreshingAll_) {
        return false;
    }
    EditorAdding = false;
    // A project of an unknown kind has no editor, so nothing is opened.
    if (prj.ComType != pkNet && prj.ComType != pkCom && prj.ComType != pkLan) {
        return false;
    }
    if (!view_->OpenEditor(prj)) {
        return false;
    }
    view_->RebuildTree();
    SaveConfig();
    return true;
}

bool TOpcCfgMgr::DeleteProject(TOpcCfgPrj& prj) {
    if (refreshingAll_) {
        return false;
    }
    // Found by address, so prj must be one of this manager's projects; erasing destroys it, and
    // the caller's reference is dangling after a true return.
    const auto it =
        std::find_if(Projects.begin(), Projects.end(),
                     [&prj](const std::unique_ptr<TOpcNetClientCfg>& p) { return p.get() == &prj; });
    if (it == Projects.end()) {
        return false;
    }
    Projects.erase(it);
    view_->RebuildTree();
    SaveConfig();
    return true;
}

// --- refreshing -----------------------------------------------------------------------------------

bool TOpcCfgMgr::RefreshProject(TOpcCfgPrj& prj, bool force) {
    if (refreshingAll_) {
        return false;
    }
    if (force) {
        // The flag is set only for the wait and cleared after it, even when FinishWhenIdle already
        // cleared it as the project came to rest.
        context_.ForceDictReload = true;
    }
    prj.Begin(nmRefresh);
    view_->WaitForRefresh(prj);
    if (force) {
        context_.ForceDictReload = false;
    }
    // The wait may return with the project still busy; Cancel brings it to rest and puts back what
    // the refresh had changed.
    if (!prj.IsAtRest()) {
        prj.Cancel();  // the wait was ended from outside (the program ends)
    }
    // A cancelled refresh restored the project, so the tree is rebuilt but nothing is saved.
    if (prj.WasCancelled()) {
        view_->RebuildTree();
        return false;  // the device is as it was: nothing to save
    }
    // The error is read before LeaveServer disconnects the project.
    const bool ok = !prj.HasError();
    prj.LeaveServer();
    view_->RebuildTree();
    SaveConfig();
    return ok;
}

void TOpcCfgMgr::RefreshAllProjects(bool force) {
    // No projects: nothing starts, and the force flag is not set, so it cannot be left on.
    if (Projects.empty() || refreshingAll_) {
        return;
    }
    if (force) {
        context_.ForceDictReload = true;
    }
    // Only Net projects make the view busy. Without one, refreshingAll_ stays false and
    // FinishWhenIdle, when a project comes to rest, only clears the force flag: no disconnect,
    // rebuild or save.
    const bool anyNet =
        std::any_of(Projects.begin(), Projects.end(),
                    [](const std::unique_ptr<TOpcNetClientCfg>& p) { return p->ComType == pkNet; });
    if (anyNet) {
        refreshingAll_ = true;
        view_->SetBusy(true);
    }
    // A project that fails at once comes to rest while later ones have not started yet: the end
    // is looked for only once all have started.
    starting_ = true;
    // Begin may bring a project to rest at once and call FinishWhenIdle, which returns early while
    // starting_ is set.
    for (std::size_t i = 0; i < Projects.size(); ++i) {
        Project(i).Begin(nmRefresh);
    }
    starting_ = false;
    if (anyNet) {
        // Called once after all have started, in case every project came to rest during the loop
        // and no later call will come.
        FinishWhenIdle();
    }
}

void TOpcCfgMgr::FinishWhenIdle() {
    if (starting_) {
        return;
    }
    // Any project still busy postpones the end, so only the call made by the last project to come
    // to rest gets past this loop.
    for (std::size_t i = 0; i < Projects.size(); ++i) {
        if (!Project(i).IsAtRest()) {
            return;
        }
    }
    context_.ForceDictReload = false;
    // A single refresh ends in RefreshProject; only a refresh of all devices ends here.
    if (!refreshingAll_) {
        return;
    }
    // Cleared first, so the operations refused during the refresh work again by the time the view
    // is enabled and the save runs.
    refreshingAll_ = false;
    for (std::size_t i = 0; i < Projects.size(); ++i) {
        Project(i).LeaveServer();
    }
    view_->RebuildTree();
    view_->SetBusy(false);
    SaveConfig();
}

// Created once, on the first operation; started again whenever a project begins after the timer
// has stopped itself. The connection has no context object, so the lambda lives as long as the
// timer the manager owns.
void TOpcCfgMgr::WatchTimeouts() {
    if (!timeoutTimer_) {
        timeoutTimer_ = std::make_unique<QTimer>();
        timeoutTimer_->setInterval(kTimeoutCheckMs);
        QObject::connect(timeoutTimer_.get(), &QTimer::timeout, [this] { CheckTimeouts(); });
    }
    if (!timeoutTimer_->isActive()) {
        timeoutTimer_->start();
    }
}

// Runs every 100 ms. A project paused by its Hold skips its check but still counts as busy; the
// timer stops on the first pass that finds every project at rest.
void TOpcCfgMgr::CheckTimeouts() {
    const std::int64_t now = context_.Clock->NowMs();
    bool busy = false;
    for (std::size_t i = 0; i < Projects.size(); ++i) {
        TOpcCfgPrj& prj = Project(i);
        if (!prj.IsAtRest() && !prj.Hold.IsHeld(now)) {  // held: its pause after a refusal
            prj.CheckTimeouts();
        }
        // Looked at after CheckTimeouts, which may have brought the project to rest.
        busy = busy || !prj.IsAtRest();
    }
    if (!busy && timeoutTimer_) {
        timeoutTimer_->stop();
    }
}

void TOpcCfgMgr::Shutdown() {
    // Set first: SaveConfig checks it, so no save from now on reaches the file.
    shutDown_ = true;
    for (std::size_t i = 0; i < Projects.size(); ++i) {
        Project(i).Cancel();
    }
    if (timeoutTimer_) {
        timeoutTimer_->stop();
    }
    context_.ForceDictReload = false;
    // The refresh of all devices ends here without FinishWhenIdle's disconnect, rebuild and save;
    // the view only leaves its busy state.
    if (refreshingAll_) {
        refreshingAll_ = false;
        view_->SetBusy(false);
    }
}
