/*
 * Runs the status service on a thread of its own. Start launches Serve and blocks until Serve has
 * reported under startLock_ whether it listens, and joins the thread at once if it does not. Stop
 * raises stopping_; a timer on the serving thread notices it within kStopPollMs and quits the
 * loop, and Stop then joins the thread.
 */
#include "server/http/HttpGateway.h"

#include "server/http/HttpStatusService.h"

#include <QEventLoop>
#include <QTimer>

THttpGateway::THttpGateway(TVekMain& main) : main_(main) {}

THttpGateway::~THttpGateway() {
    Stop();
}

bool THttpGateway::Start(const THttpSettings& settings, QString* why) {
    // A second Start while the thread runs reports success and ignores the new settings.
    if (thread_.joinable()) {
        return true;
    }
    stopping_ = false;
    reported_ = false;
    thread_ = std::thread([this, settings] { Serve(settings); });
    bool listening = false;
    {
        std::unique_lock lock(startLock_);
        // The predicate covers spurious wakeups and a notify sent before the wait began.
        started_.wait(lock, [this] { return reported_; });
        listening = listening_;
        if (!listening && why != nullptr) {
            *why = error_;
        }
    }
    if (!listening) {
        Stop();
    }
    return listening;
}

void THttpGateway::Serve(const THttpSettings& settings) {
    // The loop first: it gives this thread the event dispatcher the sockets need.
    QEventLoop loop;
    THttpStatusService service(main_, stopping_, settings.Token);
    QString error;
    const bool listening = service.Listen(settings.Address, settings.Port, &error);
    {
        const std::lock_guard lock(startLock_);
        reported_ = true;
        listening_ = listening;
        error_ = error;
        port_ = service.Port();
    }
    started_.notify_all();
    if (listening) {
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &loop, [this, &loop] {
            if (stopping_) {
                loop.quit();
            }
        });
        watch.start(kStopPollMs);
        loop.exec();
    }
}

void THttpGateway::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    thread_.join();
    port_ = 0;
}
