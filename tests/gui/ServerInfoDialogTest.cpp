// The server status dialog on a real main object with Net, redirected, serial and LAN projects, under
// the offscreen platform; message boxes answered by a recording dialog service, the password query
// typed into its real input dialog.

#include "common/OpcCfgPlain.h"
#include "common/QmCommonFun.h"
#include "platform/Clock.h"
#include "platform/DialogService.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "server/core/UnitComPrjGroup.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/ui/uDlgShowInfo.h"
#include "server/ui/uMain.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

// Readable texts in failure messages.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Foreground colours of the fault cells: green where there is no fault, red where there is one.
const QColor kGreen(0x00, 0x80, 0x00);
const QColor kRed(0xFF, 0x00, 0x00);
// Device name of project kSecret; the stored password is read and written under this name.
const QString kSecretDevice = QStringLiteral("30000000004");
constexpr std::size_t kSecret = 2;  // the project whose password is kept outside the configuration
// Equal to kSecret because each project fills one grid row, in list order.
constexpr int kSecretRow = 2;
// Indices of the serial and LAN projects in the list WriteConfig produces.
constexpr std::size_t kSerial = 4;
constexpr std::size_t kLan = 5;

// Message boxes: recorded, answered with `answer` for questions.
class TRecordingDialogs final : public platform::DialogService {
  public:
    // The list is held by reference, so the fixture's boxes_ collects every message across the
    // services that Answer swaps in.
    TRecordingDialogs(QStringList& boxes, platform::MsgResult answer) : boxes_(boxes), answer_(answer) {}
    platform::MsgResult MessageBox(QWidget*, platform::MsgIcon, const QString&, const QString& text,
                                   platform::MsgButtons buttons) override {
        boxes_.append(text);
        // A box offering only OK is answered OK; any other button set gets the configured answer,
        // which lets a test refuse a confirmation.
        return buttons == platform::MsgButtons::Ok ? platform::MsgResult::Ok : answer_;
    }
    // Text queries sent through the service are recorded by prompt and reported as cancelled; the
    // password tests answer the dialog's own QInputDialog through WithPasswordQuery instead.
    bool QueryText(const QString&, const QString& prompt, QString&) override {
        boxes_.append(prompt);
        return false;
    }

  private:
    // Refers to the fixture's boxes_, which outlives the service because TearDown removes the
    // service first.
    QStringList& boxes_;
    platform::MsgResult answer_;
};

// Projects, in the order the file keeps them (Net, then serial, then LAN): 0 Net on the built-in
// login server, 1 Net on its own login server (redirected by the tests), 2 Net whose password is kept
// outside the configuration, 3 Net without an IO server, 4 serial on COM3 at 9600 baud, 5 LAN.
void WriteConfig() {
    TOpcPlainCfgFile cfg;
    // Each project gets the password "pw" and, when ioName is not empty, one IO server of that
    // name; the returned pointer stays valid because cfg.Projects owns the project until the file
    // is saved.
    const auto add = [&cfg](std::unique_ptr<TOpcNetClientCfg> prj, const QString& dispName,
                            const QString& ioName) {
        prj->DispName = dispName;
        prj->Password = QStringLiteral("pw");
        if (!ioName.isEmpty()) {
            prj->IOServers.push_back(prj->NewIOServer());
            prj->IOServers.back()->Name = ioName;
        }
        cfg.Projects.push_back(std::move(prj));
        return cfg.Projects.back().get();
    };
    // Project 0 keeps its default address, which the network lines show as the default server on
    // port 7250.
    add(cfg.NewNetPrj(), QStringLiteral("锅炉房"), QStringLiteral("Boiler"))->Name =
        QStringLiteral("12345678903");
    TOpcNetClientCfg* own = add(cfg.NewNetPrj(), QStringLiteral("PumpHouse"), QStringLiteral("Pumps"));
    own->Address = QStringLiteral("login.example.net");
    own->Port = 7300;
    TOpcNetClientCfg* secret = add(cfg.NewNetPrj(), QStringLiteral("加压站"), QStringLiteral("Booster"));
    secret->Name = kSecretDevice;
    // NoSavePass with an emptied password makes project 2 the one whose password must come from
    // the query or the stored value.
    secret->NoSavePass = true;
    secret->Password.clear();
    // An empty IO name leaves project 3 without an IO server, so its IO cells stay empty and its
    // diagnostic text has a single pair.
    add(cfg.NewNetPrj(), QStringLiteral("Spare"), QString());
    TOpcNetClientCfg* serial = add(cfg.NewComPrj(), QStringLiteral("水厂出口"), QStringLiteral("Outlet"));
    serial->ComType = pkCom;
    // Port number and baud rate appear together as COM3/9600 in the network lines.
    serial->ComNumber = 3;
    serial->ComBaud = 9600;
    TOpcNetClientCfg* lan = add(cfg.NewLanPrj(), QStringLiteral("Tank B"), QStringLiteral("Tank"));
    lan->ComType = pkLan;
    lan->IpName = QStringLiteral("192.168.1.20");
    // A failed save returns only from WriteConfig; SetUp carries on.
    ASSERT_TRUE(SaveToFile(cfg, platform::ProgramFile(QStringLiteral("VekOpc.Dat"))));
}

