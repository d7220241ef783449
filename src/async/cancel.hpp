#pragma once
// The cancellation vocabulary of the program: a tree of stop sources. A child
// Context stops when its parent does (never the other way round), a Deadline
// is a child that also stops after a time, and onStop() ties a pending
// operation (usually closing or cancelling a socket) to a token so that a
// stop wakes it at once, and Wakeup is how one task waits for another.
// Everything runs on the one io_context thread; a stop runs the callbacks
// synchronously on the task that requested it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace kestrune::async {

class Context {
public:
    // A root: stops only when cancel() is called.
    Context() = default;
    // A child of parent: stops when parent stops or when cancel() is called.
    explicit Context(const std::stop_token& parent) { link_.emplace(parent, Stopper{source_}); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    std::stop_token token() const noexcept { return source_.get_token(); }
    // Safe to call any number of times; calls after the first have no effect.
    void cancel() noexcept { source_.request_stop(); }
    bool cancelled() const noexcept { return source_.stop_requested(); }
    // A copyable handle that cancels this context, valid after it is gone.
    std::stop_source source() const noexcept { return source_; }

protected:
    struct Stopper {
        std::stop_source target;
        void operator()() noexcept { target.request_stop(); }
    };
    std::stop_source source_;

private:
    std::optional<std::stop_callback<Stopper>> link_;
};

// A child context that also stops `after` from its construction. Destroying
// it, or release(), stops it and its timer.
class Deadline : public Context {
public:
    Deadline(const boost::asio::any_io_executor& ex, const std::stop_token& parent,
             std::chrono::steady_clock::duration after)
        : Context(parent), timer_(ex, after) {
        timer_.async_wait([target = source_](const boost::system::error_code& ec) mutable {
            if (!ec) target.request_stop();
        });
    }
    ~Deadline() { release(); }

    void release() noexcept {
        timer_.cancel();
        cancel();
    }

private:
    boost::asio::steady_timer timer_;
};

// A child context whose deadline is armed anew for each of a series of
// operations: one stop source and one timer for all of them, so that a task
// that bounds every write allocates nothing per write. Disarming costs no
// timer operation: a timer that is already waiting stays in place unless it
// would fire after the new deadline, and when it fires before the current
// deadline it waits again for the rest. It stops when its parent does or
// when an armed deadline passes; after that it stays stopped.
class Timeout : public Context {
public:
    Timeout(const boost::asio::any_io_executor& ex, const std::stop_token& parent)
        : Context(parent), state_(std::make_shared<State>(ex, source_)) {}
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;
    ~Timeout() {
        state_->armed = false;
        state_->timer.cancel();
    }

    void arm(std::chrono::steady_clock::duration after) {
        state_->deadline = std::chrono::steady_clock::now() + after;
        state_->armed = true;
        if (!state_->waiting || state_->timer.expiry() > state_->deadline) wait(state_);
    }
    void disarm() noexcept { state_->armed = false; }
    // When the latest arm() falls due: the time of that arm() plus its span.
    std::chrono::steady_clock::time_point deadline() const noexcept { return state_->deadline; }

private:
    struct State {
        State(const boost::asio::any_io_executor& ex, std::stop_source s) : timer(ex), target(std::move(s)) {}
        boost::asio::steady_timer timer;
        std::stop_source target;
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t waits = 0;  // names the latest wait; an earlier one's completion is stale
        bool armed = false;
        bool waiting = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        const std::uint64_t n = ++state->waits;
        state->waiting = true;
        state->timer.expires_at(state->deadline);
        state->timer.async_wait([state, n](const boost::system::error_code& ec) {
            if (n != state->waits) return;
            state->waiting = false;
            if (ec || !state->armed) return;
            if (std::chrono::steady_clock::now() >= state->deadline) {
                state->target.request_stop();
            } else {
                wait(state);  // fired for an earlier, shorter deadline
            }
        });
    }

    std::shared_ptr<State> state_;
};

// Runs f once when token stops, for as long as the returned guard lives; runs
// it at once if the token has already stopped.
template <class F>
[[nodiscard]] std::stop_callback<F> onStop(const std::stop_token& token, F f) {
    return std::stop_callback<F>(token, std::move(f));
}

// The one way a task waits for another to tell it something: wait() returns
// once notify() has been called (also before the wait began: no wake-up is
// lost) or when token stops. One task waits at a time, and it re-checks its
// own condition after every return.
class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

    void notify() noexcept {
        pending_ = true;
        timer_.cancel();
    }

    boost::asio::awaitable<void> wait(const std::stop_token& token = {}) {
        if (!pending_) {
            auto guard = onStop(token, [this]() noexcept { timer_.cancel(); });
            if (!token.stop_requested()) {
                timer_.expires_at(boost::asio::steady_timer::time_point::max());
                boost::system::error_code ignored;
                co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            }
        }
        pending_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

// Completes when token stops.
inline boost::asio::awaitable<void> untilStopped(std::stop_token token) {
    Wakeup wake(co_await boost::asio::this_coro::executor);
    while (!token.stop_requested()) co_await wake.wait(token);
}

}  // namespace kestrune::async
