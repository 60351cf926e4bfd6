// The server's main window with a real main object on a fake clock, under the offscreen platform.

#include "common/OpcCfgPlain.h"
#include "common/QmCommonFun.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/WindowChannel.h"
#include "server/core/CoreScheduler.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/ui/ServerApplication.h"
#include "server/ui/uMain.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Matches a log line's timestamp prefix: date and time in brackets, followed by " : ".
const QString kStamp = QStringLiteral(R"(\[\d{4}-\d\d-\d\d,\d\d:\d\d:\d\d\] : )");

// Processes events while waiting, up to 10 s, for pred to hold.
bool WaitFor(const std::function<bool()>& pred) {
    return QTest::qWaitFor(pred, 10000);
}

QString LogPath() {
    return platform::ProgramFile(QStringLiteral("loginfo.txt"));
}

QStringList LogLines() {
    QFile file(LogPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // A missing file gives an empty list; the empty piece after the final newline is dropped, so
    // the size counts written lines.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// An object whose event handler throws what it is given.
class TThrower : public QObject {
  public:
    explicit TThrower(std::function<void()> fn) : fn_(std::move(fn)) {}
    // A user event runs fn, so whatever fn throws leaves this handler during Qt's event dispatch,
    // where the application's OnException receives it.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            fn_();
            return true;
        }
        return QObject::event(e);
    }

  private:
    std::function<void()> fn_;
};

class ServerMainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removing the configuration and the log gives each test a default configuration and an
        // empty log; hooks and ModbusIdleSeconds are reset because tests change them.
        QFile::remove(platform::ProgramFile(QStringLiteral("VekOpc.Dat")));
        QFile::remove(LogPath());
        hooks_ = TServerHooks{};
        ModbusIdleSeconds = 0;
    }

    void TearDown() override {
        // OnException refers to window_, so it is cleared before the window goes; the window is
        // destroyed before the main object it was built on.
        app()->OnException = nullptr;
        window_.reset();
        main_.reset();
        hooks_ = TServerHooks{};
    }

    static TServerApplication* app() {
        // The test program's application object is a TServerApplication; the cast does not check.
        return static_cast<TServerApplication*>(QCoreApplication::instance());
    }

    // A prepared main object (keep-running unless told otherwise) and its window, wired like the
    // program: exceptions of event handlers go to the window's log.
    TfrmOpcServerMain& Open(const QStringList& args = {QStringLiteral("-K")}) {
        TServerEnvironment env;
        env.Link.Clock = &clock_;
        // Hooks are copied at opening, so a test sets hooks_ before calling Open.
        env.Hooks = hooks_;
        main_ = std::make_unique<TVekMain>(args, std::move(env));
        main_->Prepare();
        window_ = std::make_unique<TfrmOpcServerMain>(*main_);
        // A new spy at each opening, so closed_ counts only the current window's Closed signals.
        closed_ = std::make_unique<QSignalSpy>(window_.get(), &TfrmOpcServerMain::Closed);
        app()->OnException = [this](const QString& message) { window_->HandleException(message); };
        return *window_;
    }

    template <typename T>
    T* Child(const char* name) const {
        return window_->findChild<T*>(QString::fromLatin1(name));
    }
    QString ClientText() const { return Child<QLabel>("lbClient")->text(); }

    // A real steady clock, so the scheduler's timers fire in real time and results are awaited
    // with WaitFor.
    platform::SteadyClock clock_;  // the scheduler runs on it
    TServerHooks hooks_;           // what the OPC layer would plug in; read by Open
    std::unique_ptr<TVekMain> main_;
    std::unique_ptr<TfrmOpcServerMain> window_;
    std::unique_ptr<QSignalSpy> closed_;
};