// Reads the device's stored password from the local-machine root under the server password key;
// the stored value is the scrambled form.
QString SavedPassword(const QString& name) {
    return platform::RegReadString(platform::RegRoot::LocalMachine, kServerPasswordKey, name);
}

class ServerInfoDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing the registry folder first drops passwords stored by earlier tests, so
        // SavedPassword starts empty.
        QDir(platform::RegistryDir()).removeRecursively();
        WriteConfig();
        TServerEnvironment env;
        // The main object takes its time from clock_, which is declared before main_ and so is
        // destroyed after it.
        env.Link.Clock = &clock_;
        // "-K" is the argument the main-window tests open with by default; the dialog needs only a
        // prepared main object and its project list.
        main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-K")}, std::move(env));
        main_->Prepare();
        // The index constants depend on the six projects written by WriteConfig, in that order.
        ASSERT_EQ(main_->Projects.size(), 6U);
        dialog_ = std::make_unique<TfrmServerInfo>(*main_, QStringLiteral("查看服务器状态"));
        // Installed after the dialog is built, so every test starts with a service that answers
        // OK; Answer replaces it.
        Answer(platform::MsgResult::Ok);
    }

    void TearDown() override {
        // The service goes first because it refers to boxes_; then the dialog is destroyed before
        // the main object it was built on.
        platform::SetDialogService(nullptr);
        dialog_.reset();
        main_.reset();
    }

    void Answer(platform::MsgResult answer) {
        platform::SetDialogService(std::make_unique<TRecordingDialogs>(boxes_, answer));
    }

    // Gives project i as TVekPrjGroup so that states, faults and passwords can be set directly; i
    // must be below Projects.size().
    TVekPrjGroup& Prj(std::size_t i) const { return static_cast<TVekPrjGroup&>(*main_->Projects[i]); }

    template <typename T>
    T* Child(const char* name) const {
        // A missing child is reported as a non-fatal failure naming the object, and null is
        // returned.
        T* child = dialog_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    QTableWidget& Grid() const { return *Child<QTableWidget>("sg1"); }
    QString Cell(int row, int column) const {
        const QTableWidgetItem* item = Grid().item(row, column);
        return item != nullptr ? item->text() : QStringLiteral("<none>");
    }
    // Unlike Cell, this needs an item to exist in the cell.
    QColor CellColour(int row, int column) const { return Grid().item(row, column)->foreground().color(); }
    QStringList NetLines() const { return Child<QPlainTextEdit>("mmNetInfo")->toPlainText().split('\n'); }

    // Runs fn while the dialog is shown modally, as the main window's button shows it (Ctrl held when
    // asked), then closes it with its close button.
    void WhileShown(bool ctrl, const std::function<void()>& fn) {
        // Ctrl is pressed on a separate shown window so that Qt's modifier state already reports
        // it when ShowModal looks.
        QWidget keyTarget;
        keyTarget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&keyTarget));
        if (ctrl) {
            QTest::keyPress(keyTarget.windowHandle(), Qt::Key_Control, Qt::ControlModifier);
        }
        // The guard releases Ctrl even when an assertion returns early, so later tests do not see
        // it held.
        const auto release = qScopeGuard([&] {
            if (ctrl) {
                QTest::keyRelease(keyTarget.windowHandle(), Qt::Key_Control, Qt::NoModifier);
            }
        });
        bool ran = false;
        // The single-shot fires inside the loop ShowModal runs; the guard clicks Close even when
        // the visibility check or fn returns early, so ShowModal always returns.
        QTimer::singleShot(0, dialog_.get(), [&] {
            const auto close = qScopeGuard([&] { Child<QPushButton>("btnClose")->click(); });
            ASSERT_TRUE(dialog_->isVisible());
            fn();
            ran = true;
        });
        dialog_->ShowModal();
        // ran stays false when the check inside returned before fn finished.
        EXPECT_TRUE(ran);
        EXPECT_FALSE(dialog_->isVisible());
    }

    // Runs an action of the dialog; when the password query opens meanwhile, types `typed` into it and
    // confirms. Returns whether the query opened.
    bool WithPasswordQuery(const QString& typed, const std::function<void()>& action) {
        bool opened = false;
        // Posted before the action, so it fires inside the loop the query runs; when no query is
        // visible at that moment it returns without touching anything.
        QTimer::singleShot(0, dialog_.get(), [&] {
            auto* query = dialog_->findChild<QInputDialog*>(QStringLiteral("PasswordQuery"));
            if (query == nullptr || !query->isVisible()) {
                return;
            }
            opened = true;
            EXPECT_EQ(query->labelText(), "请输入本设备的密码");
            EXPECT_EQ(query->textEchoMode(), QLineEdit::Password);
            EXPECT_TRUE(query->isModal());
            // Text is set and accepted through the dialog itself, so the password goes the same
            // way typed input does.
            query->setTextValue(typed);
            query->accept();
        });
        action();
        // When the action opened no loop, the single-shot has not fired yet; processing events
        // here runs it now rather than during a later call.
        QCoreApplication::processEvents();  // the query check runs even when nothing was opened
        return opened;
    }

    // A user's double click on a cell: the row is clicked first, then double-clicked.
    void DoubleClick(int row) {
        // The point is the centre of column 1 of the row, in viewport coordinates, which the mouse
        // functions expect.
        const QPoint at = Grid().visualRect(Grid().model()->index(row, 1)).center();
        // Clicking first makes the row current before the double click, as a user's double click
        // would.
        QTest::mouseClick(Grid().viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(Grid().viewport(), Qt::LeftButton, {}, at);
    }

    // Shown (not modally), so that mouse events take the window system's way to the grid.
    void ShowForMouse() {
        // Not modal, so the test keeps control while the grid receives mouse input.
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    }

    // Selects the row with a right click (a context menu request at its first cell); whether the
    // popup opened.
    bool RightClick(int row) {
        QTableWidget& grid = Grid();
        const QPoint at = grid.visualRect(grid.model()->index(row, 0)).center();
        // A context menu event of mouse reason at the centre of column 0 goes straight to the
        // viewport, with its global position mapped from that point.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, grid.viewport()->mapToGlobal(at));
        QApplication::sendEvent(grid.viewport(), &event);
        QMenu* menu = Child<QMenu>("pop1");
        // The popup's visibility is read right after the synchronous send, then it is hidden so
        // the next case starts with it closed.
        const bool opened = menu->isVisible();
        menu->hide();
        return opened;
    }

    // Declared before main_, so it outlives the main object that points to it.
    platform::FakeClock clock_{1'000'000};
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TfrmServerInfo> dialog_;
    QStringList boxes_;
};

