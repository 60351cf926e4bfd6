#pragma once

// Host names to IPv4 addresses without blocking the main thread: a project asks what is known at
// once (a dotted address, a recent answer) and otherwise starts a lookup whose answer comes back
// through the main thread's event loop.

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QObject;

namespace platform {
class Clock;
}

// An IPv4 address in host byte order.
using TIPv4Address = std::uint32_t;

// What a resolver knows of a host without asking anyone.
struct TKnownHost {
    enum class TState { Found, NotFound, Unknown };
    TState State = TState::Unknown;
    TIPv4Address Address = 0;  // when Found
};

class TNameResolver {
  public:
    using TDone = std::function<void(std::optional<TIPv4Address>)>;

    virtual ~TNameResolver() = default;
    virtual TKnownHost Known(const QString& host) = 0;
    // Starts a lookup of host. `done` runs later on the main thread with the address, or with nothing
    // when the host has none, unless the returned handle has been dropped by then.
    virtual std::shared_ptr<void> Lookup(const QString& host, TDone done) = 0;
};

// The system's resolver (getaddrinfo) on up to kMaxWorkers threads started when first needed, so
// that one slow name does not hold up the others. Lookups of a host already being looked up wait
// for that answer. Answers are remembered for kRememberMs on the clock. Created, used and destroyed
// on the main thread; its destruction waits for lookups in progress.
class TSystemResolver final : public TNameResolver {
  public:
    // Blocking: the first IPv4 address of host, or nothing.
    using TLookupFunction = std::function<std::optional<TIPv4Address>(const QString& host)>;
    static constexpr int kMaxWorkers = 4;
    static constexpr std::int64_t kRememberMs = 300'000;

    explicit TSystemResolver(const platform::Clock& clock, TLookupFunction lookup = LookUpIPv4);
    ~TSystemResolver() override;
    TSystemResolver(const TSystemResolver&) = delete;
    TSystemResolver& operator=(const TSystemResolver&) = delete;

    TKnownHost Known(const QString& host) override;
    std::shared_ptr<void> Lookup(const QString& host, TDone done) override;

    static std::optional<TIPv4Address> LookUpIPv4(const QString& host);

  private:
    struct TAnswer {
        TIPv4Address Address;
        std::int64_t AtMs;
    };
    void WorkerLoop();
    // On the main thread, with a worker's answer.
    void Answered(const QString& host, std::optional<TIPv4Address> address);

    const platform::Clock& clock_;
    TLookupFunction lookup_;
    std::unique_ptr<QObject> receiver_;  // answers are posted to it

    // Main thread only.
    std::map<QString, TAnswer> answers_;
    std::map<QString, std::vector<std::weak_ptr<TDone>>> waiting_;

    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::deque<QString> queue_;
    int idleWorkers_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
