#pragma once
// The relay: relay frames from the lobby become datagrams to the game, one
// connected UDP socket per player number, and what the game answers on a
// socket goes back to the lobby under that number.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "host/app.hpp"
#include "ws/message_stream.hpp"

namespace kestrune::room {

inline constexpr std::size_t maxPlayers = 24;
inline constexpr std::chrono::seconds playerIdle{40};
inline constexpr std::chrono::seconds lobbyWriteTimeout{5};

struct PumpOptions {
    // The monotonic clock that idleness is measured on.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Where the relay's counts are shown while it runs (app.relay); none: not shown.
    host::App* app = nullptr;
    // The line to the lobby as of a time, shown beside the counts; none: an empty line.
    std::function<host::LobbyLine(std::chrono::steady_clock::time_point)> lobbyLine;
};

// Numbers remembered for their order beyond those seated; past it, numbers
// without a seat are forgotten, and one that comes back gets a new place.
inline constexpr std::size_t maxRememberedOrders = 4096;

// Relays until the lobby read fails, and returns why. Before it returns every
// player socket is closed and the pump's context is cancelled, which ends
// every player task; it does not wait for them, and does not close lobby.
// While it runs, and only while its session is current, options.app->relay
// shows its counts; it is withdrawn before the pump returns.
// REQUIRES: the app lock is free.
boost::asio::awaitable<boost::system::error_code> pump(std::stop_token session,
                                                       std::shared_ptr<ws::MessageStream> lobby,
                                                       std::uint16_t port, PumpOptions options = {});

}  // namespace kestrune::room
