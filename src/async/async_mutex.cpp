#include "async/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancel.hpp"

namespace kestrune::async {

namespace asio = boost::asio;

asio::awaitable<bool> AsyncMutex::lock(std::stop_token token) {
    if (token.stop_requested()) co_return false;
    if (!locked_) {
        locked_ = true;
        co_return true;
    }
    Wakeup wake(co_await asio::this_coro::executor);
    Waiter me{&wake};
    auto it = waiters_.insert(waiters_.end(), &me);
    bool stopped = false;
    auto guard = onStop(token, [&]() noexcept {
        stopped = true;
        wake.notify();
    });
    while (!me.granted && !stopped) co_await wake.wait();
    if (me.granted) {
        // Granted before the stop was seen: the lock is ours either way; a
        // stopped caller hands it straight on.
        if (stopped) {
            unlock();
            co_return false;
        }
        co_return true;
    }
    waiters_.erase(it);
    co_return false;
}

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->wake->notify();
}

}  // namespace kestrune::async
