// The device editors and the rules they share: every check in its order with its message and the
// field that gets the focus, what opening shows and what confirming stores.

#include "ManagerGuiSupport.h"
#include "common/QmCommonFun.h"
#include "manager/model/DeviceRules.h"
#include "manager/model/UnitOpcCfgMgr.h"
#include "manager/ui/uComPrjGroupEditor.h"
#include "manager/ui/uLanPrjGroupEditor.h"
#include "manager/ui/uNetPrjEditor.h"

#include <gtest/gtest.h>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>

using mgrgui::OnModal;
using mgrgui::Recorders;

namespace {

// Each row gives a name and the expected message, empty when the name is accepted. The rows show
// the order of the checks: blank after trimming, then special characters (even before a leading
// digit, as "@1" shows), then the leading digit after trimming. Full-width letters, backslash and
// underscore pass.
TEST(DeviceRules, DisplayNames) {
    const struct {
        QString name;
        QString error;
    } cases[] = {
        {"", "名称不可为空！"},
        {"  \t ", "名称不可为空！"},
        {"a#b", "名称不可含有特殊字符\"#\""},
        {"泵站 1", "名称不可含有特殊字符\" \""},
        {"x,y.z", "名称不可含有特殊字符\",\""},  // the first special character of the name
        {"a\"b", "名称不可含有特殊字符\"\"\""},
        {"1号泵", "名称不可用数字开头！"},
        {"  9abc  ", "名称不可用数字开头！"},
        {"@1", "名称不可含有特殊字符\"@\""},  // characters before the leading digit
        {"泵站1", ""},
        {"  VEK_2\\x  ", ""},
        {"ＶＥＫ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckDeviceName(c.name), c.error) << c.name.toStdString();
    }
    // Each of the 31 special characters, placed inside "ab…cd", is reported by itself.
    const QString special = QStringLiteral("`~!@#$%^&*()-=+[]{}|;:'\",<.>/? ");
    ASSERT_EQ(special.size(), 31);
    for (const QChar c : special) {
        EXPECT_EQ(CheckDeviceName(QStringLiteral("ab") + c + QStringLiteral("cd")),
                  QStringLiteral("名称不可含有特殊字符\"") + c + QLatin1Char('"'))
            << QString(c).toStdString();
    }
}

// Only exactly 11 ASCII digits are corrected: the last digit is replaced by the check digit. For
// example "12345678901" → "12345678903", and an already correct serial comes back unchanged. Every
// other input, full-width digits included, gives an empty string.
TEST(DeviceRules, SerialNumbers) {
    const struct {
        QString input;
        QString correct;
    } cases[] = {
        {"12345678901", "12345678903"},
        {"12345678903", "12345678903"},
        {"00000000000", "00000000009"},
        {"00000000009", "00000000009"},
        {"1234567890", ""},
        {"123456789012", ""},
        {"1234567890a", ""},
        {"", ""},
        {"１２３４５６７８９０１", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CorrectSerial(c.input), c.correct) << c.input.toStdString();
    }
}

// OpenEditor returns false without touching the project. The fixture gives this view to the
// manager.
class EditorView : public TOpcCfgMgrView {
  public:
    bool OpenEditor(TOpcCfgPrj& /*prj*/) override { return false; }
};

// What one press of OK did.
struct TOutcome {
    bool accepted = false;
    QStringList texts;  // the error boxes
    QString focus;      // the field with the focus afterwards
};

class DeviceEditors : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file name points into a fresh folder, so saves from this test stay there.
        mgr_ = std::make_unique<TOpcCfgMgr>(TLinkContext(), view_);
        mgr_->FileName = mgrgui::FreshDir("editors") + "/VekOpc.Dat";
    }

    // Appends to the manager's list; any kind other than pkNet or pkCom makes a LAN project.
    // Projects added here count for the duplicate-name and port checks.
    TOpcCfgPrj& Add(std::int32_t kind, const QString& dispName) {
        mgr_->Projects.push_back(kind == pkNet   ? mgr_->NewNetPrj()
                                 : kind == pkCom ? mgr_->NewComPrj()
                                                 : mgr_->NewLanPrj());
        TOpcCfgPrj& prj = mgr_->Project(mgr_->ProjectCount() - 1);
        prj.DispName = dispName;
        return prj;
    }
    // Builds a project that stays outside the manager's list, so its editor checks it only against
    // the projects added with Add.
    std::unique_ptr<TOpcCfgPrj> New(std::int32_t kind) {
        auto prj = kind == pkNet ? mgr_->NewNetPrj() : kind == pkCom ? mgr_->NewComPrj() : mgr_->NewLanPrj();
        return std::unique_ptr<TOpcCfgPrj>(static_cast<TOpcCfgPrj*>(prj.release()));
    }

