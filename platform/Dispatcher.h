#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace platform {

// Runs work on the main (GUI) thread: the stand-in for messages posted or sent to a window.
// Requires a QCoreApplication; the main thread is the one that owns it.
namespace dispatcher {

// Queues fn to run on the main thread and returns at once; false, with fn dropped, after Stop() or
// without an application.
bool post(std::function<void()> fn);

// Runs fn on the main thread and waits until it has run. On the main thread it runs inline.
// Returns false without running fn when the dispatcher is stopped (before or while waiting), and
// false when fn ended by an exception; the waiter is released either way.
bool send(std::function<void()> fn);

// Receives the exception of a queued post or send that ended by one, on the main thread. Unset
// (the default), the exception goes on to the event loop, which hands it to the application's
// handler.
void SetExceptionHandler(std::function<void(std::exception_ptr)> handler);

// True on the main thread.
bool IsMainThread();

// Ends dispatching: queued posts are discarded, waiting and later sends return false.
// Called by the main thread before it joins worker threads that may be blocked in send().
void Stop();

// Undoes Stop(); for tests and for a new QCoreApplication.
void Restart();

// Number of posts and sends queued and not yet run; for diagnostics and tests.
std::size_t PendingCount();

struct SendWait;

// A synchronous hand-over from a worker thread to the main thread that its owner can close: the
// stand-in of a message sent to a window that may go away while the sender waits.
class TSendGate {
  public:
    // Like send(); also false, without fn having run, when the gate is closed, or gets closed
    // before fn has run.
    bool Send(std::function<void()> fn);
    // Whether the last Send that returned false failed because fn threw, not because it was
    // refused or cancelled. Read by the sending thread.
    bool LastSendThrew() const { return lastThrew_; }
    // Main thread: a waiting Send returns false and its fn will not run; later ones return false
    // until Open().
    void Close();
    void Open();

  private:
    // Guarded by the dispatcher's lock.
    bool closed_ = false;
    std::shared_ptr<SendWait> pending_;
    bool lastThrew_ = false;  // only the sending thread touches it
};

}  // namespace dispatcher
}  // namespace platform
