#include "host/game_port.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "ws/cancel.hpp"

namespace kestrune::host {

namespace asio = boost::asio;
using boost::system::error_code;

bool loopbackPortHeld(const std::optional<std::vector<platform::UdpEndpoint>>& table, std::uint16_t port) {
    if (!table) return true;
    constexpr std::array<std::uint8_t, 4> any4{0, 0, 0, 0};
    constexpr std::array<std::uint8_t, 4> loopback4{127, 0, 0, 1};
    constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const auto reachesLoopback4 = [&](std::span<const std::uint8_t, 4> a) {
        return std::ranges::equal(a, any4) || std::ranges::equal(a, loopback4);
    };
    return std::ranges::any_of(*table, [&](const platform::UdpEndpoint& e) {
        if (e.port != port) return false;
        const std::span<const std::uint8_t, 16> a(e.address);
        if (!e.v6) return reachesLoopback4(a.first<4>());
        if (std::ranges::all_of(a, [](std::uint8_t b) { return b == 0; })) return true;
        return std::ranges::equal(a.first<12>(), mappedPrefix) && reachesLoopback4(a.last<4>());
    });
}

bool gameOpen(const asio::any_io_executor& loop, std::uint16_t port) {
    // Not even a probe's bind where the system would grant it beside the
    // game: the probe would take the game's datagrams while it is bound.
    // The IPv6 table is read only when the IPv4 one does not settle it.
    if (!platform::bindRefusesSharedPort()) {
        return loopbackPortHeld(platform::udpEndpoints(false), port) ||
               loopbackPortHeld(platform::udpEndpoints(true), port);
    }
    // On the program's own loop, whose reactor exists already: a context of
    // its own would hold a second reactor's descriptors for good. The probe
    // never waits, so its callers may hold the app lock.
    asio::ip::udp::socket probe(loop);
    error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (ec) return true;
    platform::keepFromChildren(static_cast<std::uintptr_t>(probe.native_handle()));
    probe.bind({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return true;
    probe.close(ec);
    return false;
}

asio::awaitable<void> watchGame(std::stop_token root, App& app, WatchOptions options) {
    const auto loop = co_await asio::this_coro::executor;
    int misses = 0;
    auto next = options.clock.now() + options.period;
    while (!root.stop_requested()) {
        co_await options.clock.sleepUntil(next, root);
        if (root.stop_requested()) break;
        // Ticks missed while the check waited are dropped, not made up.
        const auto now = options.clock.now();
        do next += options.period;
        while (next <= now);

        AppLock lock(app);
        if (!app.uiState.Active) {
            misses = 0;
        } else if (gameOpen(loop, options.port)) {
            misses = 0;
        } else if (++misses >= missThreshold) {
            app.stop(offlineText);
        }
    }
}

}  // namespace kestrune::host