    // Opens the editor with execute, fills it, presses OK once and cancels when it stays open.
    TOutcome PressOk(QDialog& dlg, const std::function<bool()>& execute, const std::function<void()>& fill) {
        // Only boxes raised after this point belong to this press.
        const std::size_t before = rec_.boxes.boxes.size();
        TOutcome outcome;
        OnModal([&](QWidget* modal) {
            EXPECT_EQ(modal, &dlg);
            fill();
            QTest::mouseClick(dlg.findChild<QPushButton*>("btnDlgOk"), Qt::LeftButton);
            // Focus is read right after OK, before reject can move it.
            if (dlg.focusWidget() != nullptr) {
                outcome.focus = dlg.focusWidget()->objectName();
            }
            // Still visible means OK was refused. reject ends the modal, so execute returns.
            if (dlg.isVisible()) {
                dlg.reject();
            }
        });
        // execute runs the modal; the handler above runs inside it.
        outcome.accepted = execute();
        // Every box raised by a press must be an error box with the error caption.
        for (std::size_t i = before; i < rec_.boxes.boxes.size(); ++i) {
            EXPECT_EQ(rec_.boxes.boxes[i].Icon, platform::MsgIcon::Error);
            EXPECT_EQ(rec_.boxes.boxes[i].Caption, g_CaptionError);
            outcome.texts << rec_.boxes.boxes[i].Text;
        }
        return outcome;
    }

    Recorders rec_;
    EditorView view_;
    std::unique_ptr<TOpcCfgMgr> mgr_;
};

// One existing project, "泵站" with serial 12345678903, serves as the name clash. Rows 1–2 carry a
// bad name too, showing that the serial length is checked first. 12345678901 fails because its
// check digit is wrong.
TEST_F(DeviceEditors, NetEditorChecksInOrderWithMessageAndFocus) {
    Add(pkNet, "泵站").Name = "12345678903";
    TfrmNetPrjEditor dlg;
    const struct {
        QString serial, name;
        QString error;  // empty: accepted
        QString focus;
    } cases[] = {
        {"1234567890", "a#b", "设备序号应当是11位！", "edtGroup"},
        {"", "VEK", "设备序号应当是11位！", "edtGroup"},
        {"12345678901", "泵站", "设备序号非法！", "edtGroup"},
        {"12345678903", "a#b", "名称不可含有特殊字符\"#\"", "edtDispName"},
        {"12345678903", "1号站", "名称不可用数字开头！", "edtDispName"},
        {"12345678903", "泵站", "设备显示名已经被使用，不可重名！", "edtDispName"},
        {"12345678903", "泵 站", "名称不可含有特殊字符\" \"", "edtDispName"},
        {"00000000009", "水厂1", "", ""},
        {"12345678903", "泵站2", "", ""},
    };
    for (const auto& c : cases) {
        // A fresh project per row, so a refused row can be seen to store no serial.
        auto prj = New(pkNet);
        const TOutcome out = PressOk(
            dlg, [&] { return dlg.ExecuteNetEditor(*prj); },
            [&] {
                dlg.edtGroup->setText(c.serial);
                dlg.edtDispName->setText(c.name);
            });
        SCOPED_TRACE(c.serial.toStdString() + " " + c.name.toStdString());
        EXPECT_EQ(out.accepted, c.error.isEmpty());
        EXPECT_EQ(out.texts, c.error.isEmpty() ? QStringList() : QStringList{c.error});
        if (!c.error.isEmpty()) {
            EXPECT_EQ(out.focus, c.focus);
            EXPECT_TRUE(prj->Name.isEmpty());  // a refused edit stores nothing
        } else {
            EXPECT_EQ(prj->Name, c.serial);
            EXPECT_EQ(prj->DispName, c.name);
        }
    }
}

