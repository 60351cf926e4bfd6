// The manager's main window with its real model under the offscreen platform: the tree, the
// actions and menus, the popup, the server status and stop, import, export and the silent import,
// the serial-number tool, the message of a second start and the small dialogs.

#include "ManagerGuiSupport.h"
#include "common/ObjStore.h"
#include "common/OpcCfgPlain.h"
#include "common/QmCommonFun.h"
#include "link/LinkStates.h"
#include "manager/ui/UnitVidEviMain.h"
#include "manager/ui/uAboutDlg.h"
#include "manager/ui/uCalcFlow.h"
#include "manager/ui/uComPrjGroupEditor.h"
#include "manager/ui/uInpBox.h"
#include "manager/ui/uMgrImages.h"
#include "manager/ui/uNetPrjEditor.h"
#include "manager/ui/uWaitOP.h"
#include "platform/Folders.h"
#include "platform/WindowChannel.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QUdpSocket>

#include <memory>
#include <tuple>
#include <vector>

using mgrgui::OnModal;
using mgrgui::Recorders;

namespace {

// A network module that sends nowhere: a project with one shows its net error in the tree.
class QuietTransport : public TNetTransport {
  public:
    // Claims to have sent every byte, so the project has a working-looking transport while nothing
    // leaves the process.
    int Send(const std::uint8_t* /*bytes*/, int length) override { return length; }
    QString HostText() const override { return QStringLiteral("login.test"); }
    int RemotePort() const override { return 7250; }
};

QString ConfigFile() {
    // The manager's shared configuration file in the program folder. SetUp removes it, so whether
    // it exists shows whether anything saved.
    return platform::ProgramFile(QStringLiteral("VekOpc.Dat"));
}

// The number of projects in a configuration file, as another program reads it; -1 unreadable.
int ProjectsIn(const QString& file) {
    TOpcPlainCfgFile cfg;
    // Reads through the plain loader, independent of the window's model, so the count reflects
    // what actually reached disk.
    return LoadFromFile(cfg, file) ? static_cast<int>(cfg.Projects.size()) : -1;
}

// A configuration file with one Net project per display name.
void WriteConfig(const QString& file, const QStringList& names) {
    TOpcPlainCfgFile cfg;
    for (const QString& name : names) {
        cfg.Projects.push_back(cfg.NewNetPrj());
        cfg.Projects.back()->DispName = name;
        cfg.Projects.back()->Name = QStringLiteral("12345678903");
    }
    ASSERT_TRUE(SaveToFile(cfg, file));
}

QStringList ActionTexts(const QList<QAction*>& actions) {
    QStringList texts;
    for (const QAction* action : actions) {
        // Separators become "-", so menu layouts compare as plain string lists.
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return texts;
}

class ManagerMainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removing the configuration, its .bad copy and the export folder gives every test the
        // same empty start. It also does so for each SilentImport case, which calls SetUp again.
        QFile::remove(ConfigFile());
        QFile::remove(ConfigFile() + ".bad");
        QDir(platform::ProgramDir() + QStringLiteral("/工程配置")).removeRecursively();
    }
    void TearDown() override { window_.reset(); }

    TfrmVekVidEviMain& Open(const TMgrCommandLine& line = {}) {
        // The old window is destroyed first, so at most one window exists at a time.
        window_.reset();
        window_ = std::make_unique<TfrmVekVidEviMain>(line);
        // A new spy is made for each window, so ended_ counts only the current window's Ended
        // signals.
        ended_ = std::make_unique<QSignalSpy>(window_.get(), &TfrmVekVidEviMain::Ended);
        return *window_;
    }
    // Shown, so that the tree lays out its nodes for the mouse.
    TfrmVekVidEviMain& OpenShown(const TMgrCommandLine& line = {}) {
        TfrmVekVidEviMain& w = Open(line);
        w.show();
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns
        // a reference.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        return w;
    }

    TOpcCfgPrj& Add(std::int32_t kind, const QString& dispName) {
        TOpcCfgMgr& mgr = window_->Mgr();
        // Any kind other than pkNet or pkCom makes a LAN project.
        mgr.Projects.push_back(kind == pkNet   ? mgr.NewNetPrj()
                               : kind == pkCom ? mgr.NewComPrj()
                                               : mgr.NewLanPrj());
        TOpcCfgPrj& prj = mgr.Project(mgr.ProjectCount() - 1);
        prj.DispName = dispName;
        prj.Name = QStringLiteral("12345678903");
        return prj;
    }
    // A Net project whose login server is the socket, which answers nothing.
    TOpcCfgPrj& AddNetAt(const QUdpSocket& server, const QString& dispName) {
        TOpcCfgPrj& prj = Add(pkNet, dispName);
        prj.Password = QStringLiteral("secret");
        prj.Address = QStringLiteral("127.0.0.1");
        // The silent socket's bound port, so login requests land where the test can inspect them.
        prj.Port = server.localPort();
        return prj;
    }
    static TOpcCfgIOServer& AddIO(TOpcCfgPrj& prj, const QString& name, int vars) {
        prj.IOServers.push_back(prj.NewIOServer());
        TOpcCfgIOServer& io = prj.IO(prj.IOServers.size() - 1);
        io.Name = name;
        for (int i = 0; i < vars; ++i) {
            // The fifth field is the network type, 3 here, the same field the estimate test
            // varies. The last field is Hide, so every variable is visible.
            io.Vars.push_back(TOpcCfgVar{i, QStringLiteral("V%1").arg(i), 2, 0, 3, false});
        }
        return io;
    }

    // The single top-level node under which all projects hang.
    QTreeWidgetItem* Root() const { return window_->PrjTree->topLevelItem(0); }
    QPoint Center(const QTreeWidgetItem* item) const {
        // Only meaningful once the window is shown and the tree has laid out its items.
        return window_->PrjTree->visualItemRect(item).center();
    }

    Recorders rec_;
    std::unique_ptr<TfrmVekVidEviMain> window_;
    std::unique_ptr<QSignalSpy> ended_;
};

