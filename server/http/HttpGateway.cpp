#include "server/http/HttpGateway.h"

#include "server/http/HttpStatusService.h"

#include <QEventLoop>

THttpGateway::THttpGateway(TVekMain& main) : main_(main) {}

THttpGateway::~THttpGateway() {
    Stop();
}

bool THttpGateway::Start(const THttpSettings& settings, QString* why) {
    if (thread_) {
        return true;
    }
    stopping_ = false;
    reported_ = false;
    thread_.reset(QThread::create([this, settings] { Serve(settings); }));
    thread_->setObjectName(QStringLiteral("http"));
    thread_->start();
    bool listening = false;
    {
        std::unique_lock lock(startLock_);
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
        QEventLoop loop;  // ended by the thread's quit()
        loop.exec();
    }
}

void THttpGateway::Stop() {
    if (!thread_) {
        return;
    }
    stopping_ = true;
    thread_->quit();
    thread_->wait();
    thread_.reset();
    port_ = 0;
}
