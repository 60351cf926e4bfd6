// The system resolver: what it knows at once, lookups on its workers answered through the event
// loop, one lookup per name, remembered answers and failures, time-outs that free the asker, the
// queue and the pool, and a destruction that waits for no lookup. A stand-in for getaddrinfo plays
// slow and failing names; the system's own lookup is asked for "localhost" only.

#include "link/HostResolver.h"
#include "platform/Clock.h"
#include "unit/link/LoopbackPeer.h"

#include <gtest/gtest.h>
#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using TState = TKnownHost::TState;

constexpr TIPv4Address kLoopback = 0x7F000001;

// Stands in for getaddrinfo: a name ending in ".slow" answers only once the test releases it, one
// ending in ".none" has no address, any other is 127.0.0.1 at once. The lookup function it gives
// owns it, as a worker may outlive the resolver.
class StandIn : public std::enable_shared_from_this<StandIn> {
  public:
    static std::shared_ptr<StandIn> Make() { return std::make_shared<StandIn>(); }

    TSystemResolver::TLookupFunction Function() {
        return [self = shared_from_this()](const QString& host) { return self->Look(host); };
    }
    void Release(const QString& host) {
        {
            const std::lock_guard lock(mutex_);
            released_.insert(host);
        }
        wake_.notify_all();
    }
    void ReleaseAll() {
        {
            const std::lock_guard lock(mutex_);
            all_ = true;
        }
        wake_.notify_all();
    }
    int Calls(const QString& host) {
        const std::lock_guard lock(mutex_);
        return calls_[host];
    }
    // Lookups in progress.
    int Inside() {
        const std::lock_guard lock(mutex_);
        return inside_;
    }

  private:
    std::optional<TIPv4Address> Look(const QString& host) {
        std::unique_lock lock(mutex_);
        ++calls_[host];
        ++inside_;
        wake_.wait(lock, [&] { return all_ || !host.endsWith(".slow") || released_.contains(host); });
        --inside_;
        if (host.endsWith(".none")) {
            return std::nullopt;
        }
        return kLoopback;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<QString> released_;
    bool all_ = false;
    std::map<QString, int> calls_;
    int inside_ = 0;
};

// Serves the event loop until cond holds.
bool ServeUntil(const std::function<bool()>& cond) {
    return linktest::WaitFor([&] {
        QCoreApplication::processEvents();
        return cond();
    });
}

// One asker: what it was answered, if anything yet.
struct Asker {
    std::optional<TKnownHost> answer;
    std::shared_ptr<void> handle;

    void Ask(TSystemResolver& resolver, const QString& host) {
        answer.reset();
        handle = resolver.Lookup(host, [this](const TKnownHost& known) { answer = known; });
    }
    bool Answered() const { return answer.has_value(); }
    bool Found() const { return answer && answer->State == TState::Found && answer->Address == kLoopback; }
    bool TimedOut() const { return answer && answer->State == TState::Unknown; }
};

// Waits until every worker has let go of the stand-in (and so of everything else it shares).
bool WorkersGone(std::shared_ptr<StandIn>& standIn) {
    return linktest::WaitFor([&] { return standIn.use_count() == 1; });
}

}  // namespace

TEST(HostResolver, KnowsDottedAddressesAndTextsThatNameNoHostAtOnce) {
    platform::FakeClock clock;
    TSystemResolver resolver(clock);
    const struct {
        const char* host;
        TState state;
        TIPv4Address address;
    } cases[] = {{"10.1.2.3", TState::Found, 0x0A010203},
                 {"127.0.0.1", TState::Found, kLoopback},
                 {"", TState::NotFound, 0},
                 {"localhost", TState::Unknown, 0}};
    for (const auto& c : cases) {
        const TKnownHost known = resolver.Known(QString::fromUtf8(c.host));
        EXPECT_EQ(known.State, c.state) << c.host;
        EXPECT_EQ(known.Address, c.address) << c.host;
    }
}

