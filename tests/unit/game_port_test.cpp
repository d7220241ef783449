#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "host/game_port.hpp"
#include "support/test_platform.hpp"
#include "ws/cancel.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace kestrune::host;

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

}  // namespace

TEST(GameOpen, TakenOnlyWhileSomethingHoldsThePort) {
    if (!kestrune::test::wineVersion().empty()) {
        GTEST_SKIP() << "counts /proc/self/fd: under Wine the sockets of a Windows program live in the wineserver";
    }
    asio::io_context io;
    const udp::socket loopsOwn(io);  // the loop's reactor exists, as the program's listener makes it
    const std::uint16_t port = freePort();
    // Not one descriptor more, not even on the first probe: it uses the loop
    // it is given.
    const std::size_t fds = openDescriptors();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(gameOpen(io.get_executor(), port));
    EXPECT_EQ(openDescriptors(), fds);
    {
        udp::socket game(io, udp::endpoint(asio::ip::address_v4::loopback(), port));
        EXPECT_TRUE(gameOpen(io.get_executor(), port));
    }
    EXPECT_FALSE(gameOpen(io.get_executor(), port));
}

// Time that moves only when the test advances it; every wake-up it causes
// has run when advance returns.
class ManualClock {
public:
    explicit ManualClock(asio::io_context& io) : io_(io) {}

    Clock clock() {
        return {[this] { return now_; },
                [this](Clock::time_point until, std::stop_token token) -> asio::awaitable<void> {
                    kestrune::Wakeup wake(co_await asio::this_coro::executor);
                    waiters_.push_back(&wake);
                    while (now_ < until && !token.stop_requested()) co_await wake.wait(token);
                    std::erase(waiters_, &wake);
                }};
    }

    void advance(std::chrono::steady_clock::duration d) {
        now_ += d;
        for (kestrune::Wakeup* w : waiters_) w->notify();
        io_.poll();
    }

private:
    asio::io_context& io_;
    Clock::time_point now_{};
    std::vector<kestrune::Wakeup*> waiters_;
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
    kestrune::Context root;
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
