/*
 * Tests the dialog service in its two forms. The headless service is either made directly or
 * picked by default when IsHeadless finds no display. It writes "title: text" lines to a sink and
 * to stderr, and answers each call with the default that commits to nothing; StderrCapture catches
 * the stderr copy. The GUI service is installed per test by a fixture and driven through OnModal,
 * whose timer finds the modal widget inside that widget's own event loop, checks it, and clicks or
 * rejects it. The global service and the log sink are reset to null after use.
 */
#include "platform/DialogService.h"

#include "ScopedEnv.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <unistd.h>
#include <cstdio>
#include <functional>

namespace {

using platform::MsgButtons;
using platform::MsgIcon;
using platform::MsgResult;

// Redirects file descriptor 2 into a file for the life of the object.
class StderrCapture {
  public:
    StderrCapture() : path_(testenv::FreshDir("stderr") + "/stderr.txt") {
        // Flushing first keeps output buffered before the capture from landing in the file.
        std::fflush(stderr);
        // dup keeps a copy of the real stderr so that Restore can put it back.
        saved_ = ::dup(2);
        file_ = std::fopen(path_.toLocal8Bit().constData(), "w");
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores first, so everything written is flushed and the file is closed before it is read;
    // later stderr output goes to the real stderr again.
    QByteArray Text() {
        Restore();
        return testenv::ReadFile(path_);
    }

  private:
    // Setting saved_ to -1 makes a second call do nothing, so Text followed by the destructor
    // restores only once.
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            std::fclose(file_);
            saved_ = -1;
        }
    }

    QString path_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

TEST(DialogServiceTest, HeadlessWritesTheTextAndReturnsTheDefault) {
    struct Case {
        MsgIcon icon;
        MsgButtons buttons;
        MsgResult expected;
    };
    const Case cases[] = {
        {MsgIcon::Information, MsgButtons::Ok, MsgResult::Ok},
        {MsgIcon::Question, MsgButtons::OkCancel, MsgResult::Cancel},
        {MsgIcon::Question, MsgButtons::YesNo, MsgResult::No},
    };
    QStringList sink;
    // The sink gets each line the service writes, without the newline that the stderr copy gets.
    auto service = platform::MakeHeadlessDialogService([&](const QString& line) { sink << line; });
    QWidget owner;
    StderrCapture capture;
    for (const Case& c : cases) {
        // Each box gets the default that commits to nothing: Ok when Ok is the only button, Cancel
        // for OkCancel, and No for YesNo.
        EXPECT_EQ(service->MessageBox(&owner, c.icon, QString::fromUtf8("询问"), "Delete?", c.buttons),
                  c.expected);
    }
    QString value = "keep";
    // Headless QueryText reports that nothing was entered and leaves value unchanged.
    EXPECT_FALSE(service->QueryText("Title", "Device password", value));
    EXPECT_EQ(value, "keep");

    const QString line = QString::fromUtf8("询问") + ": Delete?";
    EXPECT_EQ(sink, (QStringList{line, line, line, "Title: Device password"}));
    // The empty last element makes join add a final newline, so the capture ends with "Title:
    // Device password\n".
    EXPECT_EQ(capture.Text(),
              (QStringList{line, line, line, "Title: Device password", ""}).join('\n').toUtf8());
}

TEST(DialogServiceTest, HeadlessDependsOnPlatformAndDisplay) {
    struct Case {
        std::optional<QByteArray> platform;
        std::optional<QByteArray> display;
        std::optional<QByteArray> wayland;
        bool headless;
    };
    // Offscreen is headless even with displays set. xcb with a DISPLAY is not headless, and
    // neither is a WAYLAND_DISPLAY alone. Nothing set is headless, and empty DISPLAY and
    // WAYLAND_DISPLAY values count as unset.
    const Case cases[] = {
        {"offscreen", ":0", "wayland-0", true},
        {"xcb", ":0", std::nullopt, false},
        {std::nullopt, std::nullopt, "wayland-0", false},
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"xcb", "", "", true},
    };
    for (const Case& c : cases) {
        ScopedEnv platformEnv("QT_QPA_PLATFORM", c.platform);
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(platform::IsHeadless(), c.headless);
    }
}

TEST(DialogServiceTest, DefaultServiceIsHeadlessOffscreen) {
    // The test environment must already select the offscreen platform; otherwise the default
    // service would not be headless.
    ASSERT_EQ(qgetenv("QT_QPA_PLATFORM"), "offscreen");
    EXPECT_TRUE(platform::IsHeadless());
    QStringList sink;
    // With no service installed, Dialogs() falls back to the headless one that this test checks.
    platform::SetDialogService(nullptr);
    platform::SetHeadlessLogSink([&](const QString& line) { sink << line; });

    StderrCapture capture;
    EXPECT_EQ(platform::Dialogs().MessageBox(nullptr, MsgIcon::Question, "Q", "Go?", MsgButtons::YesNo),
              MsgResult::No);
    // sink is a local captured by reference, so the log sink is cleared before the test returns.
    platform::SetHeadlessLogSink(nullptr);
    EXPECT_EQ(sink, QStringList{"Q: Go?"});
    EXPECT_EQ(capture.Text(), "Q: Go?\n");
}