TEST_F(ManagerMainWindow, TreeShowsProjectsWithErrorsAndIOServersWithCounts) {
    TfrmVekVidEviMain& w = Open();
    TOpcCfgPrj& a = Add(pkNet, "甲");
    // With a transport, a's password error becomes part of its node text and its image differs
    // from b's.
    a.Net = std::make_unique<QuietTransport>();
    a.NetError = nePassword;
    AddIO(a, "Main", 12);
    TOpcCfgPrj& b = Add(pkNet, "乙");
    b.NetError = nePassword;  // no network module: no error shown
    AddIO(b, "B1", 0);
    TOpcCfgPrj& c = Add(pkCom, "丙");
    // The IO server's error comes before the variable count, joined by a comma.
    AddIO(c, "C1", 2).IOError = neVarConfig;
    TOpcCfgPrj& d = Add(pkLan, "丁");
    d.Net = std::make_unique<QuietTransport>();
    d.NetError = neComm;
    // The tree is rebuilt explicitly, because Add changes the model without the window noticing.
    w.RebuildTree();

    ASSERT_EQ(w.PrjTree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = Root();
    EXPECT_EQ(root->text(0), "VekOpcServer");
    EXPECT_EQ(root->data(0, TfrmVekVidEviMain::NodeImageRole).toInt(), 1);
    EXPECT_TRUE(root->isExpanded());
    ASSERT_EQ(root->childCount(), 4);
    const struct {
        QString text;
        int image;
        QStringList children;
    } expected[] = {
        {"甲(" + NetErrorText(nePassword) + ")", 5, {"Main(12个变量)"}},
        {"乙", 2, {"B1(获取变量出错)"}},
        {"丙", 6, {"C1(" + NetErrorText(neVarConfig) + ",2个变量)"}},
        {"丁(" + NetErrorText(neComm) + ")", 6, {}},
    };
    // Guards against the two texts being equal, which would let swapped errors pass the checks
    // above.
    ASSERT_NE(NetErrorText(nePassword), NetErrorText(neComm));
    for (int i = 0; i < 4; ++i) {
        const QTreeWidgetItem* node = root->child(i);
        EXPECT_EQ(node->text(0), expected[i].text);
        EXPECT_EQ(node->data(0, TfrmVekVidEviMain::NodeImageRole).toInt(), expected[i].image);
        EXPECT_TRUE(node->isExpanded());
        QStringList children;
        for (int k = 0; k < node->childCount(); ++k) {
            children << node->child(k)->text(0);
            EXPECT_EQ(node->child(k)->data(0, TfrmVekVidEviMain::NodeImageRole).toInt(), 3);
        }
        EXPECT_EQ(children, expected[i].children);
    }
    // NodeOf maps model objects, both projects and IO servers, back to their tree nodes.
    EXPECT_EQ(w.NodeOf(&c), root->child(2));
    EXPECT_EQ(w.NodeOf(&c.IO(0)), root->child(2)->child(0));

    // The detailed information, hidden until asked for.
    const QStringList info = w.memInfo->toPlainText().split('\n');
    ASSERT_GE(info.size(), 4);
    EXPECT_EQ(info[0], "<服务器连接:>甲");
    EXPECT_EQ(info[1], "ErrCode=" + NetErrorText(nePassword));
    // Only the header lines, which start with "<", are compared: each project followed by its IO
    // servers, in tree order.
    EXPECT_EQ(info.filter("<").join('|'),
              "<服务器连接:>甲|<VEK设备连接:>Main|<服务器连接:>乙|<VEK设备连接:>B1|<服务器连接:>丙|"
              "<VEK设备连接:>C1|<服务器连接:>丁");
    // isVisibleTo the window is used because the window itself is never shown here.
    EXPECT_FALSE(w.pnlInfo->isVisibleTo(&w));
    w.chkViewInfo->setChecked(true);
    EXPECT_TRUE(w.pnlInfo->isVisibleTo(&w));
}

TEST_F(ManagerMainWindow, ActionsMenusPopupAndSidePanel) {
    TfrmVekVidEviMain& w = Open();
    const struct {
        QAction* action;
        const char* name;
        QString caption;
    } actions[] = {
        {w.actImportCfg, "actImportCfg", "导入工程配置文件"},
        {w.actExportCfg, "actExportCfg", "导出工程配置文件"},
        {w.actExit, "actExit", "退出 VEK OPC 管理器"},
        {w.actAbout, "actAbout", "关于"},
        {w.actPrjAddNet, "actPrjAddNet", "添加VEK网络设备"},
        {w.actPrjAddCom, "actPrjAddCom", "添加VEK串口设备"},
        {w.actPrjAddLan, "actPrjAddLan", "添加VEK局域网设备"},
        {w.actPrjSetting, "actPrjSetting", "VEK设备设置"},
        {w.actUpdatePrjItem, "actUpdatePrjItem", "刷新VEK设备"},
        {w.actUpdateAllPrj, "actUpdateAllPrj", "刷新全部VEK设备"},
        {w.actForceUpdateAllPrj, "actForceUpdateAllPrj", "强制刷新全部VEK设备"},
        {w.actPrjDel, "actPrjDel", "删除VEK设备"},
        {w.actPrjManage, "actPrjManage", "VEK设备远程管理"},
        {w.actImportFromVEKDEV, "actImportFromVEKDEV", "从VEK Developer导入变量"},
        {w.actStopServer, "actStopServer", "停止服务器"},
    };
    for (const auto& a : actions) {
        EXPECT_EQ(a.action->objectName(), a.name);
        EXPECT_EQ(a.action->text(), a.caption) << a.name;
    }
    EXPECT_EQ(w.windowTitle(), "VEK OPC 管理器");
    // The caption gains the configuration file's path only after this call.
    w.ShowConfigFileInCaption();
    EXPECT_EQ(w.windowTitle(), "VEK OPC 管理器  (" + ConfigFile() + ")");

    const QList<QAction*> menus = w.menuBar()->actions();
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(ActionTexts(menus), QStringList({"文件", "操作", "帮助"}));
    EXPECT_EQ(ActionTexts(menus[0]->menu()->actions()),
              QStringList({"导入工程配置文件", "导出工程配置文件", "-", "退出 VEK OPC 管理器"}));
    EXPECT_EQ(ActionTexts(menus[1]->menu()->actions()),
              QStringList({"添加VEK网络设备", "刷新全部VEK设备", "强制刷新全部VEK设备"}));
    EXPECT_EQ(ActionTexts(menus[2]->menu()->actions()), QStringList({"关于"}));
    EXPECT_EQ(ActionTexts(w.pnlSide->actions()),
              QStringList({"导入工程配置文件", "添加VEK串口设备", "添加VEK局域网设备", "添加VEK网络设备",
                           "刷新全部VEK设备"}));
    EXPECT_EQ(
        ActionTexts(w.popPrjGroup->actions()),
        QStringList({"VEK设备设置", "刷新VEK设备", "删除VEK设备", "-", "添加VEK网络设备", "添加VEK串口设备",
                     "添加VEK局域网设备", "-", "从VEK Developer导入变量", "-", "VEK设备远程管理"}));
    EXPECT_EQ(w.popPrjGroup->defaultAction(), w.actPrjSetting);

    // The serial and LAN device actions only with "-L".
    EXPECT_FALSE(w.actPrjAddCom->isVisible());
    EXPECT_FALSE(w.actPrjAddLan->isVisible());
    // The command line fields as used throughout: the silent flag, the silent argument, then the
    // local flag that shows the serial and LAN actions.
    TfrmVekVidEviMain& local = Open({false, QString(), true});
    EXPECT_TRUE(local.actPrjAddCom->isVisible());
    EXPECT_TRUE(local.actPrjAddLan->isVisible());
    EXPECT_FALSE(local.TrayIcon1 != nullptr);  // headless: no tray
}

TEST_F(ManagerMainWindow, PopupOffersRefreshAndManagementForNetProjectsOnly) {
    TfrmVekVidEviMain& w = OpenShown();
    TOpcCfgPrj& net = Add(pkNet, "网络");
    AddIO(net, "N1", 1);
    TOpcCfgPrj& com = Add(pkCom, "串口");
    w.RebuildTree();
    const struct {
        QTreeWidgetItem* node;
        const TOpcCfgPrj* selected;  // null: no popup
        bool netItems;
    } cases[] = {
        {w.NodeOf(&net), &net, true},
        {w.NodeOf(&com), &com, false},
        {w.NodeOf(&net.IO(0)), &net, true},  // an IO server node selects its project
        {Root(), nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node->text(0).toStdString());
        // The current item is cleared, so the right click itself must select the node.
        w.PrjTree->setCurrentItem(nullptr);
        // A right click over a node opens popPrjGroup without blocking, so its visibility can be
        // read right after.
        QTest::mouseClick(w.PrjTree->viewport(), Qt::RightButton, {}, Center(c.node));
        EXPECT_EQ(w.popPrjGroup->isVisible(), c.selected != nullptr);
        if (c.selected != nullptr) {
            EXPECT_EQ(w.SelectedProject(), c.selected);
            EXPECT_EQ(w.actUpdatePrjItem->isVisible(), c.netItems);
            EXPECT_EQ(w.actPrjManage->isVisible(), c.netItems);
            // Hidden, so the next case starts with no popup open.
            w.popPrjGroup->hide();
        }
    }
}

TEST_F(ManagerMainWindow, DoubleClickOnAnIOServerEditsItsProject) {
    TfrmVekVidEviMain& w = OpenShown();
    TOpcCfgPrj& net = Add(pkNet, "网络");
    net.Name = "00000000009";
    AddIO(net, "N1", 1);
    w.RebuildTree();
    QString opened;
    // Queued before the clicks, because the editor runs its modal loop inside mouseDClick and the
    // callback fires from that loop.
    OnModal([&](QWidget* modal) {
        auto* editor = qobject_cast<TfrmNetPrjEditor*>(modal);
        ASSERT_NE(editor, nullptr);
        opened = editor->edtGroup->text();
        // Rejecting lets the double-click handler return, so the test continues.
        editor->reject();
    });
    // A double click: the first click, then the second, which QTest sends as the double click.
    QTest::mouseClick(w.PrjTree->viewport(), Qt::LeftButton, {}, Center(w.NodeOf(&net.IO(0))));
    QTest::mouseDClick(w.PrjTree->viewport(), Qt::LeftButton, {}, Center(w.NodeOf(&net.IO(0))));
    EXPECT_EQ(opened, "00000000009");
    EXPECT_EQ(w.SelectedProject(), &net);
    EXPECT_FALSE(QFile::exists(ConfigFile()));  // cancelled: nothing saved
}

TEST_F(ManagerMainWindow, AddingADeviceThroughItsEditorSavesIt) {
    // Opened with the local flag, since the serial-device action is hidden otherwise.
    TfrmVekVidEviMain& w = Open({false, QString(), true});
    OnModal([&](QWidget* modal) {
        auto* editor = qobject_cast<TfrmComPrjGroupEditor*>(modal);
        ASSERT_NE(editor, nullptr);
        editor->edtComNum->setText("4");
        editor->edtDispName->setText("串口4");
        // The editor closes through its OK button, so trigger() below returns with the project
        // added.
        QTest::mouseClick(editor->btnDlgOk, Qt::LeftButton);
    });
    w.actPrjAddCom->trigger();
    // A single action puts the new project in the model, the tree and the saved file.
    ASSERT_EQ(w.Mgr().ProjectCount(), 1u);
    EXPECT_EQ(Root()->child(0)->text(0), "串口4");
    EXPECT_EQ(ProjectsIn(ConfigFile()), 1);

    // A new Net device with the auto-refresh box cleared is saved and not refreshed.
    OnModal([&](QWidget* modal) {
        auto* editor = qobject_cast<TfrmNetPrjEditor*>(modal);
        ASSERT_NE(editor, nullptr);
        EXPECT_TRUE(editor->chkAutoRefresh->isVisible());
        editor->chkAutoRefresh->setChecked(false);
        editor->edtGroup->setText("12345678903");
        editor->edtDispName->setText("网络");
        QTest::mouseClick(editor->btnDlgOk, Qt::LeftButton);
    });
    w.actPrjAddNet->trigger();
    ASSERT_EQ(w.Mgr().ProjectCount(), 2u);
    EXPECT_EQ(w.Mgr().Project(1).NetState, nsIdle);  // no refresh started
    EXPECT_EQ(ProjectsIn(ConfigFile()), 2);
}

TEST_F(ManagerMainWindow, DeleteAsksAndDeletesOnYes) {
    TfrmVekVidEviMain& w = Open();
    TOpcCfgPrj& prj = Add(pkNet, "甲");
    w.RebuildTree();
    // The question names the serial and the display name of the selected project.
    const QString question = "是否要删除该设备?\n设备序号: 12345678903\n显示名:甲";
    w.PrjTree->setCurrentItem(w.NodeOf(&prj));
    // One queued No answers the confirmation: nothing is removed and nothing is saved.
    rec_.boxes.answers = {platform::MsgResult::No};
    w.actPrjDel->trigger();
    ASSERT_EQ(rec_.boxes.Texts(), QStringList{question});
    EXPECT_EQ(rec_.boxes.boxes[0].Buttons, platform::MsgButtons::YesNo);
    EXPECT_EQ(w.Mgr().ProjectCount(), 1u);
    EXPECT_FALSE(QFile::exists(ConfigFile()));

    // The same project is selected again, now to be confirmed with Yes.
    w.PrjTree->setCurrentItem(w.NodeOf(&prj));
    rec_.boxes.answers = {platform::MsgResult::Yes};
    w.actPrjDel->trigger();
    EXPECT_EQ(w.Mgr().ProjectCount(), 0u);
    EXPECT_EQ(Root()->childCount(), 0);
    // Deleting saves at once, so the file exists afterwards with zero projects.
    EXPECT_EQ(ProjectsIn(ConfigFile()), 0);
}

TEST_F(ManagerMainWindow, FeatureActionsFollowTheSelectedProjectsKind) {
    TfrmVekVidEviMain& w = Open(TMgrCommandLine{false, {}, true});
    TOpcCfgPrj& net = Add(pkNet, "甲");
    TOpcCfgPrj& com = Add(pkCom, "乙");
    w.RebuildTree();
    // The Net editor's flow-estimate button is enabled here, before any project is selected.
    EXPECT_TRUE(w.NetEditor().btnFlowCalc->isEnabled());
    // With the root selected there is no project, so both project actions are disabled.
    w.PrjTree->setCurrentItem(Root());
    EXPECT_FALSE(w.actPrjManage->isEnabled());
    EXPECT_FALSE(w.actImportFromVEKDEV->isEnabled());
    w.PrjTree->setCurrentItem(w.NodeOf(&net));
    EXPECT_TRUE(w.actPrjManage->isEnabled());
    EXPECT_TRUE(w.actImportFromVEKDEV->isEnabled());
    w.PrjTree->setCurrentItem(w.NodeOf(&com));
    EXPECT_FALSE(w.actPrjManage->isEnabled());  // Net devices only
    EXPECT_TRUE(w.actImportFromVEKDEV->isEnabled());

    // Replaced features are what the actions run.
    std::vector<const TOpcCfgPrj*> managed;
    // Both features are replaced, so the test sees which project, and which file, each action
    // passes on.
    w.SetRemoteManagement([&](TOpcCfgPrj& p) { managed.push_back(&p); });
    std::vector<QString> imported;
    w.SetDeveloperImport([&](TOpcCfgPrj& p, const QString& file) {
        EXPECT_EQ(&p, &net);
        imported.push_back(file);
    });
    w.PrjTree->setCurrentItem(w.NodeOf(&net));
    w.actPrjManage->trigger();
    EXPECT_EQ(managed, std::vector<const TOpcCfgPrj*>{&net});

    // With no queued file the dialog answers empty and the import callback is not reached. The
    // request is still recorded in asked.
    w.actImportFromVEKDEV->trigger();  // cancelled
    rec_.files.files = {"/data/pump.VEKPRJ"};
    w.actImportFromVEKDEV->trigger();
    EXPECT_EQ(imported, std::vector<QString>{"/data/pump.VEKPRJ"});
    ASSERT_EQ(rec_.files.asked.size(), 2u);
    // The first, cancelled request already carries the full spec.
    const TFileDialogSpec& spec = rec_.files.asked[0].Spec;
    EXPECT_EQ(spec.Title, "从VEK Developer导入变量");
    EXPECT_EQ(spec.Filter, "VEK工程(*.VEKPRJ)");
    EXPECT_EQ(spec.DefaultSuffix, "VEKPRJ");
    EXPECT_TRUE(spec.MustExist);
    EXPECT_FALSE(spec.Save);
    EXPECT_EQ(rec_.files.asked[0].Folder, w.ExportDir());

    // While all devices are refreshed the tree and what changes the configuration are disabled.
    w.SetBusy(true);
    EXPECT_FALSE(w.PrjTree->isEnabled());
    for (QAction* action : {w.actPrjAddNet, w.actPrjAddCom, w.actUpdateAllPrj, w.actPrjManage, w.actImportCfg,
                            w.actPrjDel, w.actPrjSetting, w.actImportFromVEKDEV}) {
        EXPECT_FALSE(action->isEnabled()) << action->objectName().toStdString();
    }
    // Export only reads the configuration, so it stays enabled while busy.
    EXPECT_TRUE(w.actExportCfg->isEnabled());
    w.SetBusy(false);
    EXPECT_TRUE(w.PrjTree->isEnabled());
    EXPECT_TRUE(w.actPrjAddNet->isEnabled());
    // After SetBusy(false), the actions again follow the selected Net project.
    EXPECT_TRUE(w.actPrjManage->isEnabled());
}

// A developer project file with the variables (name, network type, NetW, NetR).
void WriteDeveloperProject(const QString& path, const QString& prjName,
                           const std::vector<std::tuple<QString, int, int, int>>& vars) {
    // Written through the XML archive, with one BasicOpt object and a DictMgr that holds VCount
    // and one VarN object per entry.
    const std::unique_ptr<CQmObjAr> ar = OpenArchiveForStore(path, afXml);
    ASSERT_NE(ar, nullptr);
    ar->BeginObject("BasicOpt");
    ar->WriteString("PrjName", prjName);
    ar->WriteString("DictCheckSum", "0123456789ABCDEF0123456789ABCDEF");
    ar->EndObject();
    ar->BeginObject("DictMgr");
    // VCount must match the number of VarN objects written below.
    ar->WriteInt("VCount", static_cast<int>(vars.size()));
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const auto& [name, netType, netW, netR] = vars[i];
        ar->BeginObject("Var" + QString::number(i));
        ar->WriteString("Name", name);
        // Every variable gets Type 2 and priority 0; only the network fields vary.
        ar->WriteInt("Type", 2);
        ar->WriteInt("NetDataType", netType);
        ar->WriteInt("NetW", netW);
        ar->WriteInt("NetR", netR);
        ar->WriteInt("Pri", 0);
        ar->EndObject();
    }
    ar->EndObject();
    ASSERT_TRUE(ar->Close());
}

