#pragma once
// The monotonic clock that periodic work reads and sleeps on; tests give
// their own, so that time moves only when they say.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <stop_token>

#include "async/cancel.hpp"

namespace kestrune::host {

struct Clock {
    using time_point = std::chrono::steady_clock::time_point;
    std::function<time_point()> now;
    // Returns at `until` or as soon as token stops, whichever comes first.
    std::function<boost::asio::awaitable<void>(time_point until, std::stop_token token)> sleepUntil;
};

// The system's steady clock and a timer.
inline Clock steadyClock() {
    return {
        [] { return std::chrono::steady_clock::now(); },
        [](Clock::time_point until, std::stop_token token) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
            auto guard = async::onStop(token, [&timer]() noexcept { timer.cancel(); });
            if (token.stop_requested()) co_return;
            boost::system::error_code ignored;
            co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        },
    };
}

}  // namespace kestrune::host
