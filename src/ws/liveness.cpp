#include "ws/liveness.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <optional>
#include <string_view>

#include "async/cancel.hpp"

namespace kestrune::ws {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view silencePingPayload = "kestrune";

// Waits for the timer to reach at; false when the watch is over meanwhile.
asio::awaitable<bool> waitUntil(asio::steady_timer& timer, Clock::time_point at, const std::stop_token& token,
                                const Connection& conn) {
    timer.expires_at(at);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !token.stop_requested() && !conn.isClosed();
}

}  // namespace

asio::awaitable<void> watchLiveness(std::shared_ptr<Connection> conn, std::stop_token token, LivenessLimits limits,
                                    std::shared_ptr<RoundTrips> line) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    auto guard = async::onStop(token, [&timer]() noexcept { timer.cancel(); });
    const bool probing = line != nullptr && limits.probeEvery > Clock::duration::zero();
    if (probing) conn->observePings(line);
    // The first ping of ours since the last byte read, if one went out.
    std::optional<Clock::time_point> lastPing, firstPingInQuiet;
    Clock::time_point quietSince = conn->lastRead();
    Clock::time_point nextProbe = Clock::now();
    while (!token.stop_requested() && !conn->isClosed()) {
        const Clock::time_point now = Clock::now();
        // Every byte moves the times; the timer only wakes to look at them.
        if (conn->lastRead() != quietSince) {
            quietSince = conn->lastRead();
            firstPingInQuiet.reset();
            if (lastPing && *lastPing >= quietSince) firstPingInQuiet = lastPing;
        }
        const Clock::time_point pingDue = quietSince + limits.idle;
        // A ping that went out later than idle into the silence gets its whole answer time.
        const std::optional<Clock::time_point> endAt =
            firstPingInQuiet ? std::optional(std::max(pingDue, *firstPingInQuiet) + limits.answer) : std::nullopt;
        if (endAt && now >= *endAt) {
            conn->closeNow();
            co_return;
        }
        const auto pinged = [&](Clock::time_point at) {
            lastPing = at;
            if (!firstPingInQuiet) firstPingInQuiet = at;
        };
        if (probing && now >= nextProbe) {
            const RoundTrips::Ping p = line->issue(now);
            if (!conn->ping(ex, std::as_bytes(std::span(p.payload)), p.tag)) co_return;
            pinged(now);
            // On the probes' own beat, not on when the loop got round to it.
            while (nextProbe <= now) nextProbe += limits.probeEvery;
            continue;
        }
        if (!probing && !firstPingInQuiet && now >= pingDue) {
            if (!conn->ping(ex, std::as_bytes(std::span(silencePingPayload)))) co_return;
            pinged(now);
            continue;
        }
        Clock::time_point wake = endAt ? *endAt : pingDue;
        if (probing) wake = endAt ? std::min(*endAt, nextProbe) : nextProbe;
        if (!co_await waitUntil(timer, wake, token, *conn)) co_return;
    }
}

}  // namespace kestrune::ws
