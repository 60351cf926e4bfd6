/*
 * The manager's main window, which also serves as the model's view: TOpcCfgMgr's operations
 * rebuild the tree here, open the editor for the project's kind, run the waiting dialog and switch
 * the busy state. Each tree node stores its kind and a raw pointer to its project or IO server,
 * and ProjectOfNode maps any node back to its project for the actions. A 300 ms timer shows
 * whether the server window exists, and a window channel brings this window forward when another
 * start asks. Minimising hides the window in the tray, and EndProgram ends the program only once.
 */
#include "manager/ui/UnitVidEviMain.h"

#include "common/QmCommonFun.h"
#include "link/LinkContext.h"
#include "manager/model/DeviceRules.h"
#include "manager/model/OpcServerControl.h"
#include "manager/model/UnitOpcCfgMgr_Texts.h"
#include "manager/ui/uAboutDlg.h"
#include "manager/ui/uCalcFlow.h"
#include "manager/ui/uComPrjGroupEditor.h"
#include "manager/ui/uDevManage.h"
#include "manager/ui/uFileDialogs.h"
#include "manager/ui/uInpBox.h"
#include "manager/ui/uLanPrjGroupEditor.h"
#include "manager/ui/uMgrImages.h"
#include "manager/ui/uNetPrjEditor.h"
#include "manager/ui/uWaitOP.h"
#include "platform/DialogService.h"
#include "platform/Folders.h"
#include "platform/ServiceManager.h"
#include "platform/WindowChannel.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

const QString kTrayTitle = QStringLiteral("VEK Opc 管理器");
const QString kTrayBalloon = QStringLiteral("双击图标打开管理器");
constexpr int kStatusPollMs = 300;
constexpr int kTrayFrameMs = 250;
constexpr int kTrayAnimationFrames = 12;  // three rounds, then the plain icon

// An IO server node stands for its parent project; the root and any other node give null. The
// pointer was stored by RebuildTree and stays valid only until the next rebuild.
TOpcCfgPrj* ProjectOfNode(const QTreeWidgetItem* item) {
    if (item == nullptr) {
        return nullptr;
    }
    const int kind = item->data(0, TfrmVekVidEviMain::NodeKindRole).toInt();
    if (kind == TfrmVekVidEviMain::nkIOServer) {
        item = item->parent();
    } else if (kind != TfrmVekVidEviMain::nkProject) {
        return nullptr;
    }
    return item == nullptr
               ? nullptr
               : static_cast<TOpcCfgPrj*>(item->data(0, TfrmVekVidEviMain::NodeObjectRole).value<void*>());
}

}  // namespace