TEST_F(ServerMainWindow, FormHasItsCaptionTextsAndRunsTheScheduler) {
    TfrmOpcServerMain& w = Open();
    EXPECT_EQ(w.windowTitle(), "$VEK_OPC_SERVER$");
    EXPECT_FALSE(w.isVisible());  // headless: never shown
    EXPECT_TRUE(w.findChildren<QSystemTrayIcon*>().isEmpty());
    // The window listens on its window channel from opening on, which the stop message test relies
    // on.
    EXPECT_TRUE(w.IsChannelListening());

    struct LabelCase {
        const char* name;
        QString text;
    };
    const LabelCase labels[] = {
        {"lbAppName", "VekOpcServer V2.6.4"}, {"lbCompName", ""}, {"lbClient", "0客户端连接"}};
    for (const LabelCase& c : labels) {
        const QLabel* label = Child<QLabel>(c.name);
        ASSERT_NE(label, nullptr) << c.name;
        EXPECT_EQ(label->text(), c.text) << c.name;
    }
    EXPECT_TRUE(Child<QLabel>("lbAppName")->font().bold());
    ASSERT_NE(Child<QPushButton>("btnViewServerState"), nullptr);
    EXPECT_EQ(Child<QPushButton>("btnViewServerState")->text(), "查看服务器状态");
    ASSERT_NE(w.ModbusPanel(), nullptr);
    EXPECT_EQ(w.ModbusPanel()->parentWidget(), &w);

    // The scheduler is a child object named "scheduler" and runs from opening on.
    const TCoreScheduler* scheduler = Child<TCoreScheduler>("scheduler");
    ASSERT_NE(scheduler, nullptr);
    EXPECT_TRUE(scheduler->IsRunning());
}

TEST(ServerApplication, NamesTheProgramWithoutAppendingItToEveryCaption) {
    EXPECT_EQ(QCoreApplication::applicationName(), "VekOpcServer");
    EXPECT_EQ(ApplicationTitle(), "VekOpcServer");
    // Qt appends a display name, once one is set, to every window caption ("$VEK_OPC_SERVER$ —
    // VekOpcServer"); unset, it follows the application name.
    QCoreApplication::setApplicationName(QStringLiteral("probe"));
    // With no display name set, it follows the application name; the name is restored before the
    // check so a failure cannot leave "probe" behind.
    const QString displayName = QGuiApplication::applicationDisplayName();
    QCoreApplication::setApplicationName(QStringLiteral("VekOpcServer"));
    EXPECT_EQ(displayName, "probe");
}

TEST_F(ServerMainWindow, ModbusModeMakesTheWindowExactly600Wide) {
    struct Case {
        QStringList args;
        bool modbus;
    };
    // "-M 1502" and "/m" both select Modbus mode and fix the width at 600; "-K" gives 364 and a
    // maximum below 600.
    const Case cases[] = {{{"-K"}, false}, {{"-M", "1502"}, true}, {{"/m"}, true}};
    for (const Case& c : cases) {
        TfrmOpcServerMain& w = Open(c.args);
        if (c.modbus) {
            EXPECT_EQ(w.width(), 600) << c.args.join(' ').toStdString();
            EXPECT_EQ(w.minimumWidth(), 600);
            EXPECT_EQ(w.maximumWidth(), 600);
        } else {
            EXPECT_EQ(w.width(), 364);
            EXPECT_LT(w.maximumWidth(), 600);
        }
        // Window, then main object, are destroyed in each case before the next Open.
        window_.reset();
        main_.reset();
    }
}

TEST_F(ServerMainWindow, ClientLabelFollowsTheCountOfOpcServers) {
    int clients = 0;
    hooks_.OpcServerCount = [&] { return clients; };
    Open();
    // Each count is awaited because the label changes on the scheduler's periodic check, not at
    // once.
    for (const int n : {1, 3, 0, 2}) {
        clients = n;
        const QString expected = QString::number(n) + "个客户端连接";
        EXPECT_TRUE(WaitFor([&] { return ClientText() == expected; })) << n;
    }
    EXPECT_EQ(closed_->count(), 0);  // keep-running: no end when the count reaches 0
}