TEST_F(DeviceEditors, NetEditorOnANewDeviceOffersBuiltInServerAndAutoRefresh) {
    TfrmNetPrjEditor dlg;
    auto prj = New(pkNet);
    // Marks the edit as an addition; that is why chkAutoRefresh is shown here.
    mgr_->EditorAdding = true;
    mgr_->AutoRefreshAfterAdd = true;
    const TOutcome out = PressOk(
        dlg, [&] { return dlg.ExecuteNetEditor(*prj); },
        [&] {
            EXPECT_TRUE(dlg.chkDefServer->isChecked());
            EXPECT_FALSE(dlg.grpCustomServer->isEnabled());
            EXPECT_FALSE(dlg.edtServer->isEnabled());
            EXPECT_TRUE(dlg.chkAutoRefresh->isVisible());
            EXPECT_TRUE(dlg.chkAutoRefresh->isChecked());
            EXPECT_EQ(dlg.edtPass->echoMode(), QLineEdit::Password);
            EXPECT_FALSE(dlg.btnFlowCalc->isEnabled());  // no estimate brought in
            EXPECT_TRUE(dlg.edtDispName->text().isEmpty());
            // Leaving the serial number with an empty display name names the device "VEK".
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
            dlg.edtGroup->setFocus();
            QTest::keyClicks(dlg.edtGroup, "12345678903");
            // Leaving the serial field with the display name empty fills in "VEK".
            dlg.edtPass->setFocus();
            EXPECT_EQ(dlg.edtDispName->text(), "VEK");
            QTest::keyClicks(dlg.edtPass, "pw");
            dlg.chkDefServer->setChecked(false);
            EXPECT_TRUE(dlg.grpCustomServer->isEnabled());
            dlg.edtServer->setText("login.example");
            dlg.edtPort->setText("99999");  // not checked: the built-in server is used
            dlg.chkDefServer->setChecked(true);
            EXPECT_FALSE(dlg.edtServer->isEnabled());
            dlg.chkAutoRefresh->setChecked(false);
            dlg.chkNoPass->setChecked(true);
        });
    ASSERT_TRUE(out.accepted) << out.texts.join('|').toStdString();
    EXPECT_EQ(prj->Name, "12345678903");
    EXPECT_EQ(prj->DispName, "VEK");
    EXPECT_EQ(prj->Password, "pw");
    EXPECT_TRUE(prj->NoSavePass);
    // Unticking chkAutoRefresh clears the manager's flag.
    EXPECT_FALSE(mgr_->AutoRefreshAfterAdd);
    // The built-in server: addresses empty and ports 0.
    EXPECT_TRUE(prj->Address.isEmpty());
    EXPECT_TRUE(prj->AddressBak.isEmpty());
    EXPECT_EQ(prj->Port, 0);
    EXPECT_EQ(prj->PortBak, 0);
}

TEST_F(DeviceEditors, NetEditorKeepsACustomServerAndTheOwnName) {
    TOpcCfgPrj& prj = Add(pkNet, "泵站");
    prj.Name = "12345678903";
    prj.Address = "login.example";
    prj.Port = 7000;
    prj.Server_RefreshDelayMS = 2500;
    mgr_->EditorAdding = false;
    TfrmNetPrjEditor dlg;
    const TOutcome out = PressOk(
        dlg, [&] { return dlg.ExecuteNetEditor(prj); },
        [&] {
            EXPECT_FALSE(dlg.chkDefServer->isChecked());
            EXPECT_TRUE(dlg.grpCustomServer->isEnabled());
            EXPECT_EQ(dlg.edtServer->text(), "login.example");
            EXPECT_EQ(dlg.edtPort->text(), "7000");
            EXPECT_FALSE(dlg.chkAutoRefresh->isVisible());
            // Estimate defaults: 8 hours and 30 days, with the refresh taken from the project's
            // 2500 ms.
            EXPECT_EQ(dlg.EstimateHours, 8);
            EXPECT_EQ(dlg.EstimateDays, 30);
            EXPECT_EQ(dlg.EstimateRefreshMs, 2500);
            dlg.edtPort->setText("70000");
        });
    // A port above 65535 would wrap: refused, focus on the port, nothing stored.
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(out.texts, QStringList{"端口号必须是0到65535之间的数字"});
    EXPECT_EQ(out.focus, "edtPort");
    // The refused press leaves the stored port at 7000.
    EXPECT_EQ(prj.Port, 7000);
    // The longest password the device takes survives opening and confirming the editor.
    const QString longest = QStringLiteral("Sixteen-chars-16");
    ASSERT_EQ(longest.size(), 16);
    prj.Password = longest;
    const TOutcome again = PressOk(
        dlg, [&] { return dlg.ExecuteNetEditor(prj); }, [&] { dlg.edtPort->setText("65535"); });
    ASSERT_TRUE(again.accepted) << again.texts.join('|').toStdString();
    // The project's own name "泵站" does not count as a clash with itself.
    EXPECT_EQ(prj.DispName, "泵站");
    EXPECT_EQ(prj.Address, "login.example");
    EXPECT_EQ(prj.Port, 65535);
    EXPECT_EQ(prj.Password, longest);
}