TfrmVekVidEviMain::TfrmVekVidEviMain(const TMgrCommandLine& commandLine, QWidget* parent)
    : QMainWindow(parent), commandLine_(commandLine) {
    setObjectName(QStringLiteral("frmVekVidEviMain"));
    setWindowTitle(kTitle);
    setWindowIcon(ManagerIcon());
    BuildActions();
    BuildMenus();
    BuildForm();

    // The dialogs, in the order of the original start-up.
    frmAboutDlg = new TfrmAboutDlg(this);
    frmCalcFlow = new TfrmCalcFlow(this);
    frmWaitOP = new TfrmWaitOP(this);
    frmLanPrjGroupEditor = new TfrmLanPrjGroupEditor(this);
    frmNetPrjEditor = new TfrmNetPrjEditor(this);
    frmComPrjGroupEditor = new TfrmComPrjGroupEditor(this);
    // The flow estimate and both device hooks are defaults; SetRemoteManagement and
    // SetDeveloperImport can replace them, and an empty hook disables its action.
    frmNetPrjEditor->SetFlowEstimate(
        [this](TfrmNetPrjEditor& editor) { DetailedEstimate(editor, *frmCalcFlow); });
    manage_ = [this](TOpcCfgPrj& prj) { ::ManageDevice(prj, this); };
    developerImport_ = [this](TOpcCfgPrj& prj, const QString& file) { ImportDeveloperFile(prj, file); };

    programDir_ = LongPathName(platform::ProgramDir());
    // Com and Lan devices can be added only when the command line asks for local devices.
    actPrjAddCom->setVisible(commandLine_.ShowLocalDevices);
    actPrjAddLan->setVisible(commandLine_.ShowLocalDevices);

    // The window is the manager's view and outlives it, since the destructor resets mgr_ first.
    // The manager must exist before anything below uses it.
    mgr_ = std::make_unique<TOpcCfgMgr>(TLinkContext(), *this);
    QString why;
    // A load failure is shown only outside a silent import, which runs without a user; either way
    // the configuration is then empty.
    if (!mgr_->LoadConfig(&why) && !commandLine_.SilentImport) {
        ShowError(QStringLiteral("文件错误:") + mgr_->FileName + QLatin1Char('\n') + why, this);
    }
    exportDir_ = programDir_ + QStringLiteral("/工程配置");
    platform::MakePrivatePath(exportDir_);
    // A silent import gets no tray, so TrayIcon1 stays null, and every tray path checks for that.
    if (commandLine_.SilentImport) {
        silentFile_ = ResolveSilentFile(exportDir_, commandLine_.SilentFile);
    } else {
        BuildTray();
    }

    // Listens under the window class name, so another start can find this window and send
    // WM_MGR_SHOW; every other message is ignored.
    channel_ = new platform::TWindowChannel(kClassName, QString(), this);
    channel_->OnMessage = [this](int message) {
        if (message == WM_MGR_SHOW) {
            BringForward();
        }
    };
    channel_->Listen();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(kStatusPollMs);
    connect(Timer1, &QTimer::timeout, this, &TfrmVekVidEviMain::UpdateServerStatus);
    // Called once before the timer starts, so the lamp is right from the first paint instead of
    // 300 ms later.
    UpdateServerStatus();
    Timer1->start();
    UpdateActions();
}

TfrmVekVidEviMain::~TfrmVekVidEviMain() {
    // The projects, which hold the manager as owner, are destroyed while every widget still
    // exists; the child widgets are deleted afterwards by the base class.
    mgr_.reset();  // its projects before the widgets they are shown in
}

// --- form -----------------------------------------------------------------------------------------

QAction* TfrmVekVidEviMain::NewAction(const char* name, const QString& caption,
                                      void (TfrmVekVidEviMain::*slot)()) {
    // Parented to the window, so the same action can sit in the menus, the side bar and the popup
    // at once and shares one enabled state.
    auto* action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    connect(action, &QAction::triggered, this, slot);
    return action;
}

void TfrmVekVidEviMain::BuildActions() {
    actImportCfg =
        NewAction("actImportCfg", QStringLiteral("导入工程配置文件"), &TfrmVekVidEviMain::ImportConfig);
    actExportCfg =
        NewAction("actExportCfg", QStringLiteral("导出工程配置文件"), &TfrmVekVidEviMain::ExportConfig);
    actExit = NewAction("actExit", QStringLiteral("退出 VEK OPC 管理器"), &TfrmVekVidEviMain::Exit);
    actAbout = NewAction("actAbout", QStringLiteral("关于"), &TfrmVekVidEviMain::About);
    actPrjAddNet =
        NewAction("actPrjAddNet", QStringLiteral("添加VEK网络设备"), &TfrmVekVidEviMain::AddNetDevice);
    actPrjAddCom =
        NewAction("actPrjAddCom", QStringLiteral("添加VEK串口设备"), &TfrmVekVidEviMain::AddComDevice);
    actPrjAddLan =
        NewAction("actPrjAddLan", QStringLiteral("添加VEK局域网设备"), &TfrmVekVidEviMain::AddLanDevice);
    actPrjSetting = NewAction("actPrjSetting", QStringLiteral("VEK设备设置"), &TfrmVekVidEviMain::EditDevice);
    actUpdatePrjItem =
        NewAction("actUpdatePrjItem", QStringLiteral("刷新VEK设备"), &TfrmVekVidEviMain::RefreshDevice);
    actUpdateAllPrj =
        NewAction("actUpdateAllPrj", QStringLiteral("刷新全部VEK设备"), &TfrmVekVidEviMain::RefreshAll);
    actForceUpdateAllPrj = NewAction("actForceUpdateAllPrj", QStringLiteral("强制刷新全部VEK设备"),
                                     &TfrmVekVidEviMain::ForceRefreshAll);
    actPrjDel = NewAction("actPrjDel", QStringLiteral("删除VEK设备"), &TfrmVekVidEviMain::DeleteDevice);
    actPrjManage =
        NewAction("actPrjManage", QStringLiteral("VEK设备远程管理"), &TfrmVekVidEviMain::ManageDevice);
    actImportFromVEKDEV = NewAction("actImportFromVEKDEV", QStringLiteral("从VEK Developer导入变量"),
                                    &TfrmVekVidEviMain::ImportFromDeveloper);
    actStopServer =
        NewAction("actStopServer", QStringLiteral("停止服务器"), &TfrmVekVidEviMain::StopRunningServer);
}

