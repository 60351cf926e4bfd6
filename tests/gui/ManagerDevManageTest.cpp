// Remote management from the main window against vek-devsim: the wait panel of the first login,
// what each priority may change, the refusals, a successful command with the own password taken
// over and saved, a failed command and a first login that fails.

#include "ManagerGuiSupport.h"
#include "common/OpcCfgPlain.h"
#include "integration/DevSimRunner.h"
#include "manager/ui/UnitVidEviMain.h"
#include "manager/ui/uDevManage.h"
#include "manager/ui/uNetParam.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUdpSocket>

#include <functional>
#include <memory>

using mgrgui::OnModal;
using mgrgui::Recorders;

namespace {

// Upper bound for a login to finish and for the dialog to close.
constexpr int kLoginWaitMs = 30000;
const QString kDevice = QStringLiteral("10000000008");  // passwords low, mid, high: priorities 0-2
// Message expected for each weak password that the middle priority tries.
const QString kWeakRule = QStringLiteral(
    "密码长度可以是6-16位，包括字母和数字。\n长度小于6位，或者由多个相同字符组成的密码(例如6个1)不可使用！");

// SetUp deletes this file, so whether it exists afterwards shows whether the test saved the
// configuration.
QString ConfigFile() {
    return platform::ProgramFile(QStringLiteral("VekOpc.Dat"));
}

class DevManageDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        QFile::remove(ConfigFile());
        // The simulator runs from the plant fixture. If it fails to start, SetUp stops before any
        // window is built.
        ASSERT_TRUE(sim_.Start(QStringLiteral(VEK_FIXTURES_DIR "/plant-test.json")));
        window_ = std::make_unique<TfrmVekVidEviMain>(TMgrCommandLine{});
    }
    // Destroys the window while sim_ is still alive.
    void TearDown() override { window_.reset(); }

    // Appends a net project for kDevice that points at the simulator's login port on localhost.
    // RebuildTree gives it the tree node that Manage selects through NodeOf.
    TOpcCfgPrj& AddDevice(const QString& password) {
        TOpcCfgMgr& mgr = window_->Mgr();
        mgr.Projects.push_back(mgr.NewNetPrj());
        TOpcCfgPrj& prj = mgr.Project(mgr.ProjectCount() - 1);
        prj.Name = kDevice;
        prj.DispName = QStringLiteral("泵站");
        prj.Password = password;
        prj.Address = QStringLiteral("127.0.0.1");
        prj.Port = sim_.LoginPort();
        window_->RebuildTree();
        return prj;
    }

    // Opens the remote management of the project through the popup's action; checks the dialog
    // while its first login runs, waits for the login's end and hands the dialog to drive when it
    // is still open. Returns once the dialog has closed.
    void Manage(TOpcCfgPrj& prj, const std::function<void(TfrmDevManage&)>& drive) {
        // Selecting the project's node is what makes actPrjManage enabled.
        window_->PrjTree->setCurrentItem(window_->NodeOf(&prj));
        ASSERT_TRUE(window_->actPrjManage->isEnabled());
        bool opened = false;
        OnModal([&](QWidget* modal) {
            auto* dlg = qobject_cast<TfrmDevManage*>(modal);
            ASSERT_NE(dlg, nullptr);
            opened = true;
            EXPECT_EQ(dlg->windowTitle(), "VEK设备远程管理");
            EXPECT_FALSE(dlg->windowFlags().testFlag(Qt::WindowCloseButtonHint));
            EXPECT_FALSE(dlg->windowFlags().testFlag(Qt::WindowSystemMenuHint));
            EXPECT_EQ(dlg->btnDlgCancel->text(), "退出");
            EXPECT_EQ(dlg->tmBeginManage->interval(), 500);
            EXPECT_EQ(dlg->tmWaitManage->interval(), 1000);
            // The wait-panel checks run only if the first login is still going when the modal
            // opens; a login that has already finished skips them.
            if (!prj.IsAtRest()) {
                EXPECT_TRUE(dlg->pnlWait->isVisible());
                EXPECT_EQ(dlg->lbWait->text(), "正在连接服务器...");
                EXPECT_EQ(dlg->pnlWait->geometry(), dlg->rect());
                EXPECT_FALSE(dlg->btnDlgCancel->isEnabled());
                EXPECT_TRUE(dlg->btnWaitCancel->isVisible());
                EXPECT_EQ(dlg->btnWaitCancel->text(), "取消");
            }
            // The first case means the login succeeded and the dialog stays open; the second means
            // a failed login closed it.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->pnlWait->isVisible() || !dlg->isVisible(); },
                                        kLoginWaitMs));
            if (dlg->isVisible()) {
                drive(*dlg);
            }
        });
        // The modal handler runs during this call. The checks after it see the state once the
        // dialog has closed.
        window_->actPrjManage->trigger();
        EXPECT_TRUE(opened);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // Every way out leaves the project at rest without error, with the configuration saved.
        EXPECT_TRUE(prj.IsAtRest());
        EXPECT_EQ(prj.NetError, neNone);
        EXPECT_TRUE(QFile::exists(ConfigFile()));
    }

    // Presses OK and waits for the dialog to close (the management login runs meanwhile).
    static void SendAndWait(TfrmDevManage& dlg) {
        // SendAndWait suits drives where OK should send a command: it clicks OK, then applies the
        // waiting checks.
        QTest::mouseClick(dlg.btnDlgOk, Qt::LeftButton);
        WaitForClose(dlg);
    }
    // After OK: OK stays disabled and the other button cancels until the command's outcome closes
    // the dialog.
    static void WaitForClose(TfrmDevManage& dlg) {
        // Called straight after OK, while the management login is still pending.
        EXPECT_FALSE(dlg.btnDlgOk->isEnabled());
        EXPECT_TRUE(dlg.btnDlgCancel->isEnabled());
        EXPECT_EQ(dlg.btnDlgCancel->text(), "取消");
        EXPECT_TRUE(dlg.tmWaitManage->isActive());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.isVisible(); }, kLoginWaitMs));
    }

    // Asks the simulator's control channel for the management commands that reached it.
    QJsonArray Commands() { return sim_.Control(R"({"cmd":"manage"})")["commands"].toArray(); }

    // Prefixes each recorded box with E: for an error icon and I: for anything else, so a test
    // compares kind and text in one list.
    QStringList Boxes() const {
        QStringList texts;
        for (const mgrgui::TBox& box : rec_.boxes.boxes) {
            texts << QString(box.Icon == platform::MsgIcon::Error ? "E:" : "I:") + box.Text;
        }
        return texts;
    }

    Recorders rec_;
    DevSimRunner sim_;
    std::unique_ptr<TfrmVekVidEviMain> window_;
};