TEST_F(ManagerMainWindow, DeveloperImportShowsItsOutcomeAndSavesOnlyOnSuccess) {
    TfrmVekVidEviMain& w = Open();
    TOpcCfgPrj& prj = Add(pkNet, "甲");
    AddIO(prj, "A", 2);
    AddIO(prj, "B", 1);
    prj.DictCheckSum = "OLD";
    w.RebuildTree();

    const QString damaged = w.ExportDir() + "/damaged.VEKPRJ";
    // A truncated XML document that the archive cannot parse.
    mgrgui::WriteFile(damaged, "<?xml version=\"1.0\"?><root><BasicOpt");
    w.PrjTree->setCurrentItem(w.NodeOf(&prj));
    rec_.files.files = {damaged};
    w.actImportFromVEKDEV->trigger();
    ASSERT_EQ(rec_.boxes.Texts(), QStringList{"导入失败！文件错误:" + damaged});
    EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Error);
    // On failure the project keeps both IO servers and its old checksum, and no configuration is
    // written.
    ASSERT_EQ(prj.IOServers.size(), 2u);
    EXPECT_EQ(prj.IO(0).Name, "A");
    EXPECT_EQ(prj.IO(1).Name, "B");
    EXPECT_EQ(prj.DictCheckSum, "OLD");
    EXPECT_FALSE(QFile::exists(ConfigFile()));

    const QString file = w.ExportDir() + "/boiler.VEKPRJ";
    WriteDeveloperProject(file, "Boiler", {{"Closed", 1, 0, 0}, {"Level", 4, 0, 1}, {"SetPoint", 8, 1, 0}});
    // Cleared, so Texts() holds only the second import's box.
    rec_.boxes.boxes.clear();
    w.PrjTree->setCurrentItem(w.NodeOf(&prj));
    rec_.files.files = {file};
    w.actImportFromVEKDEV->trigger();
    ASSERT_EQ(rec_.boxes.Texts(), QStringList{"导入成功！"});
    EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Information);
    // A successful import replaces all IO servers with a single one named after the developer
    // project's PrjName.
    ASSERT_EQ(prj.IOServers.size(), 1u);
    EXPECT_EQ(prj.IO(0).Name, "Boiler");
    ASSERT_EQ(prj.IO(0).Vars.size(), 3u);
    // Closed, with network type 1, ends up hidden; Level, with type 4, stays visible.
    EXPECT_TRUE(prj.IO(0).Vars[0].Hide);
    EXPECT_FALSE(prj.IO(0).Vars[1].Hide);
    EXPECT_EQ(prj.DictCheckSum, "0123456789ABCDEF0123456789ABCDEF");
    const QTreeWidgetItem* node = w.NodeOf(&prj);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->childCount(), 1);
    EXPECT_TRUE(node->child(0)->text(0).startsWith("Boiler("));
    TOpcPlainCfgFile saved;
    // Read back with the plain loader to check the saved file, not only the model.
    ASSERT_TRUE(LoadFromFile(saved, ConfigFile()));
    ASSERT_EQ(saved.Projects.size(), 1u);
    ASSERT_EQ(saved.Projects[0]->IOServers.size(), 1u);
    EXPECT_EQ(saved.Projects[0]->IOServers[0]->Name, "Boiler");
    EXPECT_EQ(saved.Projects[0]->IOServers[0]->Vars.size(), 3u);
}

