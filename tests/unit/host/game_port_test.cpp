#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "async/cancel.hpp"
#include "host/game_port.hpp"
#include "support/gated_table.hpp"
#include "support/test_platform.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace kestrune::host;
using namespace kestrune::async;
using kestrune::test::GatedTable;
using kestrune::test::runUntil;

namespace {

std::uint16_t freePort() {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

asio::awaitable<void> ask(GamePortCheck& check, Fresh fresh, std::optional<bool>& answer) {
    const PortAnswer a = co_await check.read(fresh);
    answer = a.held.value_or(false);
}

}  // namespace

TEST(GameOpen, TakenOnlyWhileSomethingHoldsThePort) {
    asio::io_context io;
    const udp::socket loopsOwn(io);  // the loop's reactor exists, as the program's listener makes it
    const std::uint16_t port = freePort();
    // Not one descriptor more, not even on the first probe: it uses the loop
    // it is given. (Under Wine a Windows program's sockets live in the
    // wineserver, not in /proc/self/fd; Windows has no such folder.)
    std::error_code noProc;
    const bool countFds = kestrune::test::wineVersion().empty() && std::filesystem::is_directory("/proc/self/fd", noProc);
    const std::size_t fds = countFds ? openDescriptors() : 0;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(gameOpen(io.get_executor(), port));
    if (countFds) {
        EXPECT_EQ(openDescriptors(), fds);
    }
    {
        udp::socket game(io, udp::endpoint(asio::ip::address_v4::loopback(), port));
        EXPECT_TRUE(gameOpen(io.get_executor(), port));
    }
    EXPECT_FALSE(gameOpen(io.get_executor(), port));
}

// The decision from the system's endpoint table, row by row as Windows
// lists them: who receives a datagram sent to 127.0.0.1:port.
TEST(LoopbackPortHeld, OnlyEndpointsThatReceiveLoopbackDatagramsCount) {
    using kestrune::platform::UdpEndpoint;
    constexpr std::uint16_t port = 24650;
    const auto v4 = [](std::array<std::uint8_t, 4> a, std::uint16_t p) {
        UdpEndpoint e;
        std::copy(a.begin(), a.end(), e.address.begin());
        e.port = p;
        return e;
    };
    const auto v6 = [](std::array<std::uint8_t, 16> a, std::uint16_t p) { return UdpEndpoint{true, a, p}; };
    const UdpEndpoint other = v4({127, 0, 0, 1}, 53000);
    struct Case {
        const char* what;
        std::optional<std::vector<UdpEndpoint>> table;
        bool held;
    };
    const std::vector<Case> cases = {
        {"IPv4 wildcard", std::vector{other, v4({0, 0, 0, 0}, port)}, true},
        {"127.0.0.1", std::vector{v4({127, 0, 0, 1}, port)}, true},
        {"IPv6 wildcard (dual-stack)", std::vector{v6({}, port)}, true},
        {"IPv4-mapped 127.0.0.1", std::vector{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, port)}, true},
        {"IPv4-mapped wildcard", std::vector{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, port)}, true},
        {"::1 only", std::vector{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port)}, false},
        {"a LAN address only", std::vector{v4({192, 168, 1, 20}, port)}, false},
        {"another loopback address", std::vector{v4({127, 0, 0, 2}, port)}, false},
        {"IPv4-compatible ::127.0.0.1, not mapped", std::vector{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, port)},
         false},
        {"link-local fe80::7f00:1", std::vector{v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 1}, port)}, false},
        {"IPv4-mapped LAN address", std::vector{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20}, port)},
         false},
        {"the wildcard on other ports", std::vector{v4({0, 0, 0, 0}, port + 1), v6({}, port - 1), other}, false},
        {"port bytes the other way round", std::vector{v4({0, 0, 0, 0}, 0x4A60)}, false},
        {"an empty table", std::vector<UdpEndpoint>{}, false},
        {"a table that could not be read", std::nullopt, true},
    };
    static_assert(port == 0x604A);
    for (const Case& c : cases) EXPECT_EQ(loopbackPortHeld(c.table, port), c.held) << c.what;
}