TEST_F(DevManageDialog, CancellingALoginThatGetsNoAnswerLeavesTheDeviceAsItWas) {
    // Bound to a free local port and never answering, so the login cannot finish by itself.
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    TOpcCfgPrj& prj = AddDevice(QStringLiteral("high"));
    prj.Port = silent.localPort();
    // Values that differ from what the simulator would report; their survival shows that the
    // cancelled login overwrote nothing.
    prj.ClientPri = 1;
    prj.Server_RefreshDelayMS = 2500;
    window_->PrjTree->setCurrentItem(window_->NodeOf(&prj));
    bool cancelled = false;
    OnModal([&](QWidget* modal) {
        auto* dlg = qobject_cast<TfrmDevManage*>(modal);
        ASSERT_NE(dlg, nullptr);
        EXPECT_TRUE(dlg->pnlWait->isVisible());
        // Cancels only once the login datagram has arrived, so the cancel lands in the middle of
        // the login.
        ASSERT_TRUE(QTest::qWaitFor([&] { return silent.hasPendingDatagrams(); }, kLoginWaitMs));
        QTest::mouseClick(dlg->btnWaitCancel, Qt::LeftButton);
        cancelled = !dlg->isVisible();
    });
    window_->actPrjManage->trigger();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(prj.IsAtRest());
    EXPECT_TRUE(prj.WasCancelled());
    EXPECT_EQ(prj.ClientPri, 1);
    EXPECT_EQ(prj.Server_RefreshDelayMS, 2500);
    EXPECT_EQ(prj.Password, "high");
    // Unlike every path through Manage, a cancelled first login saves nothing.
    EXPECT_FALSE(QFile::exists(ConfigFile()));
    EXPECT_TRUE(Boxes().isEmpty()) << Boxes().join('|').toStdString();
}

