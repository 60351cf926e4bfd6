#include "link/HostResolver.h"

#include "link/ServerLog.h"
#include "link/uframeUdpConn.h"
#include "platform/Clock.h"

#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// What a worker tells the main thread: that it took a name, or the name's answer.
struct TSystemResolver::TReport {
    QString Host;
    bool Taken = false;
    std::optional<TIPv4Address> Address;  // when not Taken
};

// Told on the main thread that workers have reported. The reports travel through the shared state
// under its lock; the call, by name, carries nothing that a worker wrote.
class TSystemResolver::TInbox final : public QObject {
    Q_OBJECT
  public:
    explicit TInbox(TSystemResolver& owner) : owner_(owner) {}

  public Q_SLOTS:
    void TakeReports() { owner_.TakeReports(); }

  private:
    TSystemResolver& owner_;
};

// What the workers share with the resolver. Each worker owns a reference, so that a worker still
// inside a lookup when the resolver goes touches nothing that is gone.
struct TSystemResolver::TShared {
    explicit TShared(TLookupFunction lookup) : Lookup(std::move(lookup)) {}

    const TLookupFunction Lookup;
    std::mutex Mutex;  // guards what follows
    std::condition_variable Wake;
    std::deque<QString> Queue;
    std::map<QString, bool> Running;  // names being looked up: whether their worker was abandoned
    int Idle = 0;                     // workers waiting for a name (or started and not yet waiting)
    int Counted = 0;                  // workers not abandoned
    int Threads = 0;                  // every worker thread, abandoned ones included
    std::vector<TReport> Reports;     // for the main thread, in order
    TInbox* Inbox = nullptr;          // null once the resolver is going: reporting ends then

    // The caller holding the lock.
    void ReportLocked(TReport report) {
        if (Inbox == nullptr) {
            return;
        }
        Reports.push_back(std::move(report));
        if (Reports.size() == 1) {
            QMetaObject::invokeMethod(Inbox, "TakeReports", Qt::QueuedConnection);
        }
    }
};

TSystemResolver::TSystemResolver(const platform::Clock& clock, TLookupFunction lookup)
    : clock_(clock),
      shared_(std::make_shared<TShared>(std::move(lookup))),
      inbox_(std::make_unique<TInbox>(*this)) {
    shared_->Inbox = inbox_.get();
}

TSystemResolver::~TSystemResolver() {
    {
        const std::lock_guard lock(shared_->Mutex);
        shared_->Inbox = nullptr;
        shared_->Queue.clear();
    }
    // Idle workers end now, busy ones when their lookup returns; none is waited for. The inbox
    // goes with the members, taking any call still posted to it along.
    shared_->Wake.notify_all();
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
    if (answer == answers_.end()) {
        return {};
    }
    const TAnswer& known = answer->second;
    const std::int64_t keptMs =
        known.Known.State == TKnownHost::TState::Found ? kRememberMs : kForgetFailureMs;
    if (clock_.NowMs() - known.AtMs < keptMs) {
        return known.Known;
    }
    answers_.erase(answer);
    return {};
}

std::shared_ptr<void> TSystemResolver::Lookup(const QString& host, TDone done) {
    auto handle = std::make_shared<TDone>(std::move(done));
    const auto [lookup, added] = lookups_.try_emplace(host);
    lookup->second.Waiters.push_back(TWaiter{handle, clock_.NowMs() + kTimeoutMs});
    if (added) {
        {
            const std::lock_guard lock(shared_->Mutex);
            shared_->Queue.push_back(host);
            StartWorkersLocked(shared_);
        }
        shared_->Wake.notify_one();
    }
    WatchTimeouts();
    return handle;
}

void TSystemResolver::StartWorkersLocked(const std::shared_ptr<TShared>& shared) {
    TShared& s = *shared;
    while (static_cast<int>(s.Queue.size()) > s.Idle && s.Counted < kMaxWorkers && s.Threads < kMaxThreads) {
        try {
            std::thread([shared] { WorkerLoop(shared); }).detach();
        } catch (const std::system_error&) {
            return;  // the queue waits for a worker that is running, or times out
        }
        ++s.Idle;
        ++s.Counted;
        ++s.Threads;
    }
}