TEST(HostResolver, TheSystemsAnswerComesThroughTheEventLoop) {
    platform::FakeClock clock;
    TSystemResolver resolver(clock);
    Asker asker;
    asker.Ask(resolver, "localhost");
    ASSERT_TRUE(ServeUntil([&] { return asker.Answered(); }));
    EXPECT_TRUE(asker.Found());
    EXPECT_EQ(resolver.Known("localhost").State, TState::Found);
}

// An address is remembered for five minutes, a name without one for half a minute: asked again
// meanwhile, it is known at once and takes no worker.
TEST(HostResolver, AnswersAndFailuresAreRememberedForTheirTime) {
    platform::FakeClock clock;
    auto standIn = StandIn::Make();
    TSystemResolver resolver(clock, standIn->Function());
    const struct {
        const char* host;
        TState state;
        std::int64_t keptMs;
    } cases[] = {{"plant.test", TState::Found, TSystemResolver::kRememberMs},
                 {"gone.none", TState::NotFound, TSystemResolver::kForgetFailureMs}};
    for (const auto& c : cases) {
        Asker asker;
        asker.Ask(resolver, c.host);
        ASSERT_TRUE(ServeUntil([&] { return asker.Answered(); })) << c.host;
        EXPECT_EQ(asker.answer->State, c.state) << c.host;
        clock.Advance(c.keptMs - 1);
        EXPECT_EQ(resolver.Known(c.host).State, c.state) << c.host;
        clock.Advance(1);
        EXPECT_EQ(resolver.Known(c.host).State, TState::Unknown) << c.host;
        EXPECT_EQ(standIn->Calls(c.host), 1) << c.host;
    }
}

// Every asker of a name shares its one lookup, also one that asks after the lookup outlived the
// time-out and its first askers were answered that it timed out; an asker that dropped its handle
// hears nothing; another name goes on meanwhile.
TEST(HostResolver, ANameIsLookedUpOnceForEveryAsker) {
    platform::FakeClock clock;
    auto standIn = StandIn::Make();
    {
        TSystemResolver resolver(clock, standIn->Function());
        Asker first;
        Asker second;
        Asker dropped;
        Asker other;
        first.Ask(resolver, "plant.slow");
        second.Ask(resolver, "plant.slow");
        dropped.Ask(resolver, "plant.slow");
        dropped.handle.reset();
        other.Ask(resolver, "other.test");
        ASSERT_TRUE(ServeUntil([&] { return other.Answered(); }));
        EXPECT_TRUE(other.Found());
        EXPECT_FALSE(first.Answered());

        clock.Advance(TSystemResolver::kTimeoutMs);
        ASSERT_TRUE(ServeUntil([&] { return first.Answered() && second.Answered(); }));
        EXPECT_TRUE(first.TimedOut());
        EXPECT_TRUE(second.TimedOut());

        Asker late;
        late.Ask(resolver, "plant.slow");
        standIn->Release("plant.slow");
        ASSERT_TRUE(ServeUntil([&] { return late.Answered(); }));
        EXPECT_TRUE(late.Found());
        EXPECT_FALSE(dropped.Answered());
        EXPECT_EQ(standIn->Calls("plant.slow"), 1);
        EXPECT_EQ(resolver.Known("plant.slow").State, TState::Found);
    }
    EXPECT_TRUE(WorkersGone(standIn));
}

