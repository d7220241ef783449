#include "room/system_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dial/proxy_rules.hpp"

namespace asio = boost::asio;
namespace host = kestrune::host;
namespace room = kestrune::room;
namespace dial = kestrune::dial;
namespace platform = kestrune::platform;
namespace ws = kestrune::ws;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Time that moves only when the test says. A sleep ends once the time has
// passed its end, or when its token stops.
class FakeClock {
public:
    TimePoint now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
    void advance(std::chrono::steady_clock::duration d) { offset_ += std::chrono::nanoseconds(d).count(); }
    host::Clock clock() {
        return {[this] { return now(); },
                [this](TimePoint until, std::stop_token token) -> asio::awaitable<void> {
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    while (now() < until && !token.stop_requested()) {
                        timer.expires_after(1ms);
                        boost::system::error_code ignored;
                        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                    }
                }};
    }

private:
    TimePoint base_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_{0};
};

// The system's side: the user's setting, and a resolution that answers, fails
// or hangs until released. Shared with the resolutions' threads, which may
// outlive a test's frame.
struct FakeSystem {
    std::mutex mu;
    std::condition_variable cv;
    platform::UserProxySettings settings{false, "http://127.0.0.1:9/proxy.pac", "127.0.0.1:7890", ""};
    bool ok = true;
    std::string answer = "PROXY 127.0.0.1:7894; DIRECT; PROXY 127.0.0.1:7895";
    bool hang = false;
    std::vector<std::string> scriptUrls;  // of every resolution, in order
    std::vector<bool> uncached;

    void release() {
        std::lock_guard lock(mu);
        hang = false;
        cv.notify_all();
    }
};

struct Lookup {
    Lookup(std::shared_ptr<FakeSystem> sys, FakeClock& clock, room::SystemProxyOptions options = {})
        : system(std::move(sys)), resolver(withFakes(system, clock, std::move(options))) {}
    ~Lookup() { system->release(); }

    static room::SystemProxyOptions withFakes(const std::shared_ptr<FakeSystem>& sys, FakeClock& clock,
                                              room::SystemProxyOptions options) {
        options.settings = [sys] {
            std::lock_guard lock(sys->mu);
            return std::optional<platform::UserProxySettings>(sys->settings);
        };
        options.resolve = [sys](const std::string&, bool, const std::string& scriptUrl, int, bool uncached) {
            std::unique_lock lock(sys->mu);
            sys->scriptUrls.push_back(scriptUrl);
            sys->uncached.push_back(uncached);
            sys->cv.wait(lock, [&] { return !sys->hang; });
            return platform::ScriptProxyAnswer{sys->ok, sys->answer, sys->ok ? 0ul : 12167ul};
        };
        options.clock = clock.clock();
        return options;
    }

    struct Ask {
        bool done = false;
        dial::SystemProxy answer;
    };
    // Starts an ask for the lobby's URL; it runs while the test polls.
    std::shared_ptr<Ask> ask() {
        auto a = std::make_shared<Ask>();
        asio::co_spawn(io, [this, a]() -> asio::awaitable<void> {
            a->answer = co_await resolver.lookup(*ws::parseUrl("wss://lobby.kestrune.test/api/host"), {});
            a->done = true;
        }, asio::detached);
        return a;
    }
    // Runs the loop until done holds, or for limit of real time.
    bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            io.restart();
            io.run_for(2ms);
        }
        return done();
    }
    // Asks, and waits for the answer without moving the clock.
    dial::SystemProxy answerNow() {
        const auto a = ask();
        EXPECT_TRUE(poll([&] { return a->done; }));
        return a->answer;
    }
    int resolutions() {
        std::lock_guard lock(system->mu);
        return static_cast<int>(system->scriptUrls.size());
    }

    std::shared_ptr<FakeSystem> system;
    asio::io_context io;
    room::SystemProxyResolver resolver;
};

std::string shown(const dial::SystemProxy& p) {
    std::string out = dial::proxySourceName(p.source);
    out += " " + dial::entryName(p.proxy);
    for (const auto& f : p.fallbacks) out += " " + dial::entryName(f);
    return out;
}

}  // namespace

// The script's list is handed on whole and in its order, DIRECT included; an
// answer serves the asks of its lifetime, and no later one.
TEST(SystemProxyLookup, KeepsAnAnswerForItsLifetimeOnly) {
    FakeClock clock;
    Lookup l(std::make_shared<FakeSystem>(), clock);
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7894 direct 127.0.0.1:7895");
    clock.advance(59s);  // within the minute an answer lives
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7894 direct 127.0.0.1:7895");
    EXPECT_EQ(l.resolutions(), 1);
    clock.advance(2s);
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7894 direct 127.0.0.1:7895");
    EXPECT_EQ(l.resolutions(), 2);
}