// One row per password: which checkboxes that login's priority enables, and whether the mode and
// refresh settings are shown.
TEST_F(DevManageDialog, EachPriorityMayUseItsBoxesOnly) {
    const struct {
        const char* password;
        bool high, mid, mode, refresh;
    } cases[] = {
        {"low", false, false, false, false},
        {"mid", false, true, false, false},
        {"high", true, true, true, true},
    };
    for (const auto& c : cases) {
        // Each case appends another project for the same serial kDevice.
        TOpcCfgPrj& prj = AddDevice(QString::fromLatin1(c.password));
        Manage(prj, [&](TfrmDevManage& dlg) {
            EXPECT_EQ(dlg.chkHighPass->isEnabled(), c.high) << c.password;
            EXPECT_EQ(dlg.chkMidPass->isEnabled(), c.mid) << c.password;
            EXPECT_TRUE(dlg.chkLowPass->isEnabled());
            EXPECT_EQ(dlg.chkNetCfgMode->isEnabled(), c.mode) << c.password;
            EXPECT_EQ(dlg.chkRefreshMin->isVisible(), c.refresh) << c.password;
            EXPECT_EQ(dlg.fraNet->isVisible(), c.refresh) << c.password;
            EXPECT_EQ(dlg.fraNet->lbRefresh->text(), "变量刷新间隔最小值(单位0.1秒, 可取0-60000)");
            // The edit shows tenths of a second, for example 2500 ms → "25".
            EXPECT_EQ(dlg.fraNet->edtRefresh->text(), QString::number(prj.Server_RefreshDelayMS / 100));
            // Priority reported by the first login: 2 for high, 1 for mid, 0 for low.
            EXPECT_EQ(prj.ClientPri, c.high ? 2 : c.mid ? 1 : 0);
            // Nothing ticked: no OK, the edits and the modes disabled, no mode chosen.
            EXPECT_FALSE(dlg.btnDlgOk->isVisible());
            EXPECT_TRUE(dlg.btnDlgCancel->isEnabled());
            for (QLineEdit* edit : {dlg.edtHighPass, dlg.edtMidPass, dlg.edtLowPass}) {
                EXPECT_FALSE(edit->isEnabled());
                EXPECT_EQ(edit->maxLength(), 16);
            }
            EXPECT_FALSE(dlg.rdNetCfgMode->isEnabled());
            EXPECT_EQ(dlg.rdNetCfgModeItems->checkedId(), -1);
            // Ticking any one box enables its edit and shows OK; unticking it hides OK again.
            dlg.chkLowPass->setChecked(true);
            EXPECT_TRUE(dlg.edtLowPass->isEnabled());
            EXPECT_TRUE(dlg.btnDlgOk->isVisible());
            dlg.chkLowPass->setChecked(false);
            EXPECT_FALSE(dlg.btnDlgOk->isVisible());
            QTest::mouseClick(dlg.btnDlgCancel, Qt::LeftButton);
        });
    }
    EXPECT_TRUE(rec_.boxes.boxes.empty()) << Boxes().join('|').toStdString();
    EXPECT_TRUE(Commands().isEmpty());
}

TEST_F(DevManageDialog, MiddlePriorityMayNotEmptyItsOwnPasswordNorSetAWeakOne) {
    TOpcCfgPrj& prj = AddDevice("mid");
    Manage(prj, [&](TfrmDevManage& dlg) {
        dlg.chkMidPass->setChecked(true);
        // Three refusals in order: an empty own password, then "11111" (shorter than 6
        // characters), then "aaaaaa" (all the same character). They match the three boxes checked
        // after Manage.
        QTest::mouseClick(dlg.btnDlgOk, Qt::LeftButton);
        for (const char* weak : {"11111", "aaaaaa"}) {
            dlg.edtMidPass->setText(weak);
            QTest::mouseClick(dlg.btnDlgOk, Qt::LeftButton);
        }
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_TRUE(dlg.btnDlgCancel->isEnabled());
        QTest::keyClick(&dlg, Qt::Key_Escape);  // the Cancel button "退出"
    });
    EXPECT_EQ(Boxes(), QStringList({"E:不可把自身的密码改为空，否则将无法登陆！", "E:" + kWeakRule,
                                    "E:" + kWeakRule}));
    EXPECT_TRUE(Commands().isEmpty());
    EXPECT_EQ(prj.Password, "mid");
}

