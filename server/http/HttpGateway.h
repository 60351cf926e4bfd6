#pragma once

// The status listener on a thread of its own, so that a slow or stalled HTTP client holds up
// nothing else: requests are parsed and answered there, and the core is only read under its lock
// for the time of a copy. The listener is made, run and destroyed on that thread, whose event loop
// ends by itself once told to stop (it looks every kStopPollMs); nothing is posted across threads,
// its start is reported back under a mutex and its end is a join.

#include "server/http/HttpSettings.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class TVekMain;

class THttpGateway {
  public:
    static constexpr int kStopPollMs = 100;

    // main outlives this object.
    explicit THttpGateway(TVekMain& main);
    ~THttpGateway();
    THttpGateway(const THttpGateway&) = delete;
    THttpGateway& operator=(const THttpGateway&) = delete;

    // Starts the thread and listens; false, with the reason in why, when the address cannot be
    // had (the thread has then ended).
    bool Start(const THttpSettings& settings, QString* why);
    // Closes every connection and joins the thread. A request waiting for the core lock gives up,
    // so this may be called by a thread that holds the lock.
    void Stop();
    quint16 Port() const { return port_; }

  private:
    // The thread's body: listens, reports, serves until told to quit.
    void Serve(const THttpSettings& settings);

    TVekMain& main_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex startLock_;
    std::condition_variable started_;
    bool reported_ = false;  // under startLock_
    bool listening_ = false;
    QString error_;
    quint16 port_ = 0;
};