// One press of the Net editor's "流量估算" while it edits the project: answers the parameter dialog
// (when one comes) with the fields; returns the boxes shown.
struct TEstimatePress {
    bool dialog = true;  // the parameter dialog is expected
    QStringList shown;   // what it showed: days, hours, refresh
    QStringList fields;  // hours, days, refresh typed; empty: keep what is shown
    // False presses Cancel instead of OK in the parameter dialog.
    bool confirm = true;
};

TEST_F(ManagerMainWindow, DetailedEstimateFromTheNetEditor) {
    TfrmVekVidEviMain& w = Open();
    // The window owns a single calc dialog and a single Net editor, reused across sessions. That
    // is why the modal widgets can be compared by address.
    TfrmCalcFlow& calc = w.CalcFlow();
    TfrmNetPrjEditor& editor = w.NetEditor();
    // Opens the editor on the project, presses the estimate button for each press and cancels.
    const auto run = [&](TOpcCfgPrj& prj, const std::vector<TEstimatePress>& presses) {
        rec_.boxes.boxes.clear();
        std::vector<QStringList> boxes;
        // The outer callback runs inside the editor's modal loop. Each inner OnModal is queued
        // before the button click, so it fires in the calc dialog's nested loop.
        OnModal([&](QWidget* modal) {
            ASSERT_EQ(modal, &editor);
            for (const TEstimatePress& press : presses) {
                // Boxes recorded from this index on belong to this press alone.
                const std::size_t before = rec_.boxes.boxes.size();
                if (press.dialog) {
                    OnModal([&](QWidget* inner) {
                        ASSERT_EQ(inner, &calc);
                        EXPECT_EQ(
                            QStringList({calc.edtDay->text(), calc.edtHour->text(), calc.edtRefresh->text()}),
                            press.shown);
                        if (!press.fields.isEmpty()) {
                            calc.edtHour->setText(press.fields[0]);
                            calc.edtDay->setText(press.fields[1]);
                            calc.edtRefresh->setText(press.fields[2]);
                        }
                        QTest::mouseClick(press.confirm ? calc.btnDlgOk : calc.btnDlgCancel, Qt::LeftButton);
                    });
                }
                QTest::mouseClick(editor.btnFlowCalc, Qt::LeftButton);
                QStringList texts;
                for (std::size_t i = before; i < rec_.boxes.boxes.size(); ++i) {
                    texts << QString(rec_.boxes.boxes[i].Icon == platform::MsgIcon::Error ? "E:" : "I:") +
                                 rec_.boxes.boxes[i].Text;
                }
                boxes.push_back(texts);
            }
            editor.reject();
        });
        // EditProject returns false because the editor was rejected.
        EXPECT_FALSE(w.Mgr().EditProject(prj));
        return boxes;
    };

    // The refusals in their order; a later variable without a network type ends after the dialog.
    const struct {
        int ioServers;
        std::vector<int> netTypes;
        QString text;
        bool dialog;
    } refusals[] = {
        {0, {}, "无VEK设备，不可执行此命令！", false},
        {1, {}, "VEK设备中无变量，不可执行此命令！", false},
        {2, {0, 3}, "设备中的变量是旧的格式，请重新刷新或从VekDeveloper导入！", false},
        {1, {3, 0}, "VEK设备中无变量，无法执行此命令。", true},
    };
    // Each case gets a fresh project named R plus the current project count, so the names differ.
    for (const auto& c : refusals) {
        TOpcCfgPrj& prj = Add(pkNet, "R" + QString::number(w.Mgr().ProjectCount()));
        // 1000 ms appears as 10 in the refresh field, which counts tenths of a second.
        prj.Server_RefreshDelayMS = 1000;
        for (int k = 0; k < c.ioServers; ++k) {
            TOpcCfgIOServer& io = AddIO(prj, "IO", 0);
            for (std::size_t i = 0; i < c.netTypes.size(); ++i) {
                // Network type 0 marks a variable without a network type, which the last two
                // refusals place first or last.
                io.Vars.push_back(TOpcCfgVar{static_cast<int>(i), "V", 2, 0, c.netTypes[i], false});
            }
        }
        TEstimatePress press;
        press.dialog = c.dialog;
        press.shown = QStringList{"30", "8", "10"};
        const auto boxes = run(prj, {press});
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], QStringList{"E:" + c.text});
    }

    // Ten visible 16-bit variables; the editor keeps the confirmed values for its session.
    TOpcCfgPrj& prj = Add(pkNet, "甲");
    AddIO(prj, "Main", 10);
    prj.Server_RefreshDelayMS = 1000;
    // Fields are typed as hours, days, refresh but shown as days, hours, refresh. The second press
    // types 4 hours, 30 days and 20 tenths; the third press then shows 30, 4, 20, and the message
    // reports a 2-second refresh.
    const auto boxes = run(prj, {
                                    {true, {"30", "8", "10"}, {}, true},
                                    {true, {"30", "8", "10"}, {"4", "30", "20"}, true},
                                    {true, {"30", "4", "20"}, {"25", "30", "20"}, true},  // 25 hours
                                    {true, {"30", "4", "20"}, {"4", "30", "0"}, true},    // refresh 0
                                    {true, {"30", "4", "20"}, {"4", "30", ""}, true},     // no number
                                    {true, {"30", "4", "20"}, {"1", "1", "1"}, false},    // cancelled
                                    {true, {"30", "4", "20"}, {"24", "31", "5"}, true},
                                });
    // The rejected values (25 hours, a refresh of 0 or empty) and the cancelled press show no box
    // and keep the last confirmed 30, 4, 20. The final press gives refresh 5, reported as 0.5
    // seconds.
    const std::vector<QStringList> expected = {
        {"I:平均每月30天X8小时，IO变量共有10个，刷新周期1秒\n每月30天需要流量140MB(含30%的重发余量)"},
        {"I:平均每月30天X4小时，IO变量共有10个，刷新周期2秒\n每月30天需要流量38MB(含30%的重发余量)"},
        {},
        {},
        {},
        {},
        {"I:平均每月31天X24小时，IO变量共有10个，刷新周期0.5秒\n每月30天需要流量847MB(含30%的重发余量)"},
    };
    EXPECT_EQ(boxes, expected);

    // A new session starts from 8 hours, 30 days and the device's refresh; 0 shows as 10000 ms.
    prj.Server_RefreshDelayMS = 0;
    // Cancelled at once: no box is shown and EditProject still returns false.
    EXPECT_EQ(run(prj, {{true, {"30", "8", "100"}, {}, false}}), std::vector<QStringList>{{}});
    EXPECT_FALSE(QFile::exists(ConfigFile()));  // an estimate changes nothing
}