// A slow read of the table leaves the loop free; a task that needs the port
// as it is after asking gets only a read that began after it asked, while
// one that takes a recent answer shares the running read when there is no
// recent answer yet; tasks that wait together share
// one read, and one read runs at a time. A stop of the root ends every wait
// at once, as "held", without waiting for the read.
TEST(GamePortCheck, SlowReadsRunOffTheLoopOneAtATimeSharedByTheirWaiters) {
    asio::io_context io;
    kestrune::async::Context root;
    GatedTable table;
    GamePortCheck check(io.get_executor(), root.token(), 1, table.read(), kestrune::test::untilTheGateOpens);
    std::optional<bool> a, b, c, d, e, f;

    asio::co_spawn(io, ask(check, Fresh::recent, a), asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return table.begun == 1; }));
    EXPECT_EQ(table.ended, 0);  // the loop went on while the read ran
    table.held = true;          // the game opens its port after the first read began
    asio::co_spawn(io, ask(check, Fresh::recent, b), asio::detached);
    asio::co_spawn(io, ask(check, Fresh::afterAsking, c), asio::detached);
    asio::co_spawn(io, ask(check, Fresh::afterAsking, d), asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(table.begun, 1);  // no second read beside the first
    EXPECT_FALSE(a || b || c || d);

    table.opened = 1;
    ASSERT_TRUE(runUntil(io, [&] { return a && b && table.begun == 2; }));
    EXPECT_FALSE(*a);
    EXPECT_FALSE(*b);  // it shared the running read
    EXPECT_FALSE(c || d);  // they wait for a read that began after they asked
    table.opened = 2;
    ASSERT_TRUE(runUntil(io, [&] { return c && d; }));
    EXPECT_TRUE(*c);
    EXPECT_TRUE(*d);
    EXPECT_EQ(table.begun, 2);  // c and d shared one read

    table.held = false;
    asio::co_spawn(io, ask(check, Fresh::afterAsking, e), asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return table.begun == 3; }));
    root.cancel();
    ASSERT_TRUE(runUntil(io, [&] { return e.has_value(); }));
    EXPECT_TRUE(*e);  // no answer counts as held
    EXPECT_EQ(table.ended, 2);  // the wait ended without the read
    asio::co_spawn(io, ask(check, Fresh::afterAsking, f), asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return f.has_value(); }));
    EXPECT_TRUE(*f);
    io.restart();
    io.run();  // returns: nothing waits for the late read
    table.drain();
    EXPECT_EQ(table.begun, 3);  // nothing read after the stop
    io.restart();
    EXPECT_EQ(io.poll(), 0u);  // the late verdict reached nothing
}

// Time that moves only when the test advances it; every wake-up it causes
// has run when advance returns, and (settle) the watchdog is asleep again,
// also where its check reads the table off the loop.
class ManualClock {
public:
    explicit ManualClock(asio::io_context& io) : io_(io) {}

    Clock clock() {
        return {[this] { return now_; },
                [this](Clock::time_point until, std::stop_token token) -> asio::awaitable<void> {
                    kestrune::async::Wakeup wake(co_await asio::this_coro::executor);
                    waiters_.push_back({until, &wake});
                    while (now_ < until && !token.stop_requested()) co_await wake.wait(token);
                    std::erase_if(waiters_, [&](const Waiter& w) { return w.wake == &wake; });
                }};
    }

    void advance(std::chrono::steady_clock::duration d, bool settle = true) {
        now_ += d;
        for (const Waiter& w : waiters_) w.wake->notify();
        io_.poll();
        if (settle) runUntil(io_, [this] { return asleep(); });
    }

    bool asleep() const {
        return std::ranges::any_of(waiters_, [this](const Waiter& w) { return w.until > now_; });
    }

private:
    struct Waiter {
        Clock::time_point until;
        kestrune::async::Wakeup* wake;
    };
    asio::io_context& io_;
    Clock::time_point now_{};
    std::vector<Waiter> waiters_;
};

static UiState snapshot(App& app) {
    AppLock lock(app);
    return app.uiState;
}

static std::int64_t generation(App& app) {
    AppLock lock(app);
    return app.generation;
}