void TSystemResolver::WorkerLoop(const std::shared_ptr<TShared>& shared) {
    TShared& s = *shared;
    std::unique_lock lock(s.Mutex);
    for (;;) {
        s.Wake.wait(lock, [&] { return s.Inbox == nullptr || !s.Queue.empty(); });
        --s.Idle;
        if (s.Inbox == nullptr) {
            --s.Counted;
            --s.Threads;
            return;
        }
        const QString host = std::move(s.Queue.front());
        s.Queue.pop_front();
        s.Running[host] = false;
        s.ReportLocked(TReport{host, true, std::nullopt});
        lock.unlock();
        const std::optional<TIPv4Address> address = s.Lookup(host);
        lock.lock();
        const auto running = s.Running.find(host);
        const bool abandoned = running->second;
        s.Running.erase(running);
        s.ReportLocked(TReport{host, false, address});
        if (abandoned) {
            --s.Threads;  // another worker has taken its place
            return;
        }
        ++s.Idle;
    }
}

void TSystemResolver::TakeReports() {
    std::vector<TReport> reports;
    {
        const std::lock_guard lock(shared_->Mutex);
        reports.swap(shared_->Reports);
    }
    for (const TReport& report : reports) {
        if (report.Taken) {
            Taken(report.Host);
        } else {
            Answered(report.Host, report.Address);
        }
    }
}

void TSystemResolver::Taken(const QString& host) {
    const auto lookup = lookups_.find(host);
    if (lookup != lookups_.end() && !lookup->second.StartedMs) {
        lookup->second.StartedMs = clock_.NowMs();
    }
}

void TSystemResolver::Answered(const QString& host, std::optional<TIPv4Address> address) {
    const TKnownHost known = address ? TKnownHost{TKnownHost::TState::Found, *address}
                                     : TKnownHost{TKnownHost::TState::NotFound, 0};
    answers_[host] = TAnswer{known, clock_.NowMs()};
    const auto lookup = lookups_.find(host);
    if (lookup == lookups_.end()) {
        return;
    }
    const std::vector<TWaiter> waiters = std::move(lookup->second.Waiters);
    lookups_.erase(lookup);
    // A waiter may ask again from its callback: nothing of the lookup is used any more.
    for (const TWaiter& waiter : waiters) {
        if (const std::shared_ptr<TDone> done = waiter.Done.lock()) {
            (*done)(known);
        }
    }
}

void TSystemResolver::WatchTimeouts() {
    if (!timeoutTimer_) {
        timeoutTimer_ = std::make_unique<QTimer>();
        timeoutTimer_->setInterval(kCheckMs);
        QObject::connect(timeoutTimer_.get(), &QTimer::timeout, [this] { CheckTimeouts(); });
    }
    if (!timeoutTimer_->isActive()) {
        timeoutTimer_->start();
    }
}

void TSystemResolver::CheckTimeouts() {
    const std::int64_t now = clock_.NowMs();
    std::vector<std::shared_ptr<TDone>> timedOut;
    QStringList abandoned;
    bool watching = false;  // something will time out later
    {
        const std::lock_guard lock(shared_->Mutex);
        for (auto it = lookups_.begin(); it != lookups_.end();) {
            const QString& host = it->first;
            TNameLookup& lookup = it->second;
            if (lookup.StartedMs && !lookup.Abandoned && now - *lookup.StartedMs >= kTimeoutMs) {
                lookup.Abandoned = true;
                const auto running = shared_->Running.find(host);
                if (running != shared_->Running.end()) {
                    running->second = true;
                    --shared_->Counted;
                    abandoned << host;
                }
            }
            std::erase_if(lookup.Waiters, [&](const TWaiter& waiter) {
                std::shared_ptr<TDone> done = waiter.Done.lock();
                if (done && now >= waiter.DeadlineMs) {
                    timedOut.push_back(std::move(done));
                    return true;
                }
                return !done;
            });
            if (lookup.Waiters.empty() && !lookup.StartedMs) {
                const auto queued = std::find(shared_->Queue.begin(), shared_->Queue.end(), host);
                if (queued != shared_->Queue.end()) {
                    shared_->Queue.erase(queued);  // nobody waits for it: it takes no worker
                    it = lookups_.erase(it);
                    continue;
                }
                // Taken by a worker a moment ago: its start is on its way.
            }
            watching = watching || !lookup.Waiters.empty() || !lookup.Abandoned;
            ++it;
        }
        StartWorkersLocked(shared_);
    }
    shared_->Wake.notify_all();
    if (!watching && timeoutTimer_) {
        timeoutTimer_->stop();
    }
    for (const QString& host : abandoned) {
        LinkLog(
            QStringLiteral("HostResolver:no answer looking up %1 after %2 ms: another worker may take the "
                           "place of the one waiting for it")
                .arg(host)
                .arg(kTimeoutMs),
            platform::LogPriority::Warning);
    }
    for (const std::shared_ptr<TDone>& done : timedOut) {
        (*done)(TKnownHost{});
    }
}

#include "HostResolver.moc"
