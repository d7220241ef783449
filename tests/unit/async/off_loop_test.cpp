// Work that may not run on the loop, on a thread of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "async/off_loop.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// A verdict in time comes back to the loop; a stop ends the wait at once,
// and the late verdict is dropped while what the check owns is still freed,
// on its own thread.
TEST(CheckOffLoop, AStopEndsTheWaitAtOnceAndTheLateVerdictIsDropped) {
    struct Owned {
        explicit Owned(std::atomic<int>* f) : freed(f) {}
        ~Owned() { ++*freed; }
        std::atomic<int>* freed;
    };
    std::atomic<int> freed = 0;
    auto checkTaking = [&](std::chrono::milliseconds time, bool verdict) {
        return [owned = std::make_shared<Owned>(&freed), time, verdict] {
            std::this_thread::sleep_for(time);
            return verdict;
        };
    };
    asio::io_context io;
    kestrune::async::Context stop;
    struct Outcome {
        bool verdict = false;
        error_code ec;
        std::chrono::steady_clock::duration took{};
        bool done = false;
    } inTime, refused, stopped;
    auto wait = [&](std::function<bool()> check, std::stop_token token, Outcome& out) -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        out.verdict = co_await kestrune::async::checkOffLoop(std::move(check), token, out.ec);
        out.took = std::chrono::steady_clock::now() - start;
        out.done = true;
    };
    asio::co_spawn(io, wait(checkTaking(100ms, true), {}, inTime), asio::detached);
    asio::co_spawn(io, wait(checkTaking(0ms, false), {}, refused), asio::detached);
    asio::co_spawn(io, wait(checkTaking(1500ms, true), stop.token(), stopped), asio::detached);
    asio::steady_timer later(io, 200ms);
    later.async_wait([&](const error_code&) { stop.cancel(); });
    io.run();  // returns once every wait has ended: the late verdict is not waited for
    EXPECT_TRUE(inTime.verdict);
    EXPECT_FALSE(inTime.ec);
    EXPECT_FALSE(refused.verdict);
    EXPECT_FALSE(refused.ec);
    EXPECT_EQ(stopped.ec, kestrune::async::Error::cancelled);
    EXPECT_GE(stopped.took, 150ms);
    EXPECT_LT(stopped.took, 700ms);
    EXPECT_EQ(freed, 2);
    // The stopped check finishes later: its verdict reaches nothing, and what it owned is freed.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (freed < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(freed, 3);
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
}
