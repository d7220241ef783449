#include "ws/liveness.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "async/cancel.hpp"

namespace kestrune::ws {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view pingPayload = "kestrune";

// Waits for the timer to reach at; false when the watch is over meanwhile.
asio::awaitable<bool> waitUntil(asio::steady_timer& timer, Clock::time_point at, const std::stop_token& token,
                                const Connection& conn) {
    timer.expires_at(at);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !token.stop_requested() && !conn.isClosed();
}

}  // namespace

asio::awaitable<void> watchLiveness(std::shared_ptr<Connection> conn, std::stop_token token, LivenessLimits limits) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto guard = async::onStop(token, [&timer]() noexcept { timer.cancel(); });
    while (!token.stop_requested() && !conn->isClosed()) {
        // Every byte moves the time; the timer only wakes to look at it.
        const Clock::time_point due = conn->lastRead() + limits.idle;
        if (Clock::now() < due) {
            if (!co_await waitUntil(timer, due, token, *conn)) co_return;
            continue;
        }
        const Clock::time_point readBefore = conn->lastRead();
        if (!conn->ping(ex, std::as_bytes(std::span(pingPayload)))) co_return;
        if (!co_await waitUntil(timer, Clock::now() + limits.answer, token, *conn)) co_return;
        if (conn->lastRead() == readBefore) {
            conn->closeNow();
            co_return;
        }
    }
}

}  // namespace kestrune::ws