TEST_F(ServerInfoDialog, FormHasItsCaptionGridAndButtons) {
    const QString folder = QFileInfo(platform::ProgramDir()).canonicalFilePath();
    // The caption ends with the configuration file's path in the canonical program folder, so
    // links in the folder path resolve alike on both sides.
    EXPECT_EQ(dialog_->windowTitle(), "查看服务器状态  (" + folder + "/VekOpc.Dat)");
    EXPECT_EQ(dialog_->size(), QSize(780, 543));
    EXPECT_EQ(dialog_->minimumSize(), QSize(400, 300));

    QTableWidget& grid = Grid();
    ASSERT_EQ(grid.columnCount(), 7);
    const QStringList headers = {"ID", "服务器连接", "连接状态", "故障", "设备连接", "设备故障", "  "};
    const int widths[] = {40, 117, 118, 125, 170, 130, 1};
    for (int c = 0; c < 7; ++c) {
        EXPECT_EQ(grid.horizontalHeaderItem(c)->text(), headers[c]) << c;
        EXPECT_EQ(grid.columnWidth(c), widths[c]) << c;
    }
    EXPECT_EQ(grid.verticalHeader()->defaultSectionSize(), 24);
    EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid.rowCount(), 0);  // filled when it opens

    EXPECT_EQ(Child<QPushButton>("btnClose")->text(), "关闭");
    EXPECT_EQ(Child<QPushButton>("btnRefresh")->text(), "刷新状态");
    EXPECT_TRUE(Child<QPlainTextEdit>("mmNetInfo")->isReadOnly());
    const QTimer* timer = Child<QTimer>("tmRefresh");
    EXPECT_EQ(timer->interval(), 3000);
    // The refresh timer stays stopped until the dialog is shown; it runs only while the dialog is
    // open.
    EXPECT_FALSE(timer->isActive());
    const QMenu* menu = Child<QMenu>("pop1");
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "输入密码");
    EXPECT_EQ(menu->actions()[1]->text(), "删除保存的密码");
}