TEST_F(ManagerMainWindow, ServerStatusFollowsTheServersWindowAndStopSendsItsMessage) {
    TfrmVekVidEviMain& w = Open();
    // With no server window present, the stop image shows and the stop action is disabled.
    EXPECT_TRUE(w.ImgStop->isVisibleTo(&w));
    EXPECT_FALSE(w.ImgStart->isVisibleTo(&w));
    EXPECT_FALSE(w.actStopServer->isEnabled());

    std::vector<int> received;
    // Listens under the server window's class and title, so the manager finds it within the wait
    // below.
    platform::TWindowChannel server(QStringLiteral("TfrmOpcServerMain"), QStringLiteral("$VEK_OPC_SERVER$"));
    server.OnMessage = [&](int message) { received.push_back(message); };
    ASSERT_TRUE(server.Listen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.actStopServer->isEnabled(); }, 10000));
    EXPECT_TRUE(w.ImgStart->isVisibleTo(&w));
    EXPECT_FALSE(w.ImgStop->isVisibleTo(&w));

    w.actStopServer->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 1; }, 10000));
    EXPECT_EQ(received[0], 1034);
    // Every save stops the server.
    ASSERT_TRUE(w.Mgr().SaveConfig());
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 2; }, 10000));
    EXPECT_EQ(received[1], 1034);
}

