// The system resolver: what it knows at once, lookups on its workers answered through the event
// loop, one lookup per host at a time, remembered answers, and a slow name holding up no other.

#include "link/HostResolver.h"
#include "platform/Clock.h"
#include "unit/link/LoopbackPeer.h"

#include <gtest/gtest.h>
#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

using TState = TKnownHost::TState;

// A lookup function whose names answer only when the test releases them; counts its calls.
class HeldLookups {
  public:
    std::optional<TIPv4Address> operator()(const QString& host) {
        std::unique_lock lock(mutex_);
        ++calls_[host];
        released_.wait(lock, [&] { return open_.contains(host); });
        return open_[host];
    }
    void Release(const QString& host, std::optional<TIPv4Address> address) {
        {
            const std::lock_guard lock(mutex_);
            open_[host] = address;
        }
        released_.notify_all();
    }
    int Calls(const QString& host) {
        const std::lock_guard lock(mutex_);
        return calls_[host];
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::map<QString, std::optional<TIPv4Address>> open_;
    std::map<QString, int> calls_;
};

// Serves the event loop until cond holds.
bool ServeUntil(const std::function<bool()>& cond) {
    return linktest::WaitFor([&] {
        QCoreApplication::processEvents();
        return cond();
    });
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
                 {"127.0.0.1", TState::Found, 0x7F000001},
                 {"", TState::NotFound, 0},
                 {"localhost", TState::Unknown, 0}};
    for (const auto& c : cases) {
        const TKnownHost known = resolver.Known(QString::fromUtf8(c.host));
        EXPECT_EQ(known.State, c.state) << c.host;
        EXPECT_EQ(known.Address, c.address) << c.host;
    }
}

TEST(HostResolver, TheSystemsAnswerComesThroughTheEventLoopAndIsRemembered) {
    platform::FakeClock clock;
    TSystemResolver resolver(clock);
    std::optional<std::optional<TIPv4Address>> answer;
    const auto handle = resolver.Lookup("localhost", [&](std::optional<TIPv4Address> a) { answer = a; });
    ASSERT_TRUE(ServeUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, TIPv4Address{0x7F000001});
    EXPECT_EQ(resolver.Known("localhost").State, TState::Found);
    clock.Advance(TSystemResolver::kRememberMs);
    EXPECT_EQ(resolver.Known("localhost").State, TState::Unknown);

    answer.reset();
    const auto none =
        resolver.Lookup("no-such-host.invalid", [&](std::optional<TIPv4Address> a) { answer = a; });
    ASSERT_TRUE(ServeUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(resolver.Known("no-such-host.invalid").State, TState::Unknown);
}

TEST(HostResolver, ASlowNameHoldsUpNoOtherAndAskersOfOneHostShareItsLookup) {
    platform::FakeClock clock;
    HeldLookups lookups;
    std::atomic<bool> destroyed = false;
    bool lateAnswered = false;
    std::thread releaser;
    {
        TSystemResolver resolver(clock, [&](const QString& host) { return lookups(host); });
        std::vector<std::optional<TIPv4Address>> slow;
        bool fastAnswered = false;
        bool droppedAnswered = false;
        const auto first = resolver.Lookup("slow.test", [&](auto a) { slow.push_back(a); });
        const auto second = resolver.Lookup("slow.test", [&](auto a) { slow.push_back(a); });
        auto dropped = resolver.Lookup("slow.test", [&](auto) { droppedAnswered = true; });
        const auto fast = resolver.Lookup("fast.test", [&](auto) { fastAnswered = true; });
        dropped.reset();
        lookups.Release("fast.test", 0x0A000009);
        ASSERT_TRUE(ServeUntil([&] { return fastAnswered; }));
        EXPECT_TRUE(slow.empty());

        lookups.Release("slow.test", 0x0A000008);
        ASSERT_TRUE(ServeUntil([&] { return slow.size() == 2; }));
        EXPECT_EQ(slow[0], TIPv4Address{0x0A000008});
        EXPECT_EQ(lookups.Calls("slow.test"), 1);
        EXPECT_FALSE(droppedAnswered);

        // Destroyed while a lookup is in progress: it waits for it and answers no one.
        const auto late = resolver.Lookup("late.test", [&](auto) { lateAnswered = true; });
        ASSERT_TRUE(linktest::WaitFor([&] { return lookups.Calls("late.test") == 1; }));
        releaser = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(destroyed);
            lookups.Release("late.test", 0x0A00000A);
        });
    }
    destroyed = true;
    releaser.join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(lateAnswered);
}