void TfrmVekVidEviMain::BuildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("文件"));
    file->setObjectName(QStringLiteral("mnuFile"));
    file->addAction(actImportCfg);
    file->addAction(actExportCfg);
    file->addSeparator();
    file->addAction(actExit);
    QMenu* operate = menuBar()->addMenu(QStringLiteral("操作"));
    operate->setObjectName(QStringLiteral("mnuOperate"));
    operate->addAction(actPrjAddNet);
    operate->addAction(actUpdateAllPrj);
    operate->addAction(actForceUpdateAllPrj);
    QMenu* help = menuBar()->addMenu(QStringLiteral("帮助"));
    help->setObjectName(QStringLiteral("mnuHelp"));
    help->addAction(actAbout);

    // The popup is shown on a right release over a project node; OnPopup hides the refresh and
    // management entries for projects that are not Net each time it opens.
    popPrjGroup = new QMenu(this);
    popPrjGroup->setObjectName(QStringLiteral("popPrjGroup"));
    popPrjGroup->addAction(actPrjSetting);
    popPrjGroup->setDefaultAction(actPrjSetting);
    popPrjGroup->addAction(actUpdatePrjItem);
    popPrjGroup->addAction(actPrjDel);
    popPrjGroup->addSeparator();
    popPrjGroup->addAction(actPrjAddNet);
    popPrjGroup->addAction(actPrjAddCom);
    popPrjGroup->addAction(actPrjAddLan);
    popPrjGroup->addSeparator();
    popPrjGroup->addAction(actImportFromVEKDEV);
    popPrjGroup->addSeparator();
    popPrjGroup->addAction(actPrjManage);
    connect(popPrjGroup, &QMenu::aboutToShow, this, &TfrmVekVidEviMain::OnPopup);
}