TEST_F(ManagerMainWindow, ExportThenImportReplacesTheConfigurationAndSavesIt) {
    TfrmVekVidEviMain& w = Open();
    Add(pkNet, "甲");
    Add(pkNet, "乙");
    const QString file = w.ExportDir() + "/plant.opccfg";
    // ExportDir is the 工程配置 folder below the program folder, and it exists once the window is
    // open.
    EXPECT_EQ(w.ExportDir(), platform::ProgramDir() + "/工程配置");
    EXPECT_TRUE(QFileInfo(w.ExportDir()).isDir());
    rec_.files.files = {file};
    w.actExportCfg->trigger();
    ASSERT_EQ(rec_.files.asked.size(), 1u);
    EXPECT_EQ(rec_.files.asked[0].Folder, w.ExportDir());
    EXPECT_EQ(rec_.files.asked[0].Spec.Title, "导出工程配置文件");
    EXPECT_EQ(rec_.files.asked[0].Spec.Filter, "OPC配置文件(*.opccfg)");
    EXPECT_EQ(rec_.files.asked[0].Spec.DefaultSuffix, "opccfg");
    EXPECT_TRUE(rec_.files.asked[0].Spec.Save);
    // The exported file holds both projects, although the shared configuration was never written.
    EXPECT_EQ(ProjectsIn(file), 2);
    EXPECT_FALSE(QFile::exists(ConfigFile()));  // an export saves nothing else

    TfrmVekVidEviMain& fresh = Open();
    ASSERT_EQ(fresh.Mgr().ProjectCount(), 0u);
    fresh.actImportCfg->trigger();  // cancelled: nothing happens
    EXPECT_FALSE(QFile::exists(ConfigFile()));
    rec_.files.files = {file};
    fresh.actImportCfg->trigger();
    // Three requests in all: the export, the cancelled import and this one.
    ASSERT_EQ(rec_.files.asked.size(), 3u);
    EXPECT_EQ(rec_.files.asked[2].Spec.Title, "导入工程配置文件");
    EXPECT_FALSE(rec_.files.asked[2].Spec.Save);
    EXPECT_EQ(rec_.files.asked[2].Folder, fresh.ExportDir());
    EXPECT_EQ(fresh.Mgr().ProjectCount(), 2u);
    EXPECT_EQ(Root()->childCount(), 2);
    EXPECT_EQ(ProjectsIn(ConfigFile()), 2);
    // A successful import neither ends the program nor shows any box.
    EXPECT_EQ(ended_->count(), 0);
    EXPECT_TRUE(rec_.boxes.boxes.empty());
}

TEST_F(ManagerMainWindow, ImportOfAnUnreadableFileShowsItAndEndsTheProgram) {
    TfrmVekVidEviMain& w = Open();
    Add(pkNet, "甲");
    const QString file = w.ExportDir() + "/broken.opccfg";
    mgrgui::WriteFile(file, "not a configuration");
    rec_.files.files = {file};
    w.actImportCfg->trigger();
    // The unreadable file is reported and Ended is emitted. The existing project remains and
    // nothing is saved.
    EXPECT_EQ(rec_.boxes.Texts(), QStringList{"文件错误:" + file});
    EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Error);
    EXPECT_EQ(ended_->count(), 1);
    EXPECT_EQ(w.Mgr().ProjectCount(), 1u);
    EXPECT_FALSE(QFile::exists(ConfigFile()));
}