// Runs check on the first modal dialog that shows up, from inside its event loop.
void OnModal(const std::function<void(QWidget*)>& check) {
    // The modal call blocks inside its own event loop, so a 10 ms timer polls activeModalWidget
    // from within that loop. Once a widget appears, the timer stops and is scheduled for deletion,
    // so check runs only once. The timer has no parent and frees itself through deleteLater.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, check] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            check(modal);
        }
    });
    timer->start(10);
}

class GuiDialogServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::SetDialogService(platform::MakeGuiDialogService()); }
    // Null drops the installed GUI service, so later tests get the default again.
    void TearDown() override { platform::SetDialogService(nullptr); }
};

TEST_F(GuiDialogServiceTest, MessageBoxIsModalOnTopAndReturnsTheClickedButton) {
    struct Case {
        MsgButtons buttons;
        QMessageBox::StandardButton click;  // NoButton: the box is rejected (Escape)
        MsgResult expected;
    };
    const Case cases[] = {
        {MsgButtons::Ok, QMessageBox::Ok, MsgResult::Ok},
        {MsgButtons::OkCancel, QMessageBox::Ok, MsgResult::Ok},
        {MsgButtons::OkCancel, QMessageBox::Cancel, MsgResult::Cancel},
        {MsgButtons::OkCancel, QMessageBox::NoButton, MsgResult::Cancel},
        {MsgButtons::YesNo, QMessageBox::Yes, MsgResult::Yes},
        {MsgButtons::YesNo, QMessageBox::No, MsgResult::No},
        {MsgButtons::YesNo, QMessageBox::NoButton, MsgResult::No},
    };
    QWidget owner;
    for (const Case& c : cases) {
        bool checked = false;
        OnModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // A failed ASSERT only leaves the lambda. checked stays false, and the EXPECT_TRUE
            // after the call reports it.
            ASSERT_NE(box, nullptr);
            checked = true;
            EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            EXPECT_EQ(box->windowTitle(), QString::fromUtf8("错误"));
            EXPECT_EQ(box->text(), "Disk full");
            EXPECT_EQ(box->parentWidget(), &owner);
            // Rejecting the box, as Escape does, maps to Cancel for OkCancel and to No for YesNo.
            if (c.click == QMessageBox::NoButton) {
                box->reject();
            } else {
                box->button(c.click)->click();
            }
        });
        EXPECT_EQ(platform::Dialogs().MessageBox(&owner, MsgIcon::Error, QString::fromUtf8("错误"),
                                                 "Disk full", c.buttons),
                  c.expected);
        EXPECT_TRUE(checked);
    }
}

TEST_F(GuiDialogServiceTest, MessageBoxWithoutOwnerOrActiveWindowStillStaysOnTop) {
    // With no active window, the box has neither an owner nor a window to attach to, yet it must
    // still stay on top and be application modal.
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    bool checked = false;
    OnModal([&](QWidget* modal) {
        checked = true;
        EXPECT_EQ(modal->parentWidget(), nullptr);
        EXPECT_TRUE(modal->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_EQ(modal->windowModality(), Qt::ApplicationModal);
        qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
    });
    EXPECT_EQ(platform::Dialogs().MessageBox(nullptr, MsgIcon::Error, "E", "No owner", MsgButtons::Ok),
              MsgResult::Ok);
    EXPECT_TRUE(checked);
}

TEST_F(GuiDialogServiceTest, QueryTextReturnsTheTypedTextWhenConfirmed) {
    struct Case {
        bool accept;
        QString expectedValue;
    };
    const Case cases[] = {{true, "typed"}, {false, "initial"}};
    for (const Case& c : cases) {
        bool checked = false;
        OnModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            checked = true;
            EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("询问"));
            EXPECT_EQ(dialog->labelText(), "Password");
            EXPECT_EQ(dialog->textValue(), "initial");
            // The text is changed in both cases, so the rejected case shows that value keeps
            // "initial" when the dialog is not confirmed.
            dialog->findChild<QLineEdit*>()->setText("typed");
            if (c.accept) {
                dialog->accept();
            } else {
                dialog->reject();
            }
        });
        QString value = "initial";
        EXPECT_EQ(platform::Dialogs().QueryText(QString::fromUtf8("询问"), "Password", value), c.accept);
        EXPECT_EQ(value, c.expectedValue);
        EXPECT_TRUE(checked);
    }
}

}  // namespace
