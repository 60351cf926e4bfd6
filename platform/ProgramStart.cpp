/*
 * Runs the first steps of each program before its application object exists: it answers --help and
 * --version, picks the list of Qt platform plugins, and adjusts the descriptor limit and heap
 * memory.
 */
#include "platform/ProgramStart.h"

#include "platform/DialogService.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>

namespace platform {

std::optional<int> AnswerHelpOrVersion(const QStringList& arguments, const char* program, const char* usage) {
    if (arguments.isEmpty()) {
        return std::nullopt;
    }
    // Only the first argument is examined, so a later "--help" is ignored.
    if (arguments.front() == QLatin1String("--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (arguments.front() == QLatin1String("--version")) {
        std::printf("%s %s\n", program, VEK_VERSION);
        return 0;
    }
    return std::nullopt;
}

void ChooseWindowSystem() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        return;
    }
    if (IsHeadless()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        // Qt tries the plugins in this semicolon-separated list in order.
        qputenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen");
    } else {
        qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
    }
}

long RaiseOpenFileLimit() {
    rlimit limit{};
    // A failing setrlimit is not reported; the value read back afterwards shows which limit holds.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return OpenFileLimit();
}

void ReleaseFreedMemory() {
    ::malloc_trim(0);
}

long OpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace platform