void TfrmVekVidEviMain::BuildForm() {
    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);

    pnlSide = new QToolBar(central);
    pnlSide->setObjectName(QStringLiteral("pnlSide"));
    pnlSide->setOrientation(Qt::Vertical);
    pnlSide->setToolButtonStyle(Qt::ToolButtonTextOnly);
    pnlSide->addAction(actImportCfg);
    pnlSide->addAction(actPrjAddCom);
    pnlSide->addAction(actPrjAddLan);
    pnlSide->addAction(actPrjAddNet);
    pnlSide->addAction(actUpdateAllPrj);
    // The filter catches Ctrl + left click on the side bar to open the serial number tool.
    pnlSide->installEventFilter(this);
    layout->addWidget(pnlSide);

    auto* middle = new QVBoxLayout;
    PrjTree = new QTreeWidget(central);
    PrjTree->setObjectName(QStringLiteral("PrjTree"));
    PrjTree->setHeaderHidden(true);
    PrjTree->setColumnCount(1);
    // Installed on the viewport, because the tree's mouse events are delivered there and not to
    // the tree itself.
    PrjTree->viewport()->installEventFilter(this);
    connect(PrjTree, &QTreeWidget::currentItemChanged, this, &TfrmVekVidEviMain::UpdateActions);
    connect(PrjTree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { OnTreeDoubleClick(item); });
    middle->addWidget(PrjTree, 3);

    pnlInfo = new QWidget(central);
    pnlInfo->setObjectName(QStringLiteral("pnlInfo"));
    auto* infoLayout = new QVBoxLayout(pnlInfo);
    infoLayout->setContentsMargins(0, 0, 0, 0);
    memInfo = new QPlainTextEdit(pnlInfo);
    memInfo->setObjectName(QStringLiteral("memInfo"));
    memInfo->setReadOnly(true);
    infoLayout->addWidget(memInfo);
    // Hidden until chkViewInfo is checked, but RebuildTree fills it on every rebuild, so it is up
    // to date when shown.
    pnlInfo->hide();
    middle->addWidget(pnlInfo, 2);
    layout->addLayout(middle, 1);

    auto* right = new QVBoxLayout;
    auto* status = new QGroupBox(QStringLiteral("OpcServer状态:"), central);
    status->setObjectName(QStringLiteral("grpServerState"));
    auto* statusLayout = new QHBoxLayout(status);
    ImgStart = new QLabel(status);
    ImgStart->setObjectName(QStringLiteral("ImgStart"));
    ImgStart->setPixmap(ServerLamp(true));
    ImgStart->setToolTip(QStringLiteral("VekOpcServer"));
    ImgStop = new QLabel(status);
    ImgStop->setObjectName(QStringLiteral("ImgStop"));
    ImgStop->setPixmap(ServerLamp(false));
    statusLayout->addWidget(ImgStart);
    statusLayout->addWidget(ImgStop);
    right->addWidget(status);
    auto* stop = new QToolBar(central);
    stop->addAction(actStopServer);
    right->addWidget(stop);
    chkViewInfo = new QCheckBox(QStringLiteral("详细信息"), central);
    chkViewInfo->setObjectName(QStringLiteral("chkViewInfo"));
    connect(chkViewInfo, &QCheckBox::toggled, pnlInfo, &QWidget::setVisible);
    right->addWidget(chkViewInfo);
    right->addStretch();
    layout->addLayout(right);

    setCentralWidget(central);
    resize(720, 480);
}

void TfrmVekVidEviMain::BuildTray() {
    // Headless, or no system tray: TrayIcon1 stays null, and minimising then leaves the window
    // minimised instead of hiding it.
    if (platform::IsHeadless() || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    TrayIcon1 = new QSystemTrayIcon(ManagerIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(kTrayTitle);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) {
            RestoreFromTray();
        }
    });
    tmTrayAnimation = new QTimer(this);
    tmTrayAnimation->setInterval(kTrayFrameMs);
    connect(tmTrayAnimation, &QTimer::timeout, this, &TfrmVekVidEviMain::AnimateTray);
    TrayIcon1->show();
}

bool TfrmVekVidEviMain::IsChannelListening() const {
    return channel_->IsListening();
}

void TfrmVekVidEviMain::ShowConfigFileInCaption() {
    setWindowTitle(windowTitle() + QStringLiteral("  (") + mgr_->FileName + QLatin1Char(')'));
}

// While busy, the import, add and refresh-all actions and every project action are disabled;
// export, exit and about are never touched here. Stop follows the last polled server state.
void TfrmVekVidEviMain::UpdateActions() {
    const TOpcCfgPrj* selected = SelectedProject();
    const bool project = selected != nullptr;
    for (QAction* action :
         {actImportCfg, actPrjAddNet, actPrjAddCom, actPrjAddLan, actUpdateAllPrj, actForceUpdateAllPrj}) {
        action->setEnabled(!busy_);
    }
    for (QAction* action : {actPrjSetting, actUpdatePrjItem, actPrjDel}) {
        action->setEnabled(!busy_ && project);
    }
    // selected is dereferenced only when project is true, thanks to the short circuit of &&.
    actPrjManage->setEnabled(!busy_ && project && selected->ComType == pkNet && static_cast<bool>(manage_));
    actImportFromVEKDEV->setEnabled(!busy_ && project && static_cast<bool>(developerImport_));
    actStopServer->setEnabled(serverRunning_);
}

