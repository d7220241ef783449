#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <optional>

#include "host/game_port.hpp"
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
    asio::io_context io;
    const std::uint16_t port = freePort();
    gameOpen(port);  // the probe's own context exists from here on
    const std::size_t fds = openDescriptors();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(gameOpen(port));
    EXPECT_EQ(openDescriptors(), fds);
    {
        udp::socket game(io, udp::endpoint(asio::ip::address_v4::loopback(), port));
        EXPECT_TRUE(gameOpen(port));
    }
    EXPECT_FALSE(gameOpen(port));
}

// Ticks every `period`; the test changes the port between ticks, half a
// period away from them.
static UiState snapshot(App& app) {
    AppLock lock(app);
    return app.uiState;
}

static std::int64_t generation(App& app) {
    AppLock lock(app);
    return app.generation;
}

TEST(WatchGame, ThreeFreeTicksInARowTakeALiveRoomOffline) {
    constexpr auto period = 200ms;
    asio::io_context io;
    const std::uint16_t port = freePort();
    App app;
    kestrune::Context root;
    bool cancelled = false;
    {
        AppLock lock(app);
        app.uiState.Active = std::make_shared<kestrune::link::Room>();
        app.cancel = [&] { cancelled = true; };
    }
    asio::co_spawn(io, watchGame(root.token(), app, {period, port}), asio::detached);

    io.run_for(period * 2 + period / 2);  // two free ticks
    EXPECT_TRUE(snapshot(app).Active);
    std::optional<udp::socket> game(std::in_place, io, udp::endpoint(asio::ip::address_v4::loopback(), port));
    io.run_for(period);  // the third finds it taken: the count starts again
    game.reset();
    EXPECT_TRUE(snapshot(app).Active);
    io.run_for(period * 2);  // two more free ticks
    EXPECT_TRUE(snapshot(app).Active);
    EXPECT_FALSE(cancelled);
    io.run_for(period);  // the third in a row
    EXPECT_FALSE(snapshot(app).Active);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(snapshot(app).Error, offlineText);
    EXPECT_EQ(generation(app), 1);

    // A connecting start is never taken offline, whatever the port.
    {
        AppLock lock(app);
        app.uiState.Busy = true;
        app.cancel = [] {};
    }
    io.run_for(period * 4);
    EXPECT_TRUE(snapshot(app).Busy);
    EXPECT_EQ(generation(app), 1);

    // Cancelling the root ends the watchdog.
    bool ended = false;
    root.cancel();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { ended = true; co_return; }, asio::detached);
    io.run_for(period);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(io.stopped());  // no timer of the watchdog is left
}
