#pragma once

// The manager's configuration model: the configuration it edits (TOpcCfgMgr), its projects and IO
// servers, and the operations of the manager's windows and tools: load and save the shared file
// (stopping the running server after every save), add, edit and delete projects, and refresh
// devices to learn their IO server and variable dictionary. No widgets: what the operations need
// from a window (the project tree, the editors, the waiting dialog) comes through TOpcCfgMgrView.
// Everything runs on the main thread; the projects' network modules deliver datagrams and timer
// ticks through its event loop.

#include "link/dmNetClient.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QTimer;

// The named mutex held by whoever edits the shared file: the running manager, or a command of
// vek-cfg that changes the configuration.
inline const QString kManagerMutexName = QStringLiteral("VEK_Net_Opc_Mgr");
// Source number of the manager's diagnostic lines (the log sender).
inline constexpr std::uint16_t kManagerLogSource = 65401;
// Extension of exported configurations, without the dot.
inline const QString kConfigExportSuffix = QStringLiteral("opccfg");

class TOpcCfgMgr;
class TOpcCfgPrj;

// What the operations ask of the window that shows the configuration.
class TOpcCfgMgrView {
  public:
    virtual ~TOpcCfgMgrView() = default;

    // Rebuilds the project tree and the detailed information from the configuration.
    virtual void RebuildTree() {}
    // Opens the editor of the project's kind (ComType 0 Net, 1 Com, 2 Lan) on it; true when the
    // user confirmed. A cancelled editor leaves the project unchanged. While it edits a new Net
    // project (TOpcCfgMgr::EditorAdding) it offers the auto-refresh choice and, on OK, stores it in
    // TOpcCfgMgr::AutoRefreshAfterAdd.
    virtual bool OpenEditor(TOpcCfgPrj& prj) = 0;
    // The waiting dialog of a refresh: returns once the project is at rest (net state 1), which a
    // cancel (TOpcCfgPrj::Cancel) also brings about, or when the event loop is told to end. The
    // default runs the event loop and looks every 300 ms.
    virtual void WaitForRefresh(TOpcCfgPrj& prj);
    // Disables (busy) or enables again the tree and the actions that add devices, refresh all
    // devices and manage a device, while a refresh of all devices runs.
    virtual void SetBusy(bool /*busy*/) {}
    // The shared file was written, or could not be (why).
    virtual void ConfigSaved(bool /*ok*/, const QString& /*why*/) {}
    // The shared file could not be read when it was loaded: whether a save may replace it, the
    // damaged file being kept as kept. Asked at every save until agreed. The default agrees (a
    // command that replaces the file says so itself).
    virtual bool ConfirmReplaceUnreadable(const QString& /*file*/, const QString& /*kept*/) { return true; }
};

// Runs the event loop until the project is at rest, looking every pollMs, or until the program's
// event loops are told to end (QCoreApplication::exit). True when the project is at rest.
bool WaitUntilAtRest(const TOpcBaseNetClient& prj, int pollMs = 300);

// What an operation on a project may change, kept when it starts so that a cancel can put it back.
struct TOpcCfgPrjSnapshot {
    struct IOServer {
        QString Name;
        QString StrMD5;
        TOpcCfgVarList Vars;
        std::uint32_t RemoteID = 0;
        TNetErrorIndex IOError = neNone;
    };
    TNetErrorIndex NetError = neNone;
    std::int32_t ClientPri = 0;
    std::int32_t Server_RefreshDelayMS = 0;
    QString Password;
    std::vector<IOServer> IOServers;
};

// The manager's IO server: it never reads or writes values; it comes to rest when its dictionary
// is known and closes its connection to the device.
class TOpcCfgIOServer : public TOpcBaseIOServer {
  public:
    explicit TOpcCfgIOServer(TOpcCfgPrj* owner);

    void OnReadReply(const TQmPacket&) override {}
    void OnWriteAck(const TQmPacket&) override {}
    void OnDictReady() override;
    void OnError() override;
    // Sends the close request (no data, to this IO server's RemoteID).
    void Close();

  private:
    TOpcCfgPrj& Prj() const;
};

// The manager's project: refreshes a device (mode 2) and comes to rest (net state 1) when done or
// failed; the error stays for display.
class TOpcCfgPrj : public TOpcBaseNetClient {
  public:
    TOpcCfgPrj(TOpcCfgMgr& mgr, const TLinkContext& context, std::int32_t kind);

    std::unique_ptr<TOpcIOServerCfg> NewIOServer() override;
    QString ReadSavedPassword(const QString& name) override;
    void WriteSavedPassword(const QString& name, const QString& scrambled) override;
    void OnReceive(const TQmPacket& packet) override;
    void OnIOClientsKnown() override;
    void OnError() override;

    bool IsAtRest() const { return NetState == nsDone; }

    // Starts an operation (a mode of the protocol) and keeps what it may change for Cancel.
    void Begin(int mode);
    // Starts the next operation of the same session (the management login after the first login);
    // Cancel still restores what was there before Begin.
    void Continue(int mode);
    // Ends a running operation: leaves the server, puts back what the operation changed and comes
    // to rest. Nothing happens when the project is at rest.
    void Cancel();
    // The last operation ended by Cancel.
    bool WasCancelled() const { return cancelled_; }
    // Tells the server that the project leaves, when it has a connection.
    void LeaveServer();
    // Whether this project or one of its IO servers holds an error.
    bool HasError() const;
    TOpcCfgIOServer& IO(std::size_t index) const { return static_cast<TOpcCfgIOServer&>(IOServer(index)); }
    TOpcCfgMgr& Mgr() const { return *mgr_; }

