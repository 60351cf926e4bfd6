#pragma once

// Host names to IPv4 addresses without blocking the main thread: a project asks what is known at
// once (a dotted address, a recent answer) and otherwise starts a lookup whose answer comes back
// through the main thread's event loop.

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace platform {
class Clock;
}

// An IPv4 address in host byte order.
using TIPv4Address = std::uint32_t;

// What a resolver knows of a host: its address, that it has none, or nothing (not asked yet without
// asking anyone; at the end of a lookup: no answer within the time-out).
struct TKnownHost {
    enum class TState { Found, NotFound, Unknown };
    TState State = TState::Unknown;
    TIPv4Address Address = 0;  // when Found
};

class TNameResolver {
  public:
    using TDone = std::function<void(const TKnownHost& answer)>;

    virtual ~TNameResolver() = default;
    virtual TKnownHost Known(const QString& host) = 0;
    // Starts a lookup of a host Known does not know. `done` runs later on the main thread with the
    // answer, unless the returned handle has been dropped by then.
    virtual std::shared_ptr<void> Lookup(const QString& host, TDone done) = 0;
};

// The system's resolver (getaddrinfo) on worker threads started when first needed, so that one
// slow name does not hold up the others. Created, used and destroyed on the main thread.
//
// - One lookup per name: whoever asks for a name that is being looked up (or waits in the queue)
//   gets that lookup's answer, also after the lookup outlived its time-out.
// - Addresses found are remembered for kRememberMs, names without one for kForgetFailureMs.
// - Each asker is answered Unknown kTimeoutMs after asking if nothing came by then; a name that
//   nobody waits for any more leaves the queue without taking a worker.
// - kMaxWorkers workers serve the queue. One that has spent kTimeoutMs in a lookup is abandoned:
//   it no longer counts, so another may start in its place, as long as no more than kMaxThreads
//   threads exist in all. An abandoned worker ends when its lookup returns (its answer is still
//   taken).
// - The workers are detached, and each owns a reference to what it shares with the resolver (the
//   queue, the lookup function, its reports): the resolver only drops its own when it goes and
//   waits for none of them.
class TSystemResolver final : public TNameResolver {
  public:
    // Blocking: the first IPv4 address of host, or nothing. Runs on the workers, possibly after the
    // resolver is gone: it must own whatever it uses.
    using TLookupFunction = std::function<std::optional<TIPv4Address>(const QString& host)>;
    static constexpr int kMaxWorkers = 4;
    static constexpr int kMaxThreads = 16;
    static constexpr std::int64_t kTimeoutMs = 5'000;
    static constexpr std::int64_t kRememberMs = 300'000;
    static constexpr std::int64_t kForgetFailureMs = 30'000;
    static constexpr int kCheckMs = 100;  // time-outs are looked at this often while names are asked

    explicit TSystemResolver(const platform::Clock& clock, TLookupFunction lookup = LookUpIPv4);
    ~TSystemResolver() override;
    TSystemResolver(const TSystemResolver&) = delete;
    TSystemResolver& operator=(const TSystemResolver&) = delete;

    TKnownHost Known(const QString& host) override;
    std::shared_ptr<void> Lookup(const QString& host, TDone done) override;

    static std::optional<TIPv4Address> LookUpIPv4(const QString& host);

  private:
    struct TShared;
    struct TReport;
    class TInbox;
    struct TWaiter {
        std::weak_ptr<TDone> Done;
        std::int64_t DeadlineMs;
    };
    // A name asked for: queued until a worker took it (StartedMs set), then running until answered.
    struct TNameLookup {
        std::vector<TWaiter> Waiters;
        std::optional<std::int64_t> StartedMs;
        bool Abandoned = false;
    };
    struct TAnswer {
        TKnownHost Known;
        std::int64_t AtMs;
    };

    static void WorkerLoop(const std::shared_ptr<TShared>& shared);
    // The caller holding the shared lock: starts workers for what is queued, as far as allowed.
    static void StartWorkersLocked(const std::shared_ptr<TShared>& shared);
    // On the main thread, what the workers reported.
    void TakeReports();
    void Taken(const QString& host);
    void Answered(const QString& host, std::optional<TIPv4Address> address);
    // Abandons workers past the time-out, answers askers past theirs and drops queued names
    // nobody waits for.
    void CheckTimeouts();
    void WatchTimeouts();

    const platform::Clock& clock_;
    std::shared_ptr<TShared> shared_;
    std::unique_ptr<TInbox> inbox_;  // told when workers have reported
    std::unique_ptr<QTimer> timeoutTimer_;

    // Main thread only.
    std::map<QString, TAnswer> answers_;
    std::map<QString, TNameLookup> lookups_;
};
