#include "platform/Dispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::dispatcher {

// State of one send() shared between the sender and the main thread.
struct SendWait {
    bool done = false;
    bool cancelled = false;
    bool threw = false;  // done, but fn ended by an exception
};

namespace {

struct Job {
    std::function<void()> fn;
    std::shared_ptr<SendWait> wait;  // null for post()
};

struct State {
    std::mutex mutex;
    std::condition_variable sendDone;
    std::deque<Job> queue;
    bool stopped = false;
    // Context object of the queued invocations; lives in the thread of `app`.
    QObject* pump = nullptr;
    QCoreApplication* app = nullptr;
    std::function<void(std::exception_ptr)> onException;  // main thread only
};

State& S() {
    static State state;
    return state;
}

// Runs the oldest queued job. One queued invocation is scheduled per job, so the queue is drained
// in order and a job that opens a nested event loop does not hold back later ones.
void RunOne() {
    State& s = S();
    Job job;
    {
        std::lock_guard lock(s.mutex);
        if (s.queue.empty()) {
            return;  // dropped by Stop()
        }
        job = std::move(s.queue.front());
        s.queue.pop_front();
    }
    const auto release = [&](bool threw) {
        if (job.wait) {
            std::lock_guard lock(s.mutex);
            job.wait->done = true;
            job.wait->threw = threw;
            s.sendDone.notify_all();
        }
    };
    try {
        job.fn();
    } catch (...) {
        // The waiter learns of the failure before the exception goes on.
        release(true);
        if (s.onException) {
            s.onException(std::current_exception());
            return;
        }
        throw;
    }
    release(false);
}

// Returns the pump for the current application, creating it when needed. Caller holds s.mutex.
QObject* PumpLocked(State& s, QCoreApplication* app) {
    if (s.pump != nullptr && s.app == app) {
        return s.pump;
    }
    auto* pump = new QObject;
    pump->moveToThread(app->thread());
    QObject::connect(app, &QObject::destroyed, [pump] {
        State& st = S();
        {
            std::lock_guard lock(st.mutex);
            if (st.pump == pump) {
                st.pump = nullptr;
                st.app = nullptr;
            }
        }
        delete pump;
    });
    s.pump = pump;
    s.app = app;
    return pump;
}

// Queues a job and schedules its run on the main thread. Caller holds s.mutex.
bool EnqueueLocked(State& s, Job job) {
    QCoreApplication* app = QCoreApplication::instance();
    if (s.stopped || app == nullptr) {
        return false;
    }
    QObject* pump = PumpLocked(s, app);
    s.queue.push_back(std::move(job));
    QMetaObject::invokeMethod(
        pump, [] { RunOne(); }, Qt::QueuedConnection);
    return true;
}

}  // namespace

bool IsMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void SetExceptionHandler(std::function<void(std::exception_ptr)> handler) {
    S().onException = std::move(handler);
}

bool post(std::function<void()> fn) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return EnqueueLocked(s, Job{std::move(fn), nullptr});
}

namespace {

// send() with an optional gate; a closed gate refuses like a stopped dispatcher. `threw` tells
// whether a false result comes from fn ending by an exception.
bool SendThrough(std::function<void()> fn, const bool& closed, std::shared_ptr<SendWait>* pending,
                 bool& threw) {
    State& s = S();
    threw = false;
    if (IsMainThread()) {
        {
            std::lock_guard lock(s.mutex);
            if (s.stopped || closed) {
                return false;
            }
        }
        fn();
        return true;
    }
    auto wait = std::make_shared<SendWait>();
    std::unique_lock lock(s.mutex);
    if (closed || !EnqueueLocked(s, Job{std::move(fn), wait})) {
        return false;
    }
    if (pending != nullptr) {
        *pending = wait;
    }
    s.sendDone.wait(lock, [&] { return wait->done || wait->cancelled; });
    if (pending != nullptr) {
        pending->reset();
    }
    threw = wait->threw;
    return wait->done && !wait->threw;
}

}  // namespace

bool send(std::function<void()> fn) {
    static const bool kNeverClosed = false;
    bool threw = false;
    return SendThrough(std::move(fn), kNeverClosed, nullptr, threw);
}

bool TSendGate::Send(std::function<void()> fn) {
    return SendThrough(std::move(fn), closed_, &pending_, lastThrew_);
}

void TSendGate::Close() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    closed_ = true;
    if (pending_) {
        pending_->cancelled = true;
        std::erase_if(s.queue, [&](const Job& job) { return job.wait == pending_; });
        s.sendDone.notify_all();
    }
}

void TSendGate::Open() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    closed_ = false;
}

void Stop() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.stopped = true;
    for (Job& job : s.queue) {
        if (job.wait) {
            job.wait->cancelled = true;
        }
    }
    s.queue.clear();
    s.sendDone.notify_all();
}

void Restart() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.stopped = false;
}

std::size_t PendingCount() {
    State& s = S();
    std::lock_guard lock(s.mutex);
    return s.queue.size();
}

}  // namespace platform::dispatcher
