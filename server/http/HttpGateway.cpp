#include "server/http/HttpGateway.h"

#include "server/http/HttpStatusService.h"

#include <QMetaObject>

THttpGateway::THttpGateway(TVekMain& main) : main_(main) {
    thread_.setObjectName(QStringLiteral("http"));
}

THttpGateway::~THttpGateway() {
    Stop();
}

bool THttpGateway::Start(const THttpSettings& settings, QString* why) {
    if (thread_.isRunning()) {
        return true;
    }
    stopping_ = false;
    service_ = new THttpStatusService(main_, stopping_, settings.Token);
    service_->moveToThread(&thread_);
    thread_.start();
    bool listening = false;
    QString error;
    QMetaObject::invokeMethod(
        service_,
        [&] {
            listening = service_->Listen(settings.Address, settings.Port, &error);
            port_ = service_->Port();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        Stop();
        if (why != nullptr) {
            *why = error;
        }
        return false;
    }
    return true;
}

void THttpGateway::Stop() {
    if (!thread_.isRunning()) {
        return;
    }
    stopping_ = true;
    // Destroyed on its own thread, with its listener and connections.
    QMetaObject::invokeMethod(
        service_,
        [this] {
            delete service_;
            service_ = nullptr;
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    port_ = 0;
}