void TfrmVekVidEviMain::SetRemoteManagement(std::function<void(TOpcCfgPrj&)> manage) {
    manage_ = std::move(manage);
    UpdateActions();
}

void TfrmVekVidEviMain::SetDeveloperImport(std::function<void(TOpcCfgPrj&, const QString&)> import) {
    developerImport_ = std::move(import);
    UpdateActions();
}

// --- the model's view -----------------------------------------------------------------------------

void TfrmVekVidEviMain::RebuildTree() {
    // Painting is off while the tree is cleared and refilled, so it is drawn once. Clearing
    // deletes every node, so any node pointer kept from before, such as the current item, is
    // invalid afterwards.
    PrjTree->setUpdatesEnabled(false);
    PrjTree->clear();
    // The detail lines are gathered in the same pass, so the tree and the info panel always show
    // the same moment.
    QStringList info;
    auto* root = new QTreeWidgetItem(PrjTree, {QStringLiteral("VekOpcServer")});
    root->setData(0, NodeKindRole, nkRoot);
    root->setData(0, NodeImageRole, static_cast<int>(tiRoot));
    root->setIcon(0, TreeImage(tiRoot));
    for (std::size_t i = 0; i < mgr_->ProjectCount(); ++i) {
        TOpcCfgPrj& prj = mgr_->Project(i);
        AppendProjectInfo(prj, info);
        auto* node = new QTreeWidgetItem(root, {ProjectNodeText(prj)});
        node->setData(0, NodeKindRole, nkProject);
        node->setData(0, NodeImageRole, ProjectNodeImage(prj));
        // The raw pointer stays valid only until the next rebuild, since the manager can erase or
        // replace its projects.
        node->setData(0, TfrmVekVidEviMain::NodeObjectRole, QVariant::fromValue(static_cast<void*>(&prj)));
        node->setIcon(0, TreeImage(ProjectNodeImage(prj)));
        for (std::size_t k = 0; k < prj.IOServers.size(); ++k) {
            TOpcCfgIOServer& io = prj.IO(k);
            auto* ioNode = new QTreeWidgetItem(node, {IOServerNodeText(io)});
            ioNode->setData(0, NodeKindRole, nkIOServer);
            ioNode->setData(0, NodeImageRole, static_cast<int>(tiIOServer));
            ioNode->setData(0, TfrmVekVidEviMain::NodeObjectRole,
                            QVariant::fromValue(static_cast<void*>(&io)));
            ioNode->setIcon(0, TreeImage(tiIOServer));
        }
        node->setExpanded(true);
    }
    root->setExpanded(true);
    memInfo->setPlainText(info.join(QLatin1Char('\n')));
    PrjTree->setUpdatesEnabled(true);
    // The old nodes are gone, so the actions are worked out again for whatever is current now.
    UpdateActions();
}

bool TfrmVekVidEviMain::OpenEditor(TOpcCfgPrj& prj) {
    // Each kind has its own modal editor; an unknown kind opens none and counts as cancelled.
    switch (prj.ComType) {
        case pkNet:
            return frmNetPrjEditor->ExecuteNetEditor(prj);
        case pkCom:
            return frmComPrjGroupEditor->ExecuteComEditor(prj);
        case pkLan:
            return frmLanPrjGroupEditor->ExecuteLanEditor(prj);
        default:
            return false;
    }
}

void TfrmVekVidEviMain::WaitForRefresh(TOpcCfgPrj& prj) {
    frmWaitOP->WaitForRefresh(prj);
}