TEST_F(DevManageDialog, HighPriorityChangesPasswordModeAndRefreshAndKeepsItsNewPassword) {
    TOpcCfgPrj& prj = AddDevice("high");
    Manage(prj, [&](TfrmDevManage& dlg) {
        QStringList items;
        for (const QAbstractButton* item : dlg.rdNetCfgModeItems->buttons()) {
            items << item->text();
        }
        EXPECT_EQ(items,
                  QStringList({"低速网络/GPRS ", "中速网络/3G ", "高速网络/有线宽带 ", "不限速模式 "}));
        EXPECT_EQ(dlg.rdNetCfgMode->title(), "网络配置模式(请根据设备的实际网络情况选择)");
        dlg.chkHighPass->setChecked(true);
        QTest::keyClicks(dlg.edtHighPass, "newhigh1");
        dlg.chkNetCfgMode->setChecked(true);
        EXPECT_TRUE(dlg.rdNetCfgMode->isEnabled());
        // Id 1 is the second item, the 3G mode.
        QAbstractButton* mode3G = dlg.rdNetCfgModeItems->button(1);
        QTest::mouseClick(mode3G, Qt::LeftButton, {}, QPoint(4, mode3G->height() / 2));  // its indicator
        EXPECT_EQ(dlg.rdNetCfgModeItems->checkedId(), 1);
        dlg.chkRefreshMin->setChecked(true);
        // The 3G button of fraNet sets the refresh interval. The project holds 3000 ms already
        // before OK, and the command carries it as RD=30 (3000/100).
        QTest::mouseClick(dlg.fraNet->btn3G, Qt::LeftButton);
        QTest::mouseClick(dlg.btnDlgOk, Qt::LeftButton);
        EXPECT_EQ(prj.Server_RefreshDelayMS, 3000);
        WaitForClose(dlg);
    });
    EXPECT_EQ(Boxes(), QStringList{"I:远程管理成功!"});
    const QJsonArray sent = Commands();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].toObject()["serial"].toString(), kDevice);
    // One command with one CRLF-separated item per ticked change: password, mode, refresh.
    EXPECT_EQ(sent[0].toObject()["text"].toString(), "HP=newhigh1\r\nNC=3\r\nRD=30");
    EXPECT_EQ(prj.Password, "newhigh1");
    // The management login reported the interval from before the change; the change is kept.
    EXPECT_EQ(prj.Server_RefreshDelayMS, 3000);
    // Emptied after the command succeeds.
    EXPECT_TRUE(prj.ManageCommand.isEmpty());
    TOpcPlainCfgFile saved;
    // Reloads the saved file to show that the new password and the interval were stored, not just
    // kept in memory.
    ASSERT_TRUE(LoadFromFile(saved, ConfigFile()));
    ASSERT_EQ(saved.Projects.size(), 1u);
    EXPECT_EQ(saved.Projects[0]->Password, "newhigh1");
    EXPECT_EQ(saved.Projects[0]->Server_RefreshDelayMS, 3000);
}

TEST_F(DevManageDialog, ACommandTheDeviceRefusesFailsAndKeepsThePassword) {
    TOpcCfgPrj& prj = AddDevice("low");
    Manage(prj, [&](TfrmDevManage& dlg) {
        dlg.chkLowPass->setChecked(true);
        QTest::keyClicks(dlg.edtLowPass, "newlow12");
        // Changed after the first login but before OK, so only the management login fails. No
        // command reaches the simulator, and the project keeps this password instead of the new
        // one.
        prj.Password = "changed";  // the management login no longer opens the device
        SendAndWait(dlg);
    });
    EXPECT_EQ(Boxes(), QStringList{"E:远程管理失败"});
    EXPECT_TRUE(Commands().isEmpty());
    EXPECT_EQ(prj.Password, "changed");
}

TEST_F(DevManageDialog, AFirstLoginThatFailsClosesTheDialog) {
    // Matches none of the simulator's passwords, so the first login fails and the drive callback
    // must never run.
    TOpcCfgPrj& prj = AddDevice("nothing");
    Manage(prj, [&](TfrmDevManage& /*dlg*/) { ADD_FAILURE() << "the dialog stayed open"; });
    EXPECT_EQ(Boxes(), QStringList{"E:无法连接服务器，不能执行远程管理"});
    EXPECT_TRUE(Commands().isEmpty());
}

}  // namespace