TEST_F(ServerInfoDialog, RowsShowStatesErrorsAndIOServersInTheirColours) {
    // Project 0 runs without fault, 1 has a wrong password, 2 has none, the serial and LAN
    // projects have link faults and project 3 keeps its initial state; one click on refresh fills
    // the grid from these.
    Prj(0).NetState = nsRunning;
    Prj(0).IO(0).IOState = isExchange;
    Prj(0).IO(0).IOError = neNone;
    Prj(1).NetState = nsError;
    Prj(1).NetError = nePassword;
    Prj(kSerial).NetState = nsError;
    Prj(kSerial).NetError = neComm;  // its IO server never found the device: shows the link's fault
    Prj(kLan).NetState = nsError;
    Prj(kLan).NetError = nePort;
    Prj(kSecret).NetState = nsError;
    Prj(kSecret).NetError = neNoPassword;
    Child<QPushButton>("btnRefresh")->click();

    struct Row {
        const char* id;
        QString name, state, error;
        QColor errorColour;
        QString io, ioError;
        QColor ioColour;
    };
    // The ID is the row number plus one; project 3 shows empty IO cells, and the rows in error
    // other than the serial one share one text in the IO fault column.
    const Row rows[] = {
        {"1", "锅炉房", "正常运行", "(无)", kGreen, "Boiler", "(无)", kGreen},
        {"2", "PumpHouse", "错误状态", "登录密码错误", kRed, "Pumps", "无登录信息", kRed},
        {"3", "加压站", "错误状态", "未输入密码", kRed, "Booster", "无登录信息", kRed},
        {"4", "Spare", "空闲", "(无)", kGreen, "", "", kGreen},
        {"5", "水厂出口", "错误状态", "通讯故障", kRed, "Outlet", "通讯故障", kRed},
        {"6", "Tank B", "错误状态", "通讯端口错误", kRed, "Tank", "无登录信息", kRed},
    };
    ASSERT_EQ(Grid().rowCount(), 6);
    for (int r = 0; r < 6; ++r) {
        const Row& want = rows[r];
        EXPECT_EQ(Cell(r, 0), want.id);
        EXPECT_EQ(Cell(r, 1), want.name) << r;
        EXPECT_EQ(Cell(r, 2), want.state) << r;
        EXPECT_EQ(Cell(r, 3), want.error) << r;
        EXPECT_EQ(CellColour(r, 3), want.errorColour) << r;
        EXPECT_EQ(Cell(r, 4), want.io) << r;
        EXPECT_EQ(Cell(r, 5), want.ioError) << r;
        // Rows without an IO server are not checked for an IO colour.
        if (!want.io.isEmpty()) {
            EXPECT_EQ(CellColour(r, 5), want.ioColour) << r;
        }
        // The last column stays empty outside diagnostic mode.
        EXPECT_EQ(Cell(r, 6), "") << r;
    }
}