TEST_F(DeviceEditors, NetEditorCancelledChangesNothing) {
    TOpcCfgPrj& prj = Add(pkNet, "泵站");
    prj.Name = "12345678903";
    TfrmNetPrjEditor dlg;
    OnModal([&](QWidget*) {
        dlg.edtDispName->setText("别的");
        QTest::mouseClick(dlg.btnDlgCancel, Qt::LeftButton);
    });
    // Cancel returns false and stores nothing.
    EXPECT_FALSE(dlg.ExecuteNetEditor(prj));
    EXPECT_EQ(prj.DispName, "泵站");
}

TEST_F(DeviceEditors, ComEditorChecksInOrderWithMessageAndFocus) {
    // Ports 3 and 5 are taken by the two serial projects. The net project adds a third name to the
    // list.
    TOpcCfgPrj& first = Add(pkCom, "甲");
    first.ComNumber = 3;
    TOpcCfgPrj& second = Add(pkCom, "乙");
    second.ComNumber = 5;
    Add(pkNet, "网络");
    TfrmComPrjGroupEditor dlg;
    const struct {
        QString port, slave, name;
        QString error;
        QString focus;
    } cases[] = {
        {"", "1", "a#", "串口号非法", "edtComNum"},
        {"0", "1", "丙", "串口号非法", "edtComNum"},
        {"256", "0", "丙", "串口号非法", "edtComNum"},
        {"4", "", "a#", "从机地址非法", "edtSlaveID"},
        {"4", "256", "丙", "从机地址非法", "edtSlaveID"},
        {"4", "1", "", "名称不可为空！", "edtDispName"},
        {"4", "1", "9号", "名称不可用数字开头！", "edtDispName"},
        {"3", "1", "丙", "串口3已经被占用！", "edtComNum"},
        {"5", "1", "甲", "设备显示名已经被使用，不可重名！", "edtDispName"},  // list order: 甲 first
        {"3", "1", "乙", "串口3已经被占用！", "edtComNum"},
        {"255", "255", "丙", "", ""},
    };
    for (const auto& c : cases) {
        auto prj = New(pkCom);
        SCOPED_TRACE(c.port.toStdString() + " " + c.slave.toStdString() + " " + c.name.toStdString());
        const TOutcome out = PressOk(
            dlg, [&] { return dlg.ExecuteComEditor(*prj); },
            [&] {
                dlg.edtComNum->setText(c.port);
                dlg.edtSlaveID->setText(c.slave);
                dlg.edtDispName->setText(c.name);
                // Baud item 4 is stored as 115200.
                dlg.baudItems->button(4)->setChecked(true);
            });
        EXPECT_EQ(out.accepted, c.error.isEmpty());
        EXPECT_EQ(out.texts, c.error.isEmpty() ? QStringList() : QStringList{c.error});
        if (!c.error.isEmpty()) {
            EXPECT_EQ(out.focus, c.focus);
            // 1 is the port a new project starts with; a refused edit leaves it there.
            EXPECT_EQ(prj->ComNumber, 1);
        } else {
            EXPECT_EQ(prj->ComNumber, 255);
            EXPECT_EQ(prj->ComSlaveID, 255);
            EXPECT_EQ(prj->ComBaud, 115200);
            EXPECT_EQ(prj->DispName, "丙");
            EXPECT_EQ(prj->OptLevel, 1);
        }
    }
}

