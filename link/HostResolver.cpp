#include "link/HostResolver.h"

#include "link/uframeUdpConn.h"
#include "platform/Clock.h"

#include <QMetaObject>
#include <QObject>

#include <arpa/inet.h>

#include <utility>

TSystemResolver::TSystemResolver(const platform::Clock& clock, TLookupFunction lookup)
    : clock_(clock), lookup_(std::move(lookup)), receiver_(std::make_unique<QObject>()) {}

TSystemResolver::~TSystemResolver() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    // The receiver goes after the workers, taking any answer still posted to it along.
}

std::optional<TIPv4Address> TSystemResolver::LookUpIPv4(const QString& host) {
    sockaddr_in address{};
    if (!ResolveIPv4(host, address)) {
        return std::nullopt;
    }
    return ntohl(address.sin_addr.s_addr);
}

TKnownHost TSystemResolver::Known(const QString& host) {
    const QByteArray name = host.toLocal8Bit();
    if (name.isEmpty() || name.contains('\0')) {
        return {TKnownHost::TState::NotFound, 0};
    }
    in_addr dotted{};
    if (::inet_pton(AF_INET, name.constData(), &dotted) == 1) {
        return {TKnownHost::TState::Found, ntohl(dotted.s_addr)};
    }
    const auto answer = answers_.find(host);
    if (answer != answers_.end() && clock_.NowMs() - answer->second.AtMs < kRememberMs) {
        return {TKnownHost::TState::Found, answer->second.Address};
    }
    return {};
}

std::shared_ptr<void> TSystemResolver::Lookup(const QString& host, TDone done) {
    auto handle = std::make_shared<TDone>(std::move(done));
    std::vector<std::weak_ptr<TDone>>& waiting = waiting_[host];
    const bool asked = !waiting.empty();
    std::erase_if(waiting, [](const std::weak_ptr<TDone>& w) { return w.expired(); });
    waiting.push_back(handle);
    if (asked) {
        return handle;  // the lookup in progress answers this one too
    }
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(host);
        if (idleWorkers_ == 0 && static_cast<int>(workers_.size()) < kMaxWorkers) {
            workers_.emplace_back([this] { WorkerLoop(); });
        }
    }
    wake_.notify_one();
    return handle;
}

void TSystemResolver::WorkerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idleWorkers_;
        if (stopping_) {
            return;
        }
        const QString host = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::optional<TIPv4Address> address = lookup_(host);
        lock.lock();
        if (stopping_) {
            return;
        }
        QMetaObject::invokeMethod(
            receiver_.get(), [this, host, address] { Answered(host, address); }, Qt::QueuedConnection);
    }
}

void TSystemResolver::Answered(const QString& host, std::optional<TIPv4Address> address) {
    if (address) {
        answers_[host] = TAnswer{*address, clock_.NowMs()};
    }
    const auto waiting = waiting_.find(host);
    if (waiting == waiting_.end()) {
        return;
    }
    const std::vector<std::weak_ptr<TDone>> handles = std::move(waiting->second);
    waiting_.erase(waiting);
    for (const std::weak_ptr<TDone>& weak : handles) {
        if (const std::shared_ptr<TDone> done = weak.lock()) {
            (*done)(address);
        }
    }
}
