/*
 * Turns the given signals into OnStop calls on the thread running the event loop. The handler
 * writes the signal number as one byte into a non-blocking pipe, and a socket notifier on the read
 * end calls Drain, which calls OnStop once per byte. The pipe lives in file-level globals because
 * the handler can reach nothing else, so only one object may exist at a time.
 */
#include "platform/StopSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

namespace {

// The pipe of the one TStopSignals; the handler may touch nothing else.
int g_pipe[2] = {-1, -1};

void OnSignal(int signal) {
    // errno is saved and restored because the handler may interrupt code between a failing call
    // and its errno check; when the pipe is full the write fails and the byte is dropped.
    const int saved = errno;
    const auto byte = static_cast<std::uint8_t>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TStopSignals::TStopSignals(std::vector<int> caught, QObject* parent)
    : QObject(parent), signals_(std::move(caught)) {
    // When the pipe cannot be made, neither a notifier nor a handler is installed and the object
    // never calls OnStop.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TStopSignals::Drain);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets slow system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : signals_) {
        ::sigaction(signal, &action, nullptr);
    }
}

TStopSignals::~TStopSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals_) {
        ::sigaction(signal, &action, nullptr);
    }
    delete notifier_;
    if (g_pipe[0] >= 0) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
}

void TStopSignals::Drain() {
    std::array<std::uint8_t, 16> bytes{};
    ssize_t n = 0;
    // Reads until the non-blocking pipe is empty, so several signals arriving before one
    // notification each still produce their own call.
    while ((n = ::read(g_pipe[0], bytes.data(), bytes.size())) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (OnStop) {
                OnStop(bytes[static_cast<std::size_t>(i)]);
            }
        }
    }
}

}  // namespace platform
