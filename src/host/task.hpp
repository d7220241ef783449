#pragma once
// Starting a detached task from code that may hold the app lock.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace kestrune::host {

// Starts task on ex without running any of its code now: it is posted, so it
// begins only after the caller has returned to the event loop (and so after
// any lock the caller holds is released). Throws only if it cannot be queued,
// in which case the task never runs. An exception that escapes the task ends
// it quietly; tasks run their final steps from scope guards.
template <class Executor>
void startTask(const Executor& ex, boost::asio::awaitable<void> task) {
    boost::asio::post(ex, [ex, task = std::move(task)]() mutable {
        boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
    });
}

}  // namespace kestrune::host
