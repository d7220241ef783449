#include "async/off_loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/errc.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "async/cancel.hpp"
#include "async/error.hpp"

namespace kestrune::async {

namespace asio = boost::asio;
using boost::system::error_code;

// The thread gets only what check owns and shares nothing with the loop but
// the hand-over below; its verdict comes back to the loop through the
// executor (Asio's scheduler keeps its lock, so posting from another thread
// is safe).
asio::awaitable<bool> checkOffLoop(std::function<bool()> check, std::stop_token token, error_code& ec) {
    // The loop's side: only the loop touches it.
    struct Verdict {
        explicit Verdict(const asio::any_io_executor& ex) : wake(ex) {}
        Wakeup wake;
        std::optional<bool> ok;
    };
    // The hand-over, shared with the thread under its mutex. Once the loop
    // stops waiting it empties both members, and the thread then touches
    // neither the executor nor the loop's objects again.
    struct Bridge {
        std::mutex mu;
        std::optional<asio::any_io_executor> loop;
        std::shared_ptr<Verdict> verdict;
    };
    if (token.stop_requested()) {
        ec = Error::cancelled;
        co_return false;
    }
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto verdict = std::make_shared<Verdict>(ex);
    auto bridge = std::make_shared<Bridge>();
    bridge->loop = ex;
    bridge->verdict = verdict;
    struct StopWaiting {
        Bridge& b;
        ~StopWaiting() {
            std::lock_guard lock(b.mu);
            b.loop.reset();
            b.verdict.reset();
        }
    } stopWaiting{*bridge};
    try {
        std::thread([bridge, check = std::move(check)]() mutable {
            bool ok = false;
            try {
                ok = check();
            } catch (...) {
            }
            check = nullptr;  // what it owns is freed here, whether or not the loop still waits
            std::lock_guard lock(bridge->mu);
            if (!bridge->loop) return;  // a late verdict: dropped
            asio::post(*bridge->loop, [v = std::move(bridge->verdict), ok] {
                v->ok = ok;
                v->wake.notify();
            });
        }).detach();
    } catch (const std::system_error&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again);
        co_return false;
    }
    {
        auto guard = onStop(token, [&verdict]() noexcept { verdict->wake.notify(); });
        while (!verdict->ok && !token.stop_requested()) co_await verdict->wake.wait(token);
    }
    if (!verdict->ok) {
        ec = Error::cancelled;
        co_return false;
    }
    co_return *verdict->ok;
}

}  // namespace kestrune::async
