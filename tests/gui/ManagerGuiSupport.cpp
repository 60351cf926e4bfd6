/*
 * Test doubles and helpers for the manager's GUI tests. RecordingDialogs and RecordingFileDialogs
 * log each request and answer from a queue, falling back to a refusing default. Recorders installs
 * both into the global services when built and removes them when destroyed, so a fixture that
 * holds one sees every box and file dialog raised while it lives. OnModal polls for the next
 * visible modal widget and hands it to a callback, which lets a test drive a dialog that blocks
 * the code under test. The remaining helpers make per-test folders under the private test root and
 * write the registry keys that make a server look registered.
 */
#include "ManagerGuiSupport.h"

#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace mgrgui {

platform::MsgResult RecordingDialogs::MessageBox(QWidget* /*owner*/, platform::MsgIcon icon,
                                                 const QString& caption, const QString& text,
                                                 platform::MsgButtons buttons) {
    // The box is recorded before it is answered, so Texts() also lists boxes whose answer came
    // from the queue.
    boxes.push_back({icon, caption, text, buttons});
    if (!answers.empty()) {
        const platform::MsgResult answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // With nothing queued, the least committing button is returned: OkCancel gives Cancel and
    // YesNo gives No. Code under test therefore takes its refusal path unless the test queues
    // another answer.
    switch (buttons) {
        case platform::MsgButtons::Ok:
            return platform::MsgResult::Ok;
        case platform::MsgButtons::OkCancel:
            return platform::MsgResult::Cancel;
        case platform::MsgButtons::YesNo:
            return platform::MsgResult::No;
    }
    return platform::MsgResult::Ok;
}

bool RecordingDialogs::QueryText(const QString& caption, const QString& prompt, QString& /*value*/) {
    // A text query is logged as a Question box with OkCancel and is always refused, so value is
    // left untouched.
    boxes.push_back({platform::MsgIcon::Question, caption, prompt, platform::MsgButtons::OkCancel});
    return false;
}

QStringList RecordingDialogs::Texts() const {
    QStringList texts;
    for (const TBox& box : boxes) {
        texts << box.Text;
    }
    return texts;
}

QString RecordingFileDialogs::Choose(QWidget* /*owner*/, const TFileDialogSpec& spec, const QString& folder) {
    asked.push_back({spec, folder});
    // An empty queue yields an empty string, which callers treat as a cancelled dialog.
    if (files.empty()) {
        return QString();
    }
    const QString file = files.front();
    files.pop_front();
    return file;
}

namespace {

RecordingDialogs& InstallBoxes() {
    auto boxes = std::make_unique<RecordingDialogs>();
    // The reference is taken before ownership moves into the service. The object then lives as
    // long as the service keeps it.
    RecordingDialogs& installed = *boxes;
    platform::SetDialogService(std::move(boxes));
    return installed;
}

RecordingFileDialogs& InstallFiles() {
    auto files = std::make_unique<RecordingFileDialogs>();
    RecordingFileDialogs& installed = *files;
    SetFileDialogs(std::move(files));
    return installed;
}

}  // namespace

Recorders::Recorders() : boxes(InstallBoxes()), files(InstallFiles()) {}

Recorders::~Recorders() {
    // Passing null uninstalls both recorders. The boxes and files references must not be used
    // after this.
    platform::SetDialogService(nullptr);
    SetFileDialogs(nullptr);
}

void OnModal(std::function<void(QWidget* modal)> fn) {
    constexpr int kMaxPolls = 1000;
    // The timer is parented to the application, so a timer that never finds a dialog is still
    // destroyed with it. Its 10 ms polls run inside whatever event loop the modal dialog starts.
    auto* poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, fn = std::move(fn), polls = 0]() mutable {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            // 1000 polls of 10 ms give about ten seconds before the test is failed.
            if (++polls > kMaxPolls) {
                ADD_FAILURE() << "no modal dialog came";
                poll->stop();
                poll->deleteLater();
            }
            return;
        }
        // The timer is stopped before fn runs, because fn may itself block in a nested modal loop
        // and must not be entered twice.
        poll->stop();
        poll->deleteLater();
        fn(modal);
    });
    poll->start();
}

QString TestRoot() {
    return qEnvironmentVariable("VEKOPC_TEST_ROOT");
}

QString FreshDir(const QString& name) {
    QDir dir(TestRoot() + "/" + name);
    // The folder is cleared first, so files from an earlier run never leak into this one.
    dir.removeRecursively();
    dir.mkpath(".");
    return dir.path();
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // ASSERT macros return only from this void helper, not from the calling test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace {

const QString kClsid = QStringLiteral("{7E2A1C3B-58D4-4E8F-9A61-0C2B3D4E5F60}");

void WriteDefault(const QString& key, const QString& value) {
    platform::Registry reg(platform::RegRoot::ClassesRoot);
    ASSERT_TRUE(reg.OpenKey(key, true));
    ASSERT_TRUE(reg.WriteString(QString(), value));
}

}  // namespace

void RegisterServer(const QString& serverFile) {
    // The program id is mapped to the class id, then the class id to the executable, in the order
    // a lookup follows them.
    WriteDefault(QStringLiteral("VekOpcServer.VEKOPC\\Clsid"), kClsid);
    WriteDefault(QStringLiteral("CLSID\\") + kClsid + QStringLiteral("\\LocalServer32"), serverFile);
}

void UnregisterServer() {
    platform::Registry reg(platform::RegRoot::ClassesRoot);
    reg.DeleteKey(QStringLiteral("VekOpcServer.VEKOPC"));
    reg.DeleteKey(QStringLiteral("CLSID\\") + kClsid);
}

}  // namespace mgrgui