TEST_F(ServerMainWindow, EndsOnItsOwnByTheClientRules) {
    struct Case {
        QStringList args;
        int idleSeconds;
        bool ends;
    };
    // With idle 0 only "-EMBEDDING" ends when the clients reach 0; Modbus mode ends only with
    // ModbusIdleSeconds 1800, and "-K" never ends.
    const Case cases[] = {
        {{"-EMBEDDING"}, 0, true},    {{"-K"}, 0, false},    {{"-M", "1502"}, 0, false},
        {{"-M", "1502"}, 1800, true}, {{"-K"}, 1800, false},
    };
    for (const Case& c : cases) {
        const std::string what = c.args.join(' ').toStdString() + " idle " + std::to_string(c.idleSeconds);
        int clients = 2;
        // The hook refers to this pass's clients, so the window and main object are destroyed
        // before the pass ends.
        hooks_.OpcServerCount = [&] { return clients; };
        ModbusIdleSeconds = c.idleSeconds;
        TfrmOpcServerMain& w = Open(c.args);
        // With a client the window stays; the label shows that the check ran.
        ASSERT_TRUE(WaitFor([&] { return ClientText() == "2个客户端连接"; })) << what;
        EXPECT_EQ(closed_->count(), 0) << what;
        // The last client leaves.
        clients = 0;
        ASSERT_TRUE(WaitFor([&] { return ClientText() == "0个客户端连接"; })) << what;
        if (c.ends) {
            EXPECT_TRUE(WaitFor([&] { return closed_->count() == 1; })) << what;
            EXPECT_TRUE(w.CloseAllowed()) << what;
            EXPECT_FALSE(Child<TCoreScheduler>("scheduler")->IsRunning()) << what;
        } else {
            EXPECT_EQ(closed_->count(), 0) << what;
            EXPECT_FALSE(w.CloseAllowed()) << what;
        }
        window_.reset();
        main_.reset();
        // Reset because the hooks still refer to this pass's clients.
        hooks_ = TServerHooks{};
    }
}

TEST_F(ServerMainWindow, StatusDialogIsClosedWhenTheProgramEndsOnItsOwn) {
    int clients = 1;
    hooks_.OpcServerCount = [&] { return clients; };
    TfrmOpcServerMain& w = Open({"-EMBEDDING"});
    int closedDialogs = 0;
    bool openWhileShown = false;
    // Instead of a real dialog, ShowServerState waits inside the click for the window to end, and
    // CloseServerState counts how often it is asked to close.
    w.CloseServerState = [&] { ++closedDialogs; };
    // The dialog runs modally: the timers go on inside it; the last client leaves meanwhile.
    w.ShowServerState = [&] {
        clients = 0;
        // WaitFor processes events, so the window's timers go on while the click handler is still
        // running this lambda.
        openWhileShown = WaitFor([&] { return closed_->count() == 1; });
    };
    QTest::mouseClick(Child<QPushButton>("btnViewServerState"), Qt::LeftButton);
    EXPECT_TRUE(openWhileShown);
    EXPECT_EQ(closedDialogs, 1);
}

TEST_F(ServerMainWindow, CloseWithoutPermissionHidesAndTheLoopGoesOn) {
    int scans = 0;
    hooks_.OpcServerCount = [] { return 1; };  // a client: the OPC cycle runs
    hooks_.ScanOpcServers = [&] { ++scans; };
    TfrmOpcServerMain& w = Open();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // Without permission close returns false and the window hides instead of ending.
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(w.isHidden());
    EXPECT_FALSE(w.CloseAllowed());
    EXPECT_EQ(closed_->count(), 0);
    const int scansAtClose = scans;
    // Two more scans after hiding show that the OPC cycle still runs.
    EXPECT_TRUE(WaitFor([&] { return scans >= scansAtClose + 2; }));
    EXPECT_TRUE(Child<TCoreScheduler>("scheduler")->IsRunning());
    EXPECT_TRUE(w.IsChannelListening());
}

TEST_F(ServerMainWindow, CtrlHeldOrModbusModeGrantsTheClose) {
    struct Case {
        QStringList args;
        bool ctrl;
        bool closes;
    };
    const Case cases[] = {
        {{"-K"}, false, false},
        {{"-K"}, true, true},
        {{"-M", "1502"}, false, true},
    };
    for (const Case& c : cases) {
        const std::string what = c.args.join(' ').toStdString() + (c.ctrl ? " ctrl" : "");
        TfrmOpcServerMain& w = Open(c.args);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w)) << what;
        if (c.ctrl) {
            // Ctrl is pressed on the window's own handle before close, so the close handler sees
            // it held.
            QTest::keyPress(w.windowHandle(), Qt::Key_Control, Qt::ControlModifier);
        }
        EXPECT_EQ(w.close(), c.closes) << what;
        if (c.ctrl) {
            QTest::keyRelease(w.windowHandle(), Qt::Key_Control, Qt::NoModifier);
        }
        EXPECT_EQ(closed_->count(), c.closes ? 1 : 0) << what;
        EXPECT_EQ(w.CloseAllowed(), c.closes) << what;
        // A granted close also stops the scheduler.
        EXPECT_EQ(Child<TCoreScheduler>("scheduler")->IsRunning(), !c.closes) << what;
        window_.reset();
        main_.reset();
    }
}

