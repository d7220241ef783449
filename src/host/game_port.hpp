#pragma once
// Whether the game holds its UDP port, and the watchdog that takes a live
// room offline when the port stays free.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/clock.hpp"
#include "platform/platform.hpp"

namespace kestrune::host {

// The game's UDP port; fixed, not a setting.
inline constexpr std::uint16_t gamePort = 24650;
inline constexpr std::chrono::seconds watchPeriod{4};
inline constexpr int missThreshold = 3;
inline constexpr std::string_view offlineText = "游戏端口已关闭，房间已下线。";

// True when something, taken to be the game, holds UDP 127.0.0.1:port: where
// the system refuses a bind of a port held on the wildcard address, a plain
// bind of it fails; elsewhere the system's endpoint table says so
// (loopbackPortHeld), and no socket of ours touches the port. Never fails,
// never waits; leaves no socket open. The probe's socket belongs to loop's
// context.
// REQUIRES: the app lock is held, so that no two probes overlap.
bool gameOpen(const boost::asio::any_io_executor& loop, std::uint16_t port = gamePort);

// True when an endpoint of table receives what is sent to 127.0.0.1:port: one
// on that port at 0.0.0.0 or 127.0.0.1, at [::] (the table does not say
// whether it is dual-stack, so it counts as one), or at the IPv4-mapped forms
// of the first two. Other addresses (a LAN address, ::1) never get those
// datagrams. A table that could not be read counts as held.
bool loopbackPortHeld(const std::optional<std::vector<platform::UdpEndpoint>>& table, std::uint16_t port);

struct WatchOptions {
    std::chrono::steady_clock::duration period = watchPeriod;
    std::uint16_t port = gamePort;
    Clock clock = steadyClock();
};

// Runs until root stops. Each tick takes the app lock once: with a room live,
// it probes, and at the third free tick in a row calls stop(offlineText).
boost::asio::awaitable<void> watchGame(std::stop_token root, App& app, WatchOptions options = {});

}  // namespace kestrune::host