TEST_F(ServerInfoDialog, NetworkLinesNameLoginAndDataServers) {
    // A redirected project gets a data server line after its login line, carrying the redirect
    // host and port.
    Prj(1).Redirected = true;
    Prj(1).RedirectHost = QStringLiteral("10.0.0.7");
    Prj(1).RedirectPort = 7351;
    Child<QPushButton>("btnRefresh")->click();
    // Each project has a login line in list order; the serial project shows its port and baud rate
    // as the address and port 0, and projects without their own address show the default server on
    // port 7250.
    EXPECT_EQ(NetLines(), QStringList({
                              "网络连接信息:",
                              "[锅炉房]登录服务器地址=[默认服务器] 端口=[UDP:7250]",
                              "[PumpHouse]登录服务器地址=[login.example.net] 端口=[UDP:7300]",
                              "[PumpHouse]数据服务器地址=[10.0.0.7] 端口=[UDP:7351]",
                              "[加压站]登录服务器地址=[默认服务器] 端口=[UDP:7250]",
                              "[Spare]登录服务器地址=[默认服务器] 端口=[UDP:7250]",
                              "[水厂出口]登录服务器地址=[COM3/9600] 端口=[UDP:0]",
                              "[Tank B]登录服务器地址=[192.168.1.20] 端口=[UDP:7250]",
                          }));

    // The redirect is left at the next start: the line goes with it.
    Prj(1).Redirected = false;
    Child<QPushButton>("btnRefresh")->click();
    EXPECT_FALSE(Child<QPlainTextEdit>("mmNetInfo")->toPlainText().contains("数据服务器地址"));
}

TEST_F(ServerInfoDialog, RefreshesEvery3sWhileShownAndResizesItsMemo) {
    // Set before opening, so row 1's fault cell shows whether a refresh ran on opening.
    Prj(1).NetError = neComm;
    WhileShown(false, [&] {
        EXPECT_FALSE(dialog_->Diagnostic());
        QTimer* timer = Child<QTimer>("tmRefresh");
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(Cell(1, 3), "通讯故障");  // refreshed once when it opened
        EXPECT_EQ(Cell(1, 6), "");
        Prj(1).NetError = neSerial;
        // Emitting the timeout signal by name runs the connected refresh as the timer would,
        // without waiting three seconds.
        QMetaObject::invokeMethod(timer, "timeout");
        EXPECT_EQ(Cell(1, 3), "设备序号错误或不存在");

        struct Size {
            int height;
            int memo;
        };
        const QPlainTextEdit* memo = Child<QPlainTextEdit>("mmNetInfo");
        // Each pair is a dialog height and the expected memo height: 160 at 543 and at 440, 120 at
        // 340, 104 at the minimum of 300.
        for (const Size& s : {Size{543, 160}, Size{440, 160}, Size{340, 120}, Size{300, 104}}) {
            dialog_->resize(600, s.height);
            // The new size may arrive through the platform later, so the height is awaited before
            // the memo is measured.
            EXPECT_TRUE(QTest::qWaitFor([&] { return dialog_->height() == s.height; }, 5000)) << s.height;
            EXPECT_EQ(memo->height(), s.memo) << s.height;
            // At every height the memo's bottom edge sits directly on top of the button bar.
            EXPECT_EQ(memo->geometry().bottom() + 1, s.height - TfrmServerInfo::kButtonBarHeight) << s.height;
        }
    });
    // Closing the dialog stops the refresh timer.
    EXPECT_FALSE(Child<QTimer>("tmRefresh")->isActive());
}