TEST_F(DeviceEditors, ComEditorOpensWithTheProjectsFieldsAndNamesANamelessOne) {
    TfrmComPrjGroupEditor dlg;
    const struct {
        std::int32_t baud;
        QString item;
    } cases[] = {{57600, "57600"}, {12345, "19200"}, {9600, "9600"}};
    for (const auto& c : cases) {
        TOpcCfgPrj& prj = Add(pkCom, "");
        prj.ComNumber = 7;
        prj.ComSlaveID = 9;
        prj.ComBaud = c.baud;
        prj.OptLevel = 2;
        OnModal([&](QWidget*) {
            EXPECT_EQ(dlg.edtComNum->text(), "7");
            EXPECT_EQ(dlg.edtSlaveID->text(), "9");
            EXPECT_EQ(dlg.baudItems->checkedButton()->text(), c.item);
            // An empty display name opens as "VEK" and is stored even when the edit is cancelled.
            EXPECT_EQ(dlg.edtDispName->text(), "VEK");
            EXPECT_EQ(dlg.OptLevel->currentIndex(), 2);
            // The optimisation level is set from the project but not shown.
            EXPECT_FALSE(dlg.OptLevel->isVisible());
            dlg.reject();
        });
        EXPECT_FALSE(dlg.ExecuteComEditor(prj));
        EXPECT_EQ(prj.DispName, "VEK");  // named when opened, even though cancelled
        EXPECT_EQ(prj.ComBaud, c.baud);
        // Drops the row's project so that each row has exactly one in the list.
        mgr_->Projects.pop_back();
    }
}

TEST_F(DeviceEditors, LanEditorChecksInOrderWithMessageAndFocus) {
    Add(pkLan, "车间");
    TfrmLanPrjGroupEditor dlg;
    const struct {
        QString address, name;
        QString error;
        QString focus;
    } cases[] = {
        {"", "", "名称不可为空！", "edtDispName"},
        {"", "a/b", "名称不可含有特殊字符\"/\"", "edtDispName"},
        {"", "车间2", "设备地址不可为空", "edtIP"},
        {"192.168.1.20", "车间", "设备显示名已经被使用，不可重名！", "edtDispName"},
        {"plc-7.local", "车间2", "", ""},
    };
    for (const auto& c : cases) {
        auto prj = New(pkLan);
        SCOPED_TRACE(c.address.toStdString() + " " + c.name.toStdString());
        const TOutcome out = PressOk(
            dlg, [&] { return dlg.ExecuteLanEditor(*prj); },
            [&] {
                dlg.edtIP->setText(c.address);
                dlg.edtDispName->setText(c.name);
            });
        EXPECT_EQ(out.accepted, c.error.isEmpty());
        EXPECT_EQ(out.texts, c.error.isEmpty() ? QStringList() : QStringList{c.error});
        if (!c.error.isEmpty()) {
            EXPECT_EQ(out.focus, c.focus);
            EXPECT_TRUE(prj->IpName.isEmpty());
        } else {
            EXPECT_EQ(prj->IpName, c.address);
            EXPECT_EQ(prj->DispName, c.name);
        }
    }
}

// Confirming unchanged fields is accepted in all three editors, each project's own name included.
TEST_F(DeviceEditors, EditingKeepsTheOwnDisplayNameInEveryEditor) {
    TOpcCfgPrj& net = Add(pkNet, "网络");
    net.Name = "00000000009";
    TOpcCfgPrj& com = Add(pkCom, "串口");
    com.ComNumber = 2;
    TOpcCfgPrj& lan = Add(pkLan, "局域网");
    lan.IpName = "10.0.0.5";
    TfrmNetPrjEditor netDlg;
    TfrmComPrjGroupEditor comDlg;
    TfrmLanPrjGroupEditor lanDlg;
    EXPECT_TRUE(PressOk(
                    netDlg, [&] { return netDlg.ExecuteNetEditor(net); }, [] {})
                    .accepted);
    EXPECT_TRUE(PressOk(
                    comDlg, [&] { return comDlg.ExecuteComEditor(com); }, [] {})
                    .accepted);
    EXPECT_TRUE(PressOk(
                    lanDlg, [&] { return lanDlg.ExecuteLanEditor(lan); }, [] {})
                    .accepted);
    EXPECT_TRUE(rec_.boxes.boxes.empty()) << rec_.boxes.Texts().join('|').toStdString();
}

}  // namespace