  private:
    // The first IO client the server listed with an ID a request can be addressed to.
    const TNetUserItem* FirstUsableIOClient() const;

    TOpcCfgMgr* mgr_;
    TOpcCfgPrjSnapshot before_;
    bool cancelled_ = false;
};

class TOpcCfgMgr : public TOpcCfgFile {
  public:
    // The context is copied; the manager owns its dictionary reload flag. The view outlives the
    // manager.
    TOpcCfgMgr(const TLinkContext& context, TOpcCfgMgrView& view);
    ~TOpcCfgMgr() override;
    TOpcCfgMgr(const TOpcCfgMgr&) = delete;
    TOpcCfgMgr& operator=(const TOpcCfgMgr&) = delete;

    std::unique_ptr<TOpcNetClientCfg> NewNetPrj() override;
    std::unique_ptr<TOpcNetClientCfg> NewComPrj() override;
    std::unique_ptr<TOpcNetClientCfg> NewLanPrj() override;

    std::size_t ProjectCount() const { return Projects.size(); }
    TOpcCfgPrj& Project(std::size_t index) const { return static_cast<TOpcCfgPrj&>(*Projects[index]); }

    // Reads the shared file when it exists and rebuilds the tree. False (why) when the file exists
    // but cannot be read: the configuration is then empty, a save replaces the file only once the
    // view agrees (ConfirmReplaceUnreadable), and keeps the unreadable file as FileName + ".bad".
    bool LoadConfig(QString* why = nullptr);
    // Writes the shared file, then stops the running server so that it reads the new file when
    // started again. False when the file could not be written or the view did not agree to replace
    // an unreadable one; the server is then left running.
    bool SaveConfig();

    // The operations of the windows. Each ends, when it changed something, with the tree rebuilt
    // and SaveConfig. None of them runs while a refresh of all devices runs (IsRefreshingAll).
    // Editor confirmed: the new project, appended; cancelled: null and nothing changed.
    TOpcCfgPrj* AddNetProject();
    TOpcCfgPrj* AddComProject();
    TOpcCfgPrj* AddLanProject();
    // False when no editor was opened or it was cancelled.
    bool EditProject(TOpcCfgPrj& prj);
    // The caller has asked the user. False when the project is not in the configuration.
    bool DeleteProject(TOpcCfgPrj& prj);
    // Refreshes one device with the waiting dialog, then saves whatever the refresh left. True when
    // it ended without an error of the project or of an IO server. With force the dictionary is
    // fetched even when unchanged.
    bool RefreshProject(TOpcCfgPrj& prj, bool force = false);
    // Starts a refresh of every project and returns; with force the dictionaries are fetched even
    // when unchanged. With a Net project among them the view is busy until FinishWhenIdle ends
    // the refresh (disconnects, rebuilds the tree, saves).
    void RefreshAllProjects(bool force);
    // Called whenever a project comes to rest; see RefreshAllProjects.
    void FinishWhenIdle();

    // A project started an operation: the manager's timer runs its time-outs until every project is
    // at rest.
    void WatchTimeouts();
    // The timer's step: the time-outs of every project that is not at rest.
    void CheckTimeouts();
    // The program ends (a stop signal, the window closed): every running operation is cancelled, a
    // refresh of all devices ends without saving, and nothing is saved from now on.
    void Shutdown();
    bool IsShutDown() const { return shutDown_; }

    // Replaces the configuration by that of an exported file, rebuilds the tree and saves. False
    // (why) when the file cannot be read: the configuration is then unchanged and nothing saved.
    bool ImportConfig(const QString& file, QString* why = nullptr);
    // Writes the configuration to an exported file (XML); false (why) when it cannot be written.
    bool ExportConfig(const QString& file, QString* why = nullptr);
    // Replaces the project's IO servers by the variables of a developer project file, rebuilds the
    // tree and saves. False (why) when the file cannot be imported: the project is then unchanged
    // and nothing saved.
    bool ImportFromDeveloper(TOpcCfgPrj& prj, const QString& file, QString* why = nullptr);
    // A project was changed outside the editors (remote management): rebuilds the tree and saves.
    void ConfigChanged();
    // Rebuilds the tree (a project's state changed, nothing to save).
    void ShowStates() { view_->RebuildTree(); }

    bool IsRefreshingAll() const { return refreshingAll_; }
    // A refresh fetches every dictionary even when its checksum is unchanged; set by a forced
    // refresh of all devices, cleared whenever all projects have come to rest.
    bool ForceDictReload() const { return context_.ForceDictReload; }
    const TLinkContext& Context() const { return context_; }

    // The editor is open on a new project.
    bool EditorAdding = false;
    // Refresh a new Net project once its editor was confirmed (the editor's check box).
    bool AutoRefreshAfterAdd = false;
    // The shared configuration file.
    QString FileName;

  private:
    // A project of the kind with the kind's defaults.
    std::unique_ptr<TOpcCfgPrj> MakePrj(std::int32_t kind);
    // Edits a new project and appends it when confirmed.
    TOpcCfgPrj* AddProject(std::unique_ptr<TOpcCfgPrj> prj);
    void KeepUnreadableFile();

    TLinkContext context_;
    TOpcCfgMgrView* view_;
    std::unique_ptr<QTimer> timeoutTimer_;
    bool refreshingAll_ = false;
    bool shutDown_ = false;
    bool starting_ = false;        // RefreshAllProjects is starting the projects
    bool unreadableFile_ = false;  // LoadConfig could not read the file that is there
};