void TfrmVekVidEviMain::SetBusy(bool busy) {
    busy_ = busy;
    // The tree is disabled too, so no node can be chosen or double-clicked while a refresh of all
    // devices runs.
    PrjTree->setEnabled(!busy);
    UpdateActions();
}

bool TfrmVekVidEviMain::ConfirmReplaceUnreadable(const QString& file, const QString& kept) {
    // The silent import replaces the configuration by intent.
    return commandLine_.SilentImport ||
           AskYesNo(QStringLiteral("文件%1已损坏，无法读取。\n保存会用当前的配置替换它，损坏的文件保留为%2。\n是否保存?")
                        .arg(file, kept),
                    this);
}

void TfrmVekVidEviMain::ConfigSaved(bool ok, const QString& why) {
    // Only failures are shown, in the status bar, with the reason SaveConfig gave; a successful
    // save stays silent.
    if (!ok) {
        statusBar()->showMessage(mgr_->FileName + QStringLiteral(": ") + why);
    }
}

// --- tree -----------------------------------------------------------------------------------------

TOpcCfgPrj* TfrmVekVidEviMain::SelectedProject() const {
    return ProjectOfNode(PrjTree->currentItem());
}

QTreeWidgetItem* TfrmVekVidEviMain::NodeOf(const void* object) const {
    // A linear search over every node, comparing stored pointers; null when the object has no
    // node, for example after it was deleted and the tree rebuilt.
    for (QTreeWidgetItemIterator it(PrjTree); *it != nullptr; ++it) {
        if ((*it)->data(0, TfrmVekVidEviMain::NodeObjectRole).value<void*>() == object) {
            return *it;
        }
    }
    return nullptr;
}

void TfrmVekVidEviMain::SelectProjectNode(QTreeWidgetItem* item) {
    // Choosing an IO server node selects its project node, so the actions always act on a project.
    if (item != nullptr && item->data(0, NodeKindRole).toInt() == nkIOServer) {
        item = item->parent();
    }
    PrjTree->setCurrentItem(item);
    UpdateActions();
}

void TfrmVekVidEviMain::OnTreeDoubleClick(QTreeWidgetItem* item) {
    // Double-clicking an empty area or the root does nothing, and neither does any double click
    // while busy.
    if (ProjectOfNode(item) == nullptr || busy_) {
        return;
    }
    SelectProjectNode(item);
    // trigger runs EditDevice, which acts on the project node just selected.
    actPrjSetting->trigger();
}

void TfrmVekVidEviMain::OnTreeRightRelease(const QPoint& pos) {
    QTreeWidgetItem* item = PrjTree->itemAt(pos);
    // A right release over empty space or the root shows no popup.
    if (ProjectOfNode(item) == nullptr) {
        return;
    }
    SelectProjectNode(item);
    popPrjGroup->popup(PrjTree->viewport()->mapToGlobal(pos));
}

void TfrmVekVidEviMain::OnPopup() {
    const TOpcCfgPrj* prj = SelectedProject();
    const bool net = prj != nullptr && prj->ComType == pkNet;
    actUpdatePrjItem->setVisible(net);
    actPrjManage->setVisible(net);
}

