#pragma once
// A lock for coroutines on one io_context: waiters queue in FIFO order, and a
// waiter whose token stops leaves the queue and fails alone. Not thread-safe;
// everything runs on the io_context's one thread.
#include <boost/asio/awaitable.hpp>
#include <list>
#include <stop_token>

#include "async/cancel.hpp"

namespace kestrune::async {

class AsyncMutex {
public:
    // True once the lock is held; false when token stopped first.
    boost::asio::awaitable<bool> lock(std::stop_token token);
    // Takes the lock when nobody holds it; never waits.
    bool tryLock() noexcept {
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    void unlock();

private:
    struct Waiter {
        Wakeup* wake;
        bool granted = false;
    };
    bool locked_ = false;
    std::list<Waiter*> waiters_;
};

// Releases a held AsyncMutex when it goes out of scope.
class AsyncLockGuard {
public:
    explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() { m_->unlock(); }

private:
    AsyncMutex* m_;
};

}  // namespace kestrune::async
