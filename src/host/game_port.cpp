#include "host/game_port.hpp"

#include <boost/asio/io_context.hpp>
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

bool gameOpen(std::uint16_t port) {
    // A context of its own: the probe never waits, and its callers hold the
    // app lock, where nothing may suspend. The lock also serialises its use.
    static asio::io_context probeContext;
    asio::ip::udp::socket probe(probeContext);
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
        } else if (gameOpen(options.port)) {
            misses = 0;
        } else if (++misses >= missThreshold) {
            app.stop(offlineText);
        }
    }
}

}  // namespace kestrune::host