bool TfrmVekVidEviMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Right releases on the tree's viewport open the popup but are still passed on, so the
        // tree keeps its own handling.
        if (watched == PrjTree->viewport() && mouse->button() == Qt::RightButton) {
            OnTreeRightRelease(mouse->position().toPoint());
        } else if (watched == pnlSide && mouse->button() == Qt::LeftButton &&
                   mouse->modifiers().testFlag(Qt::ControlModifier)) {
            SerialNumberTool();
            // The Ctrl click is consumed, so the side bar does not also act on it.
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// --- server status ---------------------------------------------------------------------------------

void TfrmVekVidEviMain::UpdateServerStatus() {
    // Polled every 300 ms by Timer1: the lamps and the stop action follow whether the server's
    // window exists.
    serverRunning_ = IsServerRunning();
    ImgStart->setVisible(serverRunning_);
    ImgStop->setVisible(!serverRunning_);
    actStopServer->setEnabled(serverRunning_);
}

void TfrmVekVidEviMain::StopRunningServer() {
    StopServer();
}

// --- tray and the program's end ------------------------------------------------------------------

void TfrmVekVidEviMain::EndProgram() {
    // Any second call returns at once, so Ended is emitted and the tray hidden only once,
    // whichever path ends the program.
    if (ended_) {
        return;
    }
    ended_ = true;
    Timer1->stop();
    if (TrayIcon1 != nullptr) {
        TrayIcon1->hide();
    }
    emit Ended();
}

void TfrmVekVidEviMain::Stop() {
    // The manager is shut down first, so cancelled operations save nothing; QCoreApplication::exit
    // then also ends any nested wait loop.
    mgr_->Shutdown();
    EndProgram();
    QCoreApplication::exit(0);
}

void TfrmVekVidEviMain::closeEvent(QCloseEvent* event) {
    // The close is accepted and the program ended; unlike Stop, this neither shuts the manager
    // down nor exits the event loop itself.
    event->accept();
    EndProgram();
}

void TfrmVekVidEviMain::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Deferred through a zero timer, so the window is hidden only after the state change has been
    // fully handled.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayIcon1 != nullptr) {
        // Minimising hides the window in the tray (not while a silent import runs: it has no tray).
        QTimer::singleShot(0, this, [this] {
            hide();
            ShowInTray();
        });
    }
}

void TfrmVekVidEviMain::ShowInTray() {
    TrayIcon1->show();
    // Each hide restarts the animation from frame 0 and shows the balloon again.
    trayFrame_ = 0;
    tmTrayAnimation->start();
    TrayIcon1->showMessage(kTrayTitle, kTrayBalloon);
}

void TfrmVekVidEviMain::AnimateTray() {
    ++trayFrame_;
    // At 250 ms a tick, frames 1 to 11 show ManagerIcon(trayFrame_ % kTrayFrames); the 12th tick,
    // 3 s after the start, stops the timer and restores the plain icon.
    if (trayFrame_ >= kTrayAnimationFrames) {
        tmTrayAnimation->stop();
        TrayIcon1->setIcon(ManagerIcon());
        return;
    }
    TrayIcon1->setIcon(ManagerIcon(trayFrame_ % kTrayFrames));
}

void TfrmVekVidEviMain::RestoreFromTray() {
    // showNormal also undoes the minimised state left behind by changeEvent.
    showNormal();
    raise();
    activateWindow();
}

void TfrmVekVidEviMain::BringForward() {
    // Emitted first, whatever happens to the window below.
    emit BroughtForward();
    if (isVisible()) {
        RestoreFromTray();
    } else if (TrayIcon1 != nullptr) {
        // A hidden window with a tray only shows the tray icon and its balloon; the user then
        // double-clicks it to restore.
        ShowInTray();
    } else {
        // No window and no tray, as in a silent import: the request is only logged.
        platform::ServiceLog(
            platform::LogPriority::Notice,
            QStringLiteral("VekVidEvi: another start of the manager was ended; this one runs on"));
    }
}

// --- actions ---------------------------------------------------------------------------------------

void TfrmVekVidEviMain::ImportConfig() {
    // The action is disabled while busy; this guards the other paths that call the method, such as
    // RunSilentImport.
    if (mgr_->IsRefreshingAll()) {
        return;
    }
    const QString file = FileDialogs().Choose(this, ConfigOpenDialog(), exportDir_);
    if (file.isEmpty()) {
        return;
    }
    // A failed import shows the error and then ends the program.
    if (!mgr_->ImportConfig(file)) {
        ShowError(QStringLiteral("文件错误:") + file, this);
        EndProgram();
    }
}

