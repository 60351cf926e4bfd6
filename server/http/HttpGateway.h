#pragma once

// The status listener on a thread of its own, so that a slow or stalled HTTP client holds up
// nothing else: requests are parsed and answered there, and the core is only read under its lock
// for the time of a copy.

#include "server/http/HttpSettings.h"

#include <QString>
#include <QThread>

#include <atomic>

class TVekMain;
class THttpStatusService;

class THttpGateway {
  public:
    // main outlives this object.
    explicit THttpGateway(TVekMain& main);
    ~THttpGateway();
    THttpGateway(const THttpGateway&) = delete;
    THttpGateway& operator=(const THttpGateway&) = delete;

    // Starts the thread and listens; false, with the reason in why, when the address cannot be
    // had (the thread is then stopped again).
    bool Start(const THttpSettings& settings, QString* why);
    // Closes every connection and joins the thread. A request waiting for the core lock gives up,
    // so this may be called by a thread that holds the lock.
    void Stop();
    bool IsActive() const { return thread_.isRunning(); }
    quint16 Port() const { return port_; }

  private:
    TVekMain& main_;
    std::atomic<bool> stopping_{false};
    QThread thread_;
    THttpStatusService* service_ = nullptr;  // lives on thread_
    quint16 port_ = 0;
};