TEST_F(ServerInfoDialog, CtrlAtOpeningShowsDiagnosticPairsAndStopsTheRefresh) {
    Prj(0).NetState = nsRunning;
    // Delays that appear in the diagnostic pairs: 640 for the project, 220 for its IO server.
    Prj(0).NetDelay = 640;
    Prj(0).IO(0).IOState = isExchange;
    Prj(0).IO(0).IOError = neNone;
    Prj(0).IO(0).NetDelay = 220;
    WhileShown(true, [&] {
        EXPECT_TRUE(dialog_->Diagnostic());
        // One pair of ErrCode, State and NetDelay for the project, then one for each IO server,
        // all joined with commas.
        EXPECT_EQ(Cell(0, 6),
                  "ErrCode=(无),State=正常运行,NetDelay=640,ErrCode=(无),State=通讯,NetDelay=220");
        // The untouched project's delay reads 1000.
        EXPECT_EQ(Cell(3, 6), "ErrCode=(无),State=空闲,NetDelay=1000");  // no IO server
        Prj(0).NetError = neComm;
        QMetaObject::invokeMethod(Child<QTimer>("tmRefresh"), "timeout");
        EXPECT_EQ(Cell(0, 3), "(无)");  // the automatic refresh does nothing
        // The refresh button still refreshes while the automatic one is stopped.
        Child<QPushButton>("btnRefresh")->click();
        EXPECT_EQ(Cell(0, 3), "通讯故障");
        EXPECT_TRUE(Cell(0, 6).startsWith("ErrCode=通讯故障,State=正常运行,NetDelay=640,ErrCode=通讯故障"));
    });
    // Opened again without Ctrl: no pairs.
    WhileShown(false, [&] {
        // Diagnostic mode is decided anew at each opening.
        EXPECT_FALSE(dialog_->Diagnostic());
        EXPECT_EQ(Cell(0, 6), "");
    });
}

TEST_F(ServerInfoDialog, PopupOffersThePasswordItemsByTheRules) {
    struct Case {
        const char* what;
        int row;
        bool noSavePass;
        TNetState state;
        bool enter;
        bool remove;
    };
    // The enter item shows only for a password kept outside the configuration and a project in
    // error or logging in; the remove item for any password kept outside; other projects get
    // neither.
    const Case cases[] = {
        {"password in the configuration", kSecretRow, false, nsError, false, false},
        {"outside the configuration, in error", kSecretRow, true, nsError, true, true},
        {"outside the configuration, logging in", kSecretRow, true, nsLoginSent, true, true},
        {"outside the configuration, running (state 9)", kSecretRow, true, nsRunning, false, true},
        {"another project", 0, false, nsError, false, false},
    };
    for (const Case& c : cases) {
        Prj(kSecret).NoSavePass = c.noSavePass;
        Prj(kSecret).NetState = c.state;
        // Each case refreshes after changing the project, so the rows reflect its new state.
        dialog_->Refresh();
        const bool opened = RightClick(c.row);
        // The right click also makes its row current, whether or not the popup opens.
        EXPECT_EQ(Grid().currentRow(), c.row) << c.what;
        EXPECT_EQ(Child<QAction>("muInpPass")->isVisible(), c.enter) << c.what;
        EXPECT_EQ(Child<QAction>("muDelPass")->isVisible(), c.remove) << c.what;
        // The popup opens only when at least one of its items is visible.
        EXPECT_EQ(opened, c.enter || c.remove) << c.what;
    }
}

TEST_F(ServerInfoDialog, EnteredPasswordIsKeptScrambledAndConfirmed) {
    Prj(kSecret).NetState = nsError;
    Prj(kSecret).NetError = neNoPassword;
    dialog_->Refresh();
    ASSERT_TRUE(RightClick(kSecretRow));
    // The menu action opens the query; "s3cret-1" is typed and accepted.
    EXPECT_TRUE(WithPasswordQuery("s3cret-1", [&] { Child<QAction>("muInpPass")->trigger(); }));

    EXPECT_EQ(Prj(kSecret).Password, "s3cret-1");
    const QString saved = SavedPassword(kSecretDevice);
    // The stored value is the scrambled form, 64 characters for this input, and unscrambles back
    // to the typed text.
    EXPECT_EQ(saved, ScramblePassword("s3cret-1"));
    EXPECT_EQ(saved.size(), 64);
    EXPECT_EQ(UnscramblePassword(saved), "s3cret-1");
    // Exactly one box follows, confirming the save.
    EXPECT_EQ(boxes_, QStringList{"密码已保存"});

    // A cancelled query changes nothing.
    bool opened = false;
    // Here the query is expected to open, so the timer fires inside its loop; rejecting leaves the
    // project's password and the stored value as they were.
    QTimer::singleShot(0, dialog_.get(), [&] {
        auto* query = dialog_->findChild<QInputDialog*>(QStringLiteral("PasswordQuery"));
        opened = query != nullptr && query->isVisible();
        if (opened) {
            query->setTextValue("other");
            query->reject();
        }
    });
    Child<QAction>("muInpPass")->trigger();
    EXPECT_TRUE(opened);
    EXPECT_EQ(Prj(kSecret).Password, "s3cret-1");
    EXPECT_EQ(SavedPassword(kSecretDevice), ScramblePassword("s3cret-1"));
}