TEST_F(ManagerMainWindow, SilentImport) {
    const QString exportDir = platform::ProgramDir() + "/工程配置";
    const struct {
        QString argument;
        QString existing;   // file written in the export folder first; empty: none
        QByteArray broken;  // its content when not a configuration
        QString chosen;     // what the import dialog answers when it is asked
        bool dialog;
        int projects;  // in the shared file afterwards; -1 none written
        QString error;
    } cases[] = {
        {"missing", "", "", "", true, -1, ""},
        {"", "", "", "", true, -1, ""},
        {"missing", "", "", "dialog.opccfg", true, 1, ""},
        {"plant", "plant.opccfg", "", "", false, 2, ""},
        {"plant.txt", "plant.opccfg", "", "", false, 2, ""},
        {"broken.cfg", "broken.opccfg", "garbage", "", false, -1, "文件错误:" + exportDir + "/broken.opccfg"},
    };
    // Each case reruns SetUp and clears the recorders by hand, since all cases share one fixture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        SetUp();
        rec_.boxes.boxes.clear();
        rec_.files.asked.clear();
        QDir().mkpath(exportDir);
        if (!c.existing.isEmpty()) {
            if (c.broken.isEmpty()) {
                WriteConfig(exportDir + "/" + c.existing, {"甲", "乙"});
            } else {
                mgrgui::WriteFile(exportDir + "/" + c.existing, c.broken);
            }
        }
        if (!c.chosen.isEmpty()) {
            WriteConfig(exportDir + "/" + c.chosen, {"丙"});
            rec_.files.files = {exportDir + "/" + c.chosen};
        }
        TfrmVekVidEviMain& w = Open({true, c.argument, false});
        // SilentFile resolves the argument in the export folder and takes the base name with
        // .opccfg. For example, "plant" and "plant.txt" both give plant.opccfg, and "broken.cfg"
        // gives broken.opccfg. It is empty when no such file exists.
        EXPECT_EQ(w.SilentFile(), c.existing.isEmpty() ? QString() : exportDir + "/" + c.existing);
        EXPECT_EQ(w.TrayIcon1, nullptr);
        // The program is ended on every path: after an import, a cancelled dialog or an error.
        w.RunSilentImport();
        EXPECT_EQ(ended_->count(), 1);
        // The import dialog is asked only when no file was found from the argument.
        EXPECT_EQ(rec_.files.asked.size(), c.dialog ? 1u : 0u);
        if (c.dialog && !rec_.files.asked.empty()) {
            EXPECT_EQ(rec_.files.asked[0].Spec.Title, "导入工程配置文件");
            EXPECT_EQ(rec_.files.asked[0].Folder, exportDir);
        }
        // A broken file is not imported, so the shared file stays absent (-1).
        EXPECT_EQ(QFile::exists(ConfigFile()) ? ProjectsIn(ConfigFile()) : -1, c.projects);
        EXPECT_EQ(rec_.boxes.Texts(), c.error.isEmpty() ? QStringList() : QStringList{c.error});
    }
}

TEST_F(ManagerMainWindow, SerialNumberToolOnCtrlClickOfTheSidePanel) {
    TfrmVekVidEviMain& w = OpenShown();
    // A point near the bottom of the side panel, asserted free of child widgets, so the click
    // lands on the panel itself.
    const QPoint empty(w.pnlSide->width() / 2, w.pnlSide->height() - 4);
    ASSERT_EQ(w.pnlSide->childAt(empty), nullptr);
    const struct {
        QString typed;
        bool confirm;
        QString shown;
    } cases[] = {
        {"12345678901", true, "正确的序号是： 12345678903"},
        {"00000000000", true, "正确的序号是： 00000000009"},
        {"1234567890", true, ""},
        {"12345678901", false, ""},
    };
    // A 10-digit entry and a cancelled box show no message. An 11-digit entry is answered with the
    // correct serial.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        rec_.boxes.boxes.clear();
        OnModal([&](QWidget* modal) {
            auto* box = qobject_cast<TfrmInpBox*>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->lbPrompt->text(), "请输入11位的设备序号");
            EXPECT_EQ(box->windowTitle(), ApplicationTitle());
            box->edtVal->setText(c.typed);
            QTest::mouseClick(c.confirm ? box->btnDlgOk : box->btnDlgCancel, Qt::LeftButton);
        });
        // Ctrl with a left click on the empty area opens the input box.
        QTest::mouseClick(w.pnlSide, Qt::LeftButton, Qt::ControlModifier, empty);
        EXPECT_EQ(rec_.boxes.Texts(), c.shown.isEmpty() ? QStringList() : QStringList{c.shown});
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Information);
        }
    }
    // Without Ctrl nothing asks.
    QTest::mouseClick(w.pnlSide, Qt::LeftButton, {}, empty);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(ManagerMainWindow, SecondStartsMessageBringsTheWindowForward) {
    TfrmVekVidEviMain& w = OpenShown();
    // The window listens for a second start's message from construction on.
    ASSERT_TRUE(w.IsChannelListening());
    QSignalSpy forward(&w, &TfrmVekVidEviMain::BroughtForward);
    w.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isMinimized(); }, 10000));
    // Sends the second-start message. The window then emits BroughtForward and is restored from
    // minimized.
    ASSERT_TRUE(SignalRunningManager());
    ASSERT_TRUE(forward.wait(10000));
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
}

TEST_F(ManagerMainWindow, WaitingDialogClosesWhenTheProjectComesToRestOrIsCancelled) {
    TfrmVekVidEviMain& w = Open();
    // The waiting dialog is a child created once with the window and reused for every wait.
    auto* wait = w.findChild<TfrmWaitOP*>();
    ASSERT_NE(wait, nullptr);
    for (const TNetErrorIndex error : {neNone, neComm}) {
        TOpcCfgPrj& prj = Add(pkNet, "甲");
        // A project that is not at rest makes WaitForRefresh open the dialog and run tmWait until
        // the state changes.
        prj.NetState = nsLoginSent;
        OnModal([&](QWidget* modal) {
            ASSERT_EQ(modal, wait);
            EXPECT_EQ(wait->windowTitle(), "正在操作中");
            EXPECT_FALSE(wait->windowFlags().testFlag(Qt::WindowCloseButtonHint));
            EXPECT_FALSE(wait->btnDlgOk->isVisible());
            EXPECT_TRUE(wait->btnDlgCancel->isEnabled());
            EXPECT_EQ(wait->btnDlgCancel->text(), "取消");
            // Setting the state to done inside the dialog lets the timer close it. The result then
            // follows NetError.
            prj.NetError = error;
            prj.NetState = nsDone;
        });
        // True only when the refresh finished without an error.
        EXPECT_EQ(wait->WaitForRefresh(prj), error == neNone);
        EXPECT_FALSE(wait->tmWait->isActive());
        EXPECT_FALSE(prj.WasCancelled());
    }

    // A login server that answers nothing: 取消 ends the refresh at once and the device is left as
    // it was, with nothing saved.
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    TOpcCfgPrj& prj = AddNetAt(silent, "乙");
    // ClientPri and IOServers are changed inside the dialog, to check that cancelling restores
    // them.
    prj.ClientPri = 1;
    bool cancelled = false;
    OnModal([&](QWidget* modal) {
        ASSERT_EQ(modal, wait);
        EXPECT_FALSE(prj.IsAtRest());
        prj.ClientPri = 2;  // as a login would
        prj.IOServers.push_back(prj.NewIOServer());
        // Cancel ends the wait at once, without waiting for an answer from the login server.
        QTest::mouseClick(wait->btnDlgCancel, Qt::LeftButton);
        cancelled = !wait->isVisible();
    });
    EXPECT_FALSE(w.Mgr().RefreshProject(prj));
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(prj.IsAtRest());
    EXPECT_TRUE(prj.WasCancelled());
    // The values from before the refresh are restored: ClientPri is back to 1 and the added IO
    // server is gone.
    EXPECT_EQ(prj.ClientPri, 1);
    EXPECT_TRUE(prj.IOServers.empty());
    EXPECT_FALSE(QFile::exists(w.Mgr().FileName));
}

