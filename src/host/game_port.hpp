#pragma once
// Whether the game holds its UDP port, and the watchdog that takes a live
// room offline when the port stays free.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "host/app.hpp"
#include "host/clock.hpp"

namespace kestrune::host {

// The game's UDP port; fixed, not a setting.
inline constexpr std::uint16_t gamePort = 24650;
inline constexpr std::chrono::seconds watchPeriod{4};
inline constexpr int missThreshold = 3;
inline constexpr std::string_view offlineText = "游戏端口已关闭，房间已下线。";

// True when a plain bind of UDP 127.0.0.1:port fails, which is taken to mean
// the game holds it. Never fails, never waits; leaves no socket open. The
// probe's socket belongs to loop's context.
// REQUIRES: the app lock is held, so that no two probes overlap.
bool gameOpen(const boost::asio::any_io_executor& loop, std::uint16_t port = gamePort);

struct WatchOptions {
    std::chrono::steady_clock::duration period = watchPeriod;
    std::uint16_t port = gamePort;
    Clock clock = steadyClock();
};

// Runs until root stops. Each tick takes the app lock once: with a room live,
// it probes, and at the third free tick in a row calls stop(offlineText).
boost::asio::awaitable<void> watchGame(std::stop_token root, App& app, WatchOptions options = {});

}  // namespace kestrune::host