TEST(WatchGame, ThreeFreeTicksInARowTakeALiveRoomOffline) {
    asio::io_context io;
    ManualClock time(io);
    const std::uint16_t port = freePort();
    App app;
    kestrune::async::Context root;
    int cancelled = 0;
    const auto goLive = [&] {
        AppLock lock(app);
        app.uiState.Active = std::make_shared<kestrune::link::Room>();
        app.cancel = [&] { ++cancelled; };
    };
    goLive();
    asio::co_spawn(io, watchGame(root.token(), app, {watchPeriod, port, time.clock()}), asio::detached);
    io.poll();

    time.advance(watchPeriod);
    time.advance(watchPeriod);  // two free ticks
    EXPECT_TRUE(snapshot(app).Active);
    std::optional<udp::socket> game(std::in_place, io, udp::endpoint(asio::ip::address_v4::loopback(), port));
    time.advance(watchPeriod);  // the third finds it taken: the count starts again
    game.reset();
    EXPECT_TRUE(snapshot(app).Active);
    time.advance(watchPeriod);
    time.advance(watchPeriod);  // two more free ticks
    EXPECT_TRUE(snapshot(app).Active);
    EXPECT_EQ(cancelled, 0);
    time.advance(watchPeriod);  // the third in a row
    EXPECT_FALSE(snapshot(app).Active);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(snapshot(app).Error, offlineText);
    EXPECT_EQ(generation(app), 1);

    // A connecting start is never taken offline, whatever the port.
    {
        AppLock lock(app);
        app.uiState.Busy = true;
        app.cancel = [] {};
    }
    for (int i = 0; i < 4; ++i) time.advance(watchPeriod);
    EXPECT_TRUE(snapshot(app).Busy);
    EXPECT_EQ(generation(app), 1);
    {
        AppLock lock(app);
        app.stop("");
    }

    // Ticks missed while nothing ran are dropped, not made up: a long gap is
    // one check.
    goLive();
    time.advance(watchPeriod * 10);
    time.advance(watchPeriod);
    EXPECT_TRUE(snapshot(app).Active);
    time.advance(watchPeriod);
    EXPECT_FALSE(snapshot(app).Active);

    // Cancelling the root ends the watchdog at once.
    root.cancel();
    io.poll();
    EXPECT_TRUE(io.stopped());  // nothing of the watchdog is left
}

// A tick's read of the table runs with the app lock free, and the decision
// is made on the state as it is once the answer is there: a room that the
// user ended meanwhile is not taken offline a second time, and its empty
// message stays.
TEST(WatchGame, TheTickReadsWithTheLockFreeAndDecidesOnTheStateAfterTheRead) {
    asio::io_context io;
    ManualClock time(io);
    App app;
    kestrune::async::Context root;
    GatedTable table;  // the port stays free
    auto check = std::make_shared<GamePortCheck>(io.get_executor(), root.token(), 1, table.read(), kestrune::test::untilTheGateOpens);
    int cancelled = 0;
    {
        AppLock lock(app);
        app.uiState.Active = std::make_shared<kestrune::link::Room>();
        app.cancel = [&] { ++cancelled; };
    }
    asio::co_spawn(io, watchGame(root.token(), app, {watchPeriod, 1, time.clock(), check}), asio::detached);
    io.poll();
    table.opened = 2;
    time.advance(watchPeriod);
    time.advance(watchPeriod);  // two free ticks
    ASSERT_EQ(table.ended, 2);
    ASSERT_TRUE(time.asleep());
    EXPECT_TRUE(snapshot(app).Active);

    time.advance(watchPeriod, false);  // the third: its read is running
    ASSERT_TRUE(runUntil(io, [&] { return table.begun == 3; }))
        << "reads begun " << table.begun << ", ended " << table.ended << ", asleep " << time.asleep();
    if (!app.mu.try_lock()) FAIL() << "the lock is held across the read";
    app.stop("");  // the user ends the room meanwhile
    app.mu.unlock();
    table.opened = 3;
    ASSERT_TRUE(runUntil(io, [&] { return time.asleep(); }));
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(snapshot(app).Error, "");
    EXPECT_EQ(generation(app), 1);

    root.cancel();
    io.restart();
    io.run();
    table.drain();
}