// What a stop signal does while a refresh waits: the refresh is cancelled, every loop ends and
// nothing is saved from then on.
TEST_F(ManagerMainWindow, AStopDuringARefreshCancelsItAndSavesNothing) {
    TfrmVekVidEviMain& w = Open();
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    TOpcCfgPrj& prj = AddNetAt(silent, "乙");
    QSignalSpy ended(&w, &TfrmVekVidEviMain::Ended);
    OnModal([&](QWidget* modal) {
        ASSERT_EQ(modal, w.findChild<TfrmWaitOP*>());
        // Waits until the login request has reached the socket, so the stop arrives in the middle
        // of the refresh.
        ASSERT_TRUE(QTest::qWaitFor([&] { return silent.hasPendingDatagrams(); }, 5000));
        w.Stop();
    });
    EXPECT_FALSE(w.Mgr().RefreshProject(prj));
    EXPECT_TRUE(prj.IsAtRest());
    EXPECT_TRUE(prj.WasCancelled());
    // After Stop the manager is shut down and every later SaveConfig refuses.
    EXPECT_TRUE(w.Mgr().IsShutDown());
    EXPECT_FALSE(w.Mgr().SaveConfig());
    EXPECT_FALSE(QFile::exists(w.Mgr().FileName));
    EXPECT_EQ(ended.count(), 1);
    // The test process goes on: a run of the application's loop clears the request to end.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QApplication::exec();
}

// An unreadable or missing file reads as empty.
QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(ManagerMainWindow, ADamagedFileIsShownAndReplacedOnlyOnceTheUserAgrees) {
    const QByteArray damaged("VEK\x01 not a configuration");
    {
        QFile file(ConfigFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    TfrmVekVidEviMain& w = Open();
    // Opening on the damaged file shows a single error box: the path, a newline, then a reason.
    ASSERT_EQ(rec_.boxes.boxes.size(), 1u);
    EXPECT_EQ(rec_.boxes.boxes[0].Icon, platform::MsgIcon::Error);
    EXPECT_TRUE(rec_.boxes.boxes[0].Text.startsWith("文件错误:" + ConfigFile() + "\n"))
        << rec_.boxes.boxes[0].Text.toStdString();
    EXPECT_GT(rec_.boxes.boxes[0].Text.size(), ("文件错误:" + ConfigFile() + "\n").size());  // the reason

    Add(pkCom, "丙");
    // The first save answers the replacement question with No, so it fails and the damaged bytes
    // stay. The second answers Yes, so the damaged file is kept as .bad before the new
    // configuration is written.
    rec_.boxes.answers = {platform::MsgResult::No, platform::MsgResult::Yes};
    EXPECT_FALSE(w.Mgr().SaveConfig());
    EXPECT_EQ(FileBytes(ConfigFile()), damaged);
    EXPECT_TRUE(w.Mgr().SaveConfig());
    // One box per save attempt, after the error shown at opening.
    ASSERT_EQ(rec_.boxes.boxes.size(), 3u);
    EXPECT_TRUE(rec_.boxes.boxes[1].Text.contains(ConfigFile() + ".bad"));
    EXPECT_EQ(FileBytes(ConfigFile() + ".bad"), damaged);
    EXPECT_NE(FileBytes(ConfigFile()), damaged);
}

TEST_F(ManagerMainWindow, SmallDialogs) {
    TfrmVekVidEviMain& w = Open();
    // The input box: cancelled, the value stays; confirmed, it takes the text.
    for (const bool confirm : {false, true}) {
        QString value = "alt";
        OnModal([&](QWidget* modal) {
            auto* box = qobject_cast<TfrmInpBox*>(modal);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->edtVal->text(), "alt");
            EXPECT_EQ(box->btnDlgOk->text(), "确认");
            EXPECT_EQ(box->btnDlgCancel->text(), "取消");
            box->edtVal->setText("neu");
            QTest::mouseClick(confirm ? box->btnDlgOk : box->btnDlgCancel, Qt::LeftButton);
        });
        // InputText returns whether OK was pressed, and writes the text back only in that case.
        EXPECT_EQ(InputText(&w, value, "提示"), confirm);
        EXPECT_EQ(value, confirm ? "neu" : "alt");
    }

    OnModal([&](QWidget* modal) {
        auto* about = qobject_cast<TfrmAboutDlg*>(modal);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->windowTitle(), "关于 VEK OPC 管理器");
        QStringList texts;
        for (const QLabel* label : about->findChildren<QLabel*>()) {
            texts << label->text();
        }
        EXPECT_TRUE(texts.contains("VEK OPC 管理器 (版本2.6.0)"));
        EXPECT_TRUE(about->btnDlgOk->isVisible());
        EXPECT_FALSE(about->btnDlgCancel->isVisible());
        QTest::mouseClick(about->btnDlgOk, Qt::LeftButton);
    });
    w.actAbout->trigger();
    // Pressing OK closed the about box, leaving no modal widget.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    TfrmCalcFlow& flow = w.CalcFlow();
    EXPECT_EQ(flow.windowTitle(), "流量估算");
    for (QLineEdit* edit : {flow.edtHour, flow.edtDay, flow.edtRefresh}) {
        // The fields accept digits only: typing "a1-b2 3" leaves "123".
        QTest::keyClicks(edit, "a1-b2 3");
        EXPECT_EQ(edit->text(), "123") << edit->objectName().toStdString();
    }
}

}  // namespace