// A failed resolution means the manual proxy for that ask, and is not kept:
// the next ask resolves again, past the system's caches.
TEST(SystemProxyLookup, ResolvesAgainAfterAFailure) {
    FakeClock clock;
    auto sys = std::make_shared<FakeSystem>();
    sys->ok = false;
    Lookup l(sys, clock);
    EXPECT_EQ(shown(l.answerNow()), "system 127.0.0.1:7890");
    clock.advance(1s);
    sys->ok = true;
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7894 direct 127.0.0.1:7895");
    EXPECT_EQ(l.system->uncached, (std::vector<bool>{false, true}));
}

// A changed script address is a setting of its own: resolved afresh.
TEST(SystemProxyLookup, AChangedScriptAddressIsResolvedAfresh) {
    FakeClock clock;
    auto sys = std::make_shared<FakeSystem>();
    Lookup l(sys, clock);
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7894 direct 127.0.0.1:7895");
    {
        std::lock_guard lock(sys->mu);
        sys->settings.scriptUrl = "http://127.0.0.1:9/other.pac";
        sys->answer = "PROXY 127.0.0.1:7896";
    }
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7896");
    EXPECT_EQ(sys->scriptUrls, (std::vector<std::string>{"http://127.0.0.1:9/proxy.pac", "http://127.0.0.1:9/other.pac"}));
}

// An ask waits scriptWait for a resolution that does not come, then goes on
// with the manual proxy; a later ask waits for the same resolution rather
// than start a second thread beside it.
TEST(SystemProxyLookup, WaitsScriptWaitForARunningResolutionAndJoinsNoThread) {
    FakeClock clock;
    auto sys = std::make_shared<FakeSystem>();
    sys->hang = true;
    Lookup l(sys, clock);
    const auto first = l.ask();
    EXPECT_FALSE(l.poll([&] { return first->done; }, 50ms));
    clock.advance(5s - 1ms);  // scriptWait
    EXPECT_FALSE(l.poll([&] { return first->done; }, 50ms));
    clock.advance(1ms);
    ASSERT_TRUE(l.poll([&] { return first->done; }));
    EXPECT_EQ(shown(first->answer), "system 127.0.0.1:7890");

    clock.advance(10s);
    const auto second = l.ask();
    EXPECT_FALSE(l.poll([&] { return second->done; }, 50ms));
    EXPECT_EQ(l.resolver.started(), 1);
    clock.advance(room::scriptWait);
    ASSERT_TRUE(l.poll([&] { return second->done; }));
    EXPECT_EQ(shown(second->answer), "system 127.0.0.1:7890");
    // The answer, when it comes, serves the asks after it.
    sys->release();
    EXPECT_TRUE(l.poll([&] { return l.resolver.running() == 0; }));
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7894 direct 127.0.0.1:7895");
    EXPECT_EQ(l.resolver.started(), 1);
}

// A resolution that never returns: after an answer's lifetime one new one
// starts beside it, and never a third while both hang.
TEST(SystemProxyLookup, StartsOneResolutionBesideOneThatHangsAndNoMore) {
    FakeClock clock;
    auto sys = std::make_shared<FakeSystem>();
    sys->hang = true;
    Lookup l(sys, clock);
    const auto askAndWait = [&] {
        const auto a = l.ask();
        EXPECT_FALSE(l.poll([&] { return a->done; }, 20ms));
        clock.advance(room::scriptWait);
        EXPECT_TRUE(l.poll([&] { return a->done; }));
        EXPECT_EQ(shown(a->answer), "system 127.0.0.1:7890");
    };
    const int expected[] = {1, 1, 2, 2, 2};
    const std::chrono::seconds later[] = {0s, 30s, 60s, 61s, 600s};
    for (int i = 0; i < 5; ++i) {
        clock.advance(later[i]);
        askAndWait();
        EXPECT_EQ(l.resolver.started(), expected[i]) << i;
        EXPECT_LE(l.resolver.running(), room::maxResolutions) << i;
    }
    sys->release();
    EXPECT_TRUE(l.poll([&] { return l.resolver.running() == 0; }));
    EXPECT_EQ(shown(l.answerNow()), "pac 127.0.0.1:7894 direct 127.0.0.1:7895");
}
