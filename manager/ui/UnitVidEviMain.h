#pragma once

// The manager's main window: the project tree with its detailed information, the actions with
// their menus, popup and side panel, the server status lamps (looked at every 300 ms), the tray
// icon, import and export of the configuration, and the silent import. It is the view of the
// configuration model (TOpcCfgMgrView): it rebuilds the tree, opens the editors and the waiting
// dialog, and disables what would change the configuration while all devices are refreshed.
//
// Message of the window: WM_MGR_SHOW (1025), from a second start of the manager through the window
// channel of class "TfrmVekVidEviMain": the window comes forward (or its tray icon calls).

#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/UnitVidEviStartup.h"

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QSystemTrayIcon;
class QTimer;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class TfrmAboutDlg;
class TfrmCalcFlow;
class TfrmComPrjGroupEditor;
class TfrmLanPrjGroupEditor;
class TfrmNetPrjEditor;
class TfrmWaitOP;

namespace platform {
class TWindowChannel;
}

class TfrmVekVidEviMain : public QMainWindow, public TOpcCfgMgrView {
    Q_OBJECT
  public:
    static inline const QString kClassName = QStringLiteral("TfrmVekVidEviMain");
    static constexpr int WM_MGR_SHOW = 1025;
    static inline const QString kTitle = QStringLiteral("VEK OPC 管理器");

    // Item data of the tree nodes.
    enum TNodeRole : int {
        NodeKindRole = Qt::UserRole,  // TNodeKind
        NodeImageRole,                // the picture index
        NodeObjectRole,               // the project or IO server, as void*
    };
    enum TNodeKind : int { nkRoot = 0, nkProject = 1, nkIOServer = 2 };

    // Loads the configuration, creates the export folder and resolves the silent import's file.
    explicit TfrmVekVidEviMain(const TMgrCommandLine& commandLine, QWidget* parent = nullptr);
    ~TfrmVekVidEviMain() override;
    TfrmVekVidEviMain(const TfrmVekVidEviMain&) = delete;
    TfrmVekVidEviMain& operator=(const TfrmVekVidEviMain&) = delete;

    // The model's view.
    void RebuildTree() override;
    bool OpenEditor(TOpcCfgPrj& prj) override;
    void WaitForRefresh(TOpcCfgPrj& prj) override;
    void SetBusy(bool busy) override;
    void ConfigSaved(bool ok, const QString& why) override;
    bool ConfirmReplaceUnreadable(const QString& file, const QString& kept) override;

    TOpcCfgMgr& Mgr() const { return *mgr_; }
    QString ProgramDir() const { return programDir_; }
    QString ExportDir() const { return exportDir_; }
    // The silent import's file; empty without one (the import dialog is run instead).
    QString SilentFile() const { return silentFile_; }
    bool IsChannelListening() const;
    // Shows the shared file in the caption.
    void ShowConfigFileInCaption();
    // The silent import: the file, or the import dialog without one; then the program ends.
    void RunSilentImport();
    // A stop request: the running operations are cancelled, nothing more is saved, and the program
    // ends as when the window is closed; the loops of open dialogs end too.
    void Stop();

    // The project of the selected node (a project node or one of its IO servers); null otherwise.
    TOpcCfgPrj* SelectedProject() const;
    // The tree node of the object (a project or an IO server); null when it has none.
    QTreeWidgetItem* NodeOf(const void* object) const;

    // The features other units bring, set to the manager's own at construction; their actions are
    // enabled only while one is set. Remote management of a Net project.
    void SetRemoteManagement(std::function<void(TOpcCfgPrj&)> manage);
    // Imports the variables of a developer project file into the project (then rebuilds the tree
    // and saves the configuration itself).
    void SetDeveloperImport(std::function<void(TOpcCfgPrj&, const QString& file)> import);
    TfrmNetPrjEditor& NetEditor() const { return *frmNetPrjEditor; }
    TfrmCalcFlow& CalcFlow() const { return *frmCalcFlow; }

  signals:
    // The program is to end (exit, window closed, import of an unreadable file, silent import done).
    void Ended();
    // A second start of the manager was ended and this one was brought forward.
    void BroughtForward();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildActions();
    void BuildMenus();
    void BuildForm();
    void BuildTray();
    QAction* NewAction(const char* name, const QString& caption, void (TfrmVekVidEviMain::*slot)());
    void UpdateActions();
    void UpdateServerStatus();
    void EndProgram();
    void BringForward();
    void ShowInTray();
    void RestoreFromTray();
    void AnimateTray();
    void SerialNumberTool();
    void SelectProjectNode(QTreeWidgetItem* item);
    void OnTreeDoubleClick(QTreeWidgetItem* item);
    void OnTreeRightRelease(const QPoint& pos);
    void OnPopup();

    // Actions.
    void ImportConfig();
    void ExportConfig();
    void Exit();
    void About();
    void AddNetDevice();
    void AddComDevice();
    void AddLanDevice();
    void EditDevice();
    void RefreshDevice();
    void RefreshAll();
    void ForceRefreshAll();
    void DeleteDevice();
    void ManageDevice();
    void ImportFromDeveloper();
    // The developer import into the project: the import, then its outcome in a box.
    void ImportDeveloperFile(TOpcCfgPrj& prj, const QString& file);
    void StopRunningServer();

  public:
    QAction* actImportCfg = nullptr;
    QAction* actExportCfg = nullptr;
    QAction* actExit = nullptr;
    QAction* actAbout = nullptr;
    QAction* actPrjAddNet = nullptr;
    QAction* actPrjAddCom = nullptr;
    QAction* actPrjAddLan = nullptr;
    QAction* actPrjSetting = nullptr;
    QAction* actUpdatePrjItem = nullptr;
    QAction* actUpdateAllPrj = nullptr;
    QAction* actForceUpdateAllPrj = nullptr;
    QAction* actPrjDel = nullptr;
    QAction* actPrjManage = nullptr;
    QAction* actImportFromVEKDEV = nullptr;
    QAction* actStopServer = nullptr;

    QTreeWidget* PrjTree = nullptr;
    QWidget* pnlInfo = nullptr;
    QPlainTextEdit* memInfo = nullptr;
    QCheckBox* chkViewInfo = nullptr;
    QLabel* ImgStart = nullptr;
    QLabel* ImgStop = nullptr;
    QToolBar* pnlSide = nullptr;
    QMenu* popPrjGroup = nullptr;
    QTimer* Timer1 = nullptr;
    QSystemTrayIcon* TrayIcon1 = nullptr;  // none when silent or headless

  private:
    TfrmAboutDlg* frmAboutDlg = nullptr;
    TfrmCalcFlow* frmCalcFlow = nullptr;
    TfrmWaitOP* frmWaitOP = nullptr;
    TfrmLanPrjGroupEditor* frmLanPrjGroupEditor = nullptr;
    TfrmNetPrjEditor* frmNetPrjEditor = nullptr;
    TfrmComPrjGroupEditor* frmComPrjGroupEditor = nullptr;
    QTimer* tmTrayAnimation = nullptr;
    int trayFrame_ = 0;
    platform::TWindowChannel* channel_ = nullptr;

    std::unique_ptr<TOpcCfgMgr> mgr_;
    TMgrCommandLine commandLine_;
    QString programDir_;
    QString exportDir_;
    QString silentFile_;
    bool serverRunning_ = false;
    bool busy_ = false;
    bool ended_ = false;
    std::function<void(TOpcCfgPrj&)> manage_;
    std::function<void(TOpcCfgPrj&, const QString&)> developerImport_;
};