TEST_F(ServerInfoDialog, PasswordIsAskedOnlyWhereTheRulesSay) {
    // Shown so that the double click reaches the grid through the window system.
    ShowForMouse();
    struct Case {
        const char* what;
        bool noSavePass;
        TNetErrorIndex error;
        bool byMenu;
        bool byDoubleClick;
    };
    // The menu asks on a missing or wrong password and on a communication fault; the double click
    // only on a missing or wrong one; no fault, or a password kept in the configuration, asks
    // neither.
    const Case cases[] = {
        {"no password", true, neNoPassword, true, true},
        {"wrong password", true, nePassword, true, true},
        {"communication fault", true, neComm, true, false},
        {"no error", true, neNone, false, false},
        {"password in the configuration", false, neNoPassword, false, false},
    };
    for (const Case& c : cases) {
        Prj(kSecret).NoSavePass = c.noSavePass;
        Prj(kSecret).NetState = nsError;
        Prj(kSecret).NetError = c.error;
        dialog_->Refresh();
        // The row is made current directly because the menu action works on the current row.
        Grid().setCurrentCell(kSecretRow, 1);
        EXPECT_EQ(WithPasswordQuery("menu", [&] { Child<QAction>("muInpPass")->trigger(); }), c.byMenu)
            << c.what;
        EXPECT_EQ(WithPasswordQuery("double", [&] { DoubleClick(kSecretRow); }), c.byDoubleClick) << c.what;
        // When both ask, the double click's text is stored last and so is the one kept.
        const QString expected = c.byDoubleClick ? "double" : c.byMenu ? "menu" : "";
        EXPECT_EQ(Prj(kSecret).Password, expected) << c.what;
        EXPECT_EQ(UnscramblePassword(SavedPassword(kSecretDevice)), expected) << c.what;
        // The password and the stored values are cleared so each case starts empty.
        Prj(kSecret).Password.clear();
        QDir(platform::RegistryDir()).removeRecursively();
    }
}

TEST_F(ServerInfoDialog, DeletedPasswordIsForgottenAndTheProjectRestartsWithError8) {
    Prj(kSecret).Password = QStringLiteral("old");
    // A scrambled password is stored for the device, as an earlier entry would leave it.
    Prj(kSecret).WriteSavedPassword(kSecretDevice, ScramblePassword("old"));
    Prj(kSecret).NetState = nsRunning;
    dialog_->Refresh();

    // Cancelled: nothing changes.
    Answer(platform::MsgResult::Cancel);
    ASSERT_TRUE(RightClick(kSecretRow));
    Child<QAction>("muDelPass")->trigger();
    EXPECT_EQ(boxes_, QStringList{"是否确认清除本机保存的密码?"});
    EXPECT_EQ(Prj(kSecret).Password, "old");
    EXPECT_EQ(Prj(kSecret).NetState, nsRunning);

    Answer(platform::MsgResult::Ok);
    Child<QAction>("muDelPass")->trigger();
    EXPECT_EQ(Prj(kSecret).Password, "");
    // The key itself stays; only the device's value is removed.
    EXPECT_TRUE(platform::Registry(platform::RegRoot::LocalMachine).OpenKeyReadOnly(kServerPasswordKey));
    EXPECT_EQ(SavedPassword(kSecretDevice), "");
    EXPECT_EQ(Prj(kSecret).NetError, neNoPassword);
    EXPECT_EQ(Prj(kSecret).NetState, nsError);
    EXPECT_GT(Prj(kSecret).RetryTicks, 0);  // the next start comes after the back-off
    // After a refresh the row shows the missing-password fault in red.
    dialog_->Refresh();
    EXPECT_EQ(Cell(kSecretRow, 3), "未输入密码");
    EXPECT_EQ(CellColour(kSecretRow, 3), kRed);

    // The restart after the back-off (here to a login server on loopback) finds the password missing.
    Prj(kSecret).AddressBak = Prj(kSecret).Address = QStringLiteral("127.0.0.1");
    Prj(kSecret).PortBak = Prj(kSecret).Port = 9;
    Prj(kSecret).RetryTicks = 0;
    // A single Tick restarts the project; without a password it falls back to the error state with
    // the same fault.
    Prj(kSecret).Tick();
    EXPECT_EQ(Prj(kSecret).NetError, neNoPassword);
    EXPECT_EQ(Prj(kSecret).NetState, nsError);
}