TEST_F(ServerMainWindow, StopMessageThroughTheWindowChannelClosesTheWindow) {
    TfrmOpcServerMain& w = Open();
    // The window is found by class name and caption, which the stop message is posted to.
    ASSERT_TRUE(platform::WindowExists("TfrmOpcServerMain", "$VEK_OPC_SERVER$"));
    ASSERT_TRUE(platform::PostWindowMessage("TfrmOpcServerMain", "$VEK_OPC_SERVER$",
                                            TfrmOpcServerMain::WM_SERVER_STOP));
    EXPECT_TRUE(WaitFor([&] { return closed_->count() == 1; }));
    EXPECT_TRUE(w.CloseAllowed());
    EXPECT_FALSE(Child<TCoreScheduler>("scheduler")->IsRunning());
}

TEST_F(ServerMainWindow, ExceptionsAreLoggedWithTheStartLineFirst) {
    // stderr is captured to check where the error box's text went.
    testing::internal::CaptureStderr();
    const QString earlier = "[2020-01-01,00:00:00] : from an earlier run";
    {
        QFile file(LogPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(earlier.toUtf8() + "\n");
    }
    Open();
    TThrower first([] { throw std::runtime_error("first failure"); });
    TThrower second([] { throw 42; });

    // Posted, so the exception is thrown while WaitFor processes events.
    QCoreApplication::postEvent(&first, new QEvent(QEvent::User));
    // Three lines: the earlier one, the start line, then the failure's message.
    ASSERT_TRUE(WaitFor([] { return LogLines().size() == 3; }));
    QStringList lines = LogLines();
    EXPECT_EQ(lines[0], earlier);
    EXPECT_TRUE(QRegularExpression("^OpcServerStart: " + kStamp + "$").match(lines[1]).hasMatch())
        << lines[1].toStdString();
    EXPECT_TRUE(QRegularExpression("^" + kStamp + "first failure$").match(lines[2]).hasMatch())
        << lines[2].toStdString();

    // An exception that is not a std::exception is logged as "Unknown exception".
    QCoreApplication::postEvent(&second, new QEvent(QEvent::User));
    ASSERT_TRUE(WaitFor([] { return LogLines().size() == 4; }));
    lines = LogLines();
    EXPECT_TRUE(QRegularExpression("^" + kStamp + "Unknown exception$").match(lines[3]).hasMatch())
        << lines[3].toStdString();

    // Headless, the error box went to stderr, not a second time into the log.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("first failure"), std::string::npos);
    // The window and the loop go on.
    EXPECT_EQ(closed_->count(), 0);
    // The exceptions did not stop the scheduler.
    EXPECT_TRUE(Child<TCoreScheduler>("scheduler")->IsRunning());
}

TEST_F(ServerMainWindow, HeadlessMessageBoxesGoToTheLog) {
    Open();
    // Without a shown window the error box becomes a log line marked as an error.
    ShowError("配置文件错误");
    ASSERT_TRUE(WaitFor([] { return LogLines().size() == 2; }));  // written by the log's own thread
    const QStringList lines = LogLines();
    EXPECT_TRUE(QRegularExpression("^OpcServerStart: " + kStamp + "$").match(lines[0]).hasMatch());
    EXPECT_TRUE(QRegularExpression("^" + kStamp + "错误: 配置文件错误$").match(lines[1]).hasMatch())
        << lines[1].toStdString();
    // After the window is gone the log is no longer written.
    window_.reset();
    ShowError("later");
    // No line is added once the window is destroyed.
    EXPECT_EQ(LogLines().size(), 2);
}

}  // namespace
