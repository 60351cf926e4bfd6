/*
 * Implements the message boxes and small system queries. Every box goes through the platform
 * dialog service with a fixed caption and button set, and the questions reduce its result to a
 * bool. The title is a process-wide static read by ShowInfo. The clock base pairs a 32-bit tick
 * with the wall time.
 */
#include "common/QmCommonFun.h"

#include "platform/DialogService.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QWidget>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

constexpr qsizetype kMaxPath = 260;

// A function-local static, so SetApplicationTitle changes the caption of every later information
// box.
QString& Title() {
    static QString title;
    return title;
}

platform::MsgResult Box(QWidget* owner, platform::MsgIcon icon, const QString& caption, const QString& text,
                        platform::MsgButtons buttons) {
    return platform::Dialogs().MessageBox(owner, icon, caption, text, buttons);
}

}  // namespace

QString ApplicationTitle() {
    return Title().isEmpty() ? QCoreApplication::applicationName() : Title();
}

void SetApplicationTitle(const QString& title) {
    Title() = title;
}

void ShowInfo(const QString& text, QWidget* owner) {
    Box(owner, platform::MsgIcon::Information, ApplicationTitle(), text, platform::MsgButtons::Ok);
}

void ShowError(const QString& text, QWidget* owner) {
    // Errors and questions use fixed captions, not the application title.
    Box(owner, platform::MsgIcon::Error, g_CaptionError, text, platform::MsgButtons::Ok);
}

bool AskOkCancel(const QString& text, QWidget* owner) {
    return Box(owner, platform::MsgIcon::Question, g_CaptionAsk, text, platform::MsgButtons::OkCancel) ==
           platform::MsgResult::Ok;
}

bool AskYesNo(const QString& text, QWidget* owner) {
    return Box(owner, platform::MsgIcon::Question, g_CaptionAsk, text, platform::MsgButtons::YesNo) ==
           platform::MsgResult::Yes;
}

bool AskText(QString& value, const QString& prompt) {
    return platform::Dialogs().QueryText(g_CaptionAsk, prompt, value);
}

bool IsUserAdmin() {
    if (::geteuid() == 0) {
        return true;
    }
    // A count of zero asks only for the number of supplementary groups.
    const int count = ::getgroups(0, nullptr);
    if (count < 0) {
        return false;
    }
    // One slot more than counted, in case the group list grows between the two calls.
    std::vector<gid_t> groups(static_cast<std::size_t>(count) + 1);
    const int filled = ::getgroups(count, groups.data());
    // If filled is -1 the list shrinks to empty, and only the effective group below is checked.
    groups.resize(static_cast<std::size_t>(std::max(filled, 0)));
    // The effective group may be missing from the supplementary list, so it is added here.
    groups.push_back(::getegid());
    for (const char* name : {"sudo", "wheel", "admin"}) {
        // A group that does not exist on this system is skipped.
        const group* entry = ::getgrnam(name);
        if (entry != nullptr && std::find(groups.begin(), groups.end(), entry->gr_gid) != groups.end()) {
            return true;
        }
    }
    return false;
}

void SetEnabledDeep(QWidget* control, bool enabled) {
    if (control == nullptr) {
        return;
    }
    control->setEnabled(enabled);
    // findChildren searches recursively, so nested widgets change too, not only direct children.
    for (QWidget* child : control->findChildren<QWidget*>()) {
        child->setEnabled(enabled);
    }
}

QString LongPathName(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // A path that does not exist yields an empty canonical form, so the input itself is kept.
    // Either form is cut to its first 260 characters.
    return (canonical.isEmpty() ? path : canonical).left(kMaxPath);
}

QString IntText(std::int32_t value) {
    return QString::number(value);
}

double MsToDays(std::int64_t ms) {
    return static_cast<double>(ms) / static_cast<double>(platform::kMsPerDay);
}

TQmClockBase InitClockBase(const platform::Clock& clock, std::int64_t wallMs) {
    TQmClockBase base;
    // Keeps the low 32 bits: a NowMs of 0x100000005 gives a StartTick of 5, and a wallMs of 1000
    // then gives a WallDiffMs of 995.
    base.StartTick = static_cast<std::uint32_t>(clock.NowMs());
    base.WallDiffMs = wallMs - base.StartTick;
    return base;
}