TEST_F(ServerInfoDialog, RowsOutsideTheProjectListDoNothing) {
    ShowForMouse();
    // The LAN project is set so that both items would apply if its row still had a project behind
    // it.
    Prj(kLan).NoSavePass = true;
    Prj(kLan).NetState = nsError;
    Prj(kLan).NetError = neNoPassword;
    dialog_->Refresh();
    Grid().setCurrentCell(5, 0);
    // Removing the last project leaves row 5 in the grid with no project behind it.
    main_->Projects.pop_back();  // the list shrank under the shown rows
    EXPECT_FALSE(RightClick(5));
    EXPECT_FALSE(Child<QAction>("muInpPass")->isVisible());
    EXPECT_FALSE(Child<QAction>("muDelPass")->isVisible());
    EXPECT_FALSE(WithPasswordQuery("x", [&] { Child<QAction>("muInpPass")->trigger(); }));
    // The delete item opens no confirmation either, as boxes_ stays empty.
    Child<QAction>("muDelPass")->trigger();
    EXPECT_FALSE(WithPasswordQuery("x", [&] { DoubleClick(5); }));
    EXPECT_TRUE(boxes_.isEmpty());
}

TEST_F(ServerInfoDialog, MainWindowOpensItAndClosesItWhenTheLastClientLeaves) {
    int clients = 1;
    TServerEnvironment env;
    env.Link.Clock = &clock_;
    // The count hook reads the local clients, which the single-shot sets to 0 while the dialog is
    // open.
    env.Hooks.OpcServerCount = [&] { return clients; };
    dialog_.reset();
    main_.reset();
    // Started with "-EMBEDDING", the window ends by itself once no client is left.
    main_ = std::make_unique<TVekMain>(QStringList{QStringLiteral("-EMBEDDING")}, std::move(env));
    main_->Prepare();
    for (std::size_t i = 0; i < main_->Projects.size(); ++i) {
        Prj(i).RetryTicks = 1'000'000;  // no connection attempts while the window's timers run
    }
    TfrmOpcServerMain window(*main_);
    // The dialog takes the window's caption and is parented to the window.
    dialog_ = std::make_unique<TfrmServerInfo>(*main_, window.ServerStateCaption(), &window);
    const auto dropDialog = qScopeGuard([this] { dialog_.reset(); });  // before its parent goes
    // The window opens the dialog through ShowServerState and, when it ends, closes it through
    // CloseServerState.
    window.ShowServerState = [this] { dialog_->ShowModal(); };
    window.CloseServerState = [this] { dialog_->CloseByProgram(); };
    QSignalSpy closed(&window, &TfrmOpcServerMain::Closed);

    bool shown = false;
    QTimer::singleShot(0, dialog_.get(), [&] {
        // Fires inside the dialog's modal loop: records that it showed all six rows, then drops
        // the clients so the window's timers end the program.
        shown = dialog_->isVisible() && Grid().rowCount() == 6;
        clients = 0;  // the last client leaves while the dialog is open
    });
    // The click returns only after the dialog's modal loop has ended.
    QTest::mouseClick(window.findChild<QPushButton*>("btnViewServerState"), Qt::LeftButton);
    EXPECT_TRUE(shown);
    EXPECT_FALSE(dialog_->isVisible());
    // The window emitted Closed exactly once.
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(dialog_->windowTitle().startsWith("查看服务器状态  ("));
}

}  // namespace