void TfrmVekVidEviMain::ExportConfig() {
    // Not refused while busy, matching the manager, since export only writes a separate file.
    const QString file = FileDialogs().Choose(this, ConfigSaveDialog(), exportDir_);
    if (file.isEmpty()) {
        return;
    }
    QString why;
    if (!mgr_->ExportConfig(file, &why)) {
        statusBar()->showMessage(file + QStringLiteral(": ") + why);
    }
}

void TfrmVekVidEviMain::RunSilentImport() {
    // Without a resolved file the user picks one in the dialog; either way, success or not, the
    // program ends afterwards.
    if (silentFile_.isEmpty()) {
        ImportConfig();
    } else if (!mgr_->ImportConfig(silentFile_)) {
        ShowError(QStringLiteral("文件错误:") + silentFile_, this);
    }
    EndProgram();
}

void TfrmVekVidEviMain::Exit() {
    close();
}

void TfrmVekVidEviMain::About() {
    frmAboutDlg->ShowAbout();
}

void TfrmVekVidEviMain::AddNetDevice() {
    // The result is ignored: the manager reports its changes through the view, by rebuilding the
    // tree and calling ConfigSaved.
    mgr_->AddNetProject();
}

void TfrmVekVidEviMain::AddComDevice() {
    mgr_->AddComProject();
}

void TfrmVekVidEviMain::AddLanDevice() {
    mgr_->AddLanProject();
}

void TfrmVekVidEviMain::EditDevice() {
    if (TOpcCfgPrj* prj = SelectedProject()) {
        mgr_->EditProject(*prj);
    }
}

void TfrmVekVidEviMain::RefreshDevice() {
    if (TOpcCfgPrj* prj = SelectedProject()) {
        mgr_->RefreshProject(*prj);
    }
}

void TfrmVekVidEviMain::RefreshAll() {
    mgr_->RefreshAllProjects(false);
}

void TfrmVekVidEviMain::ForceRefreshAll() {
    mgr_->RefreshAllProjects(true);
}

void TfrmVekVidEviMain::DeleteDevice() {
    TOpcCfgPrj* prj = SelectedProject();
    if (prj == nullptr) {
        return;
    }
    // The user confirms here, as DeleteProject expects; the message shows the project's Name as
    // its serial together with its display name.
    if (AskYesNo(QStringLiteral("是否要删除该设备?\n设备序号: ") + prj->Name + QStringLiteral("\n显示名:") +
                     prj->DispName,
                 this)) {
        mgr_->DeleteProject(*prj);
    }
}

void TfrmVekVidEviMain::ManageDevice() {
    TOpcCfgPrj* prj = SelectedProject();
    if (prj != nullptr && manage_) {
        // The hook may have been cleared through SetRemoteManagement; an empty one does nothing.
        manage_(*prj);
    }
}

void TfrmVekVidEviMain::ImportFromDeveloper() {
    TOpcCfgPrj* prj = SelectedProject();
    if (prj == nullptr || !developerImport_) {
        return;
    }
    const QString file = FileDialogs().Choose(this, DeveloperOpenDialog(), exportDir_);
    if (!file.isEmpty()) {
        // The hook gets the chosen file; by default it is ImportDeveloperFile, which reports
        // success or failure in a dialog.
        developerImport_(*prj, file);
    }
}

void TfrmVekVidEviMain::ImportDeveloperFile(TOpcCfgPrj& prj, const QString& file) {
    if (mgr_->ImportFromDeveloper(prj, file)) {
        ShowInfo(QStringLiteral("导入成功！"), this);
    } else {
        ShowError(QStringLiteral("导入失败！文件错误:") + file, this);
    }
}

void TfrmVekVidEviMain::SerialNumberTool() {
    QString serial;
    // Opened by Ctrl + left click on the side bar. A cancelled input does nothing, and nothing is
    // shown when CorrectSerial returns an empty string.
    if (!InputText(this, serial, QStringLiteral("请输入11位的设备序号"))) {
        return;
    }
    const QString correct = CorrectSerial(serial);
    if (!correct.isEmpty()) {
        ShowInfo(QStringLiteral("正确的序号是： ") + correct, this);
    }
}