// Four slow names take the four workers. A name asked meanwhile waits in the queue, not for them:
// once they have spent the time-out in their lookups they no longer count, and a fresh worker
// answers it. Abandoned workers count against the hard cap, though: with every thread stuck a
// queued name is answered that it timed out without ever being looked up, and is looked up once
// a stuck lookup has returned.
TEST(HostResolver, SlowNamesStarveNoOtherLookupUpToTheCapOnThreads) {
    platform::FakeClock clock;
    auto standIn = StandIn::Make();
    {
        TSystemResolver resolver(clock, standIn->Function());
        // Asks `count` slow names and waits until each is inside its lookup (and the resolver knows).
        int slow = 0;
        std::vector<std::unique_ptr<Asker>> slowAskers;
        const auto askSlow = [&](int count) {
            for (int i = 0; i < count; ++i, ++slow) {
                slowAskers.push_back(std::make_unique<Asker>());
                slowAskers.back()->Ask(resolver, QStringLiteral("s%1.slow").arg(slow));
            }
            ASSERT_TRUE(ServeUntil([&] { return standIn->Inside() == slow; }));
            QCoreApplication::processEvents();  // the workers' word that they took them
        };
        askSlow(TSystemResolver::kMaxWorkers);

        clock.Advance(TSystemResolver::kTimeoutMs / 2);
        Asker fast;
        fast.Ask(resolver, "plant.test");
        clock.Advance(TSystemResolver::kTimeoutMs / 2);  // the slow ones' time-out, not the fast one's
        ASSERT_TRUE(ServeUntil([&] { return fast.Answered(); }));
        EXPECT_TRUE(fast.Found());
        for (const auto& asker : slowAskers) {
            EXPECT_TRUE(asker->TimedOut());
        }

        // Every thread allowed is stuck: the pool fills again three times, and is abandoned each time.
        while (slow < TSystemResolver::kMaxThreads) {
            askSlow(TSystemResolver::kMaxWorkers);
            clock.Advance(TSystemResolver::kTimeoutMs);
            ASSERT_TRUE(ServeUntil([&] { return slowAskers.back()->Answered(); }));
        }
        Asker queued;
        queued.Ask(resolver, "queued.test");
        clock.Advance(TSystemResolver::kTimeoutMs);
        ASSERT_TRUE(ServeUntil([&] { return queued.Answered(); }));
        EXPECT_TRUE(queued.TimedOut());
        EXPECT_EQ(standIn->Calls("queued.test"), 0);
        EXPECT_EQ(standIn->Inside(), TSystemResolver::kMaxThreads);

        standIn->Release("s0.slow");
        ASSERT_TRUE(ServeUntil([&] { return resolver.Known("s0.slow").State == TState::Found; }));
        queued.Ask(resolver, "queued.test");
        ASSERT_TRUE(ServeUntil([&] { return queued.Answered(); }));
        EXPECT_TRUE(queued.Found());
        for (int i = 0; i < slow; ++i) {
            EXPECT_EQ(standIn->Calls(QStringLiteral("s%1.slow").arg(i)), 1) << i;
        }
        standIn->ReleaseAll();
    }
    EXPECT_TRUE(WorkersGone(standIn));
}

// The resolver goes without waiting for a lookup stuck in getaddrinfo: the worker is left to it and
// afterwards touches nothing but what it owns, answering no one.
TEST(HostResolver, DestructionWaitsForNoLookup) {
    platform::FakeClock clock;
    auto standIn = StandIn::Make();
    std::atomic<bool> destroyed = false;
    std::atomic<bool> releasedFirst = false;
    Asker asker;
    std::thread watchdog;
    {
        TSystemResolver resolver(clock, standIn->Function());
        asker.Ask(resolver, "stuck.slow");
        ASSERT_TRUE(linktest::WaitFor([&] { return standIn->Inside() == 1; }));
        // Should the destruction wait after all, the lookup is released so that the test ends.
        watchdog = std::thread([&destroyed, &releasedFirst, standIn] {
            linktest::WaitFor([&] { return destroyed.load(); });
            releasedFirst = !destroyed;
            standIn->Release("stuck.slow");
        });
    }
    destroyed = true;
    watchdog.join();
    EXPECT_FALSE(releasedFirst);
    EXPECT_TRUE(WorkersGone(standIn));
    QCoreApplication::processEvents();
    EXPECT_FALSE(asker.Answered());
}
