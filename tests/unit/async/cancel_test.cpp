#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "async/cancel.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrune::async::Context;
using kestrune::async::Deadline;

TEST(Cancel, ChildFollowsParentButNotTheOtherWay) {
    Context root;
    Context a(root.token());
    Context b(a.token());
    Context sibling(root.token());
    b.cancel();
    EXPECT_TRUE(b.cancelled());
    EXPECT_FALSE(a.cancelled());
    EXPECT_FALSE(root.cancelled());
    root.cancel();
    root.cancel();
    EXPECT_TRUE(a.cancelled());
    EXPECT_TRUE(sibling.cancelled());
    // A child made under a stopped parent starts stopped.
    Context late(root.token());
    EXPECT_TRUE(late.cancelled());
}

TEST(Cancel, ChildGoneBeforeParentStops) {
    Context root;
    { Context child(root.token()); }
    auto handle = std::make_unique<Context>(root.token());
    std::stop_source keep = handle->source();
    handle.reset();
    root.cancel();  // must not touch the destroyed children
    EXPECT_FALSE(keep.stop_requested());
}

TEST(Cancel, DeadlineStopsAfterItsTimeOnly) {
    asio::io_context io;
    Context root;
    Deadline fast(io.get_executor(), root.token(), 20ms);
    Deadline slow(io.get_executor(), root.token(), 1h);
    asio::steady_timer probe(io, 200ms);
    bool fastStoppedInTime = false;
    probe.async_wait([&](auto) { fastStoppedInTime = fast.cancelled(); });
    io.run_for(300ms);
    EXPECT_TRUE(fastStoppedInTime);
    EXPECT_FALSE(slow.cancelled());
    EXPECT_FALSE(root.cancelled());
    slow.release();
    EXPECT_TRUE(slow.cancelled());
    io.restart();
    io.run_for(10ms);  // the released timer's handler must not run a stop later
    EXPECT_FALSE(root.cancelled());
}

TEST(Cancel, OnStopWakesAPendingSocketRead) {
    asio::io_context io;
    Context root;
    Context session(root.token());
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    boost::system::error_code got;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto guard = kestrune::async::onStop(session.token(), [&sock]() noexcept { sock.close(); });
            char buf[16];
            co_await sock.async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, got));
            done = true;
        },
        asio::detached);
    asio::steady_timer later(io, 20ms);
    later.async_wait([&](auto) { root.cancel(); });
    io.run_for(2s);
    EXPECT_TRUE(done);
    EXPECT_TRUE(got);  // operation_aborted; Wine reports another code
}

TEST(Cancel, UntilStopped) {
    asio::io_context io;
    Context root;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await kestrune::async::untilStopped(root.token());
            finished = true;
        },
        asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(finished);
    root.cancel();
    io.restart();
    io.run_for(100ms);
    EXPECT_TRUE(finished);
}

TEST(Cancel, TimeoutRearmsWithoutStoppingAndStopsWhenADeadlinePasses) {
    asio::io_context io;
    Context root;
    kestrune::async::Timeout t(io.get_executor(), root.token());
    for (int i = 0; i < 5; ++i) {
        t.arm(30ms);
        io.run_for(10ms);
        t.disarm();
    }
    io.run_for(60ms);  // no disarmed deadline fires later
    EXPECT_FALSE(t.cancelled());
    io.restart();
    t.arm(20ms);
    io.run_for(100ms);
    EXPECT_TRUE(t.cancelled());
    EXPECT_FALSE(root.cancelled());
    kestrune::async::Timeout child(io.get_executor(), root.token());
    root.cancel();
    EXPECT_TRUE(child.cancelled());
}

TEST(Cancel, TimeoutKeepsAShorterDeadlineAfterALongerOne) {
    asio::io_context io;
    Context root;
    kestrune::async::Timeout t(io.get_executor(), root.token());
    t.arm(10s);
    io.run_for(10ms);
    t.disarm();
    t.arm(30ms);
    io.run_for(300ms);
    EXPECT_TRUE(t.cancelled());

    // A deadline armed after a passed one that had been disarmed still counts in full.
    Context other;
    kestrune::async::Timeout v(io.get_executor(), other.token());
    v.arm(20ms);
    v.disarm();
    io.restart();
    io.run_for(40ms);
    v.arm(200ms);
    io.restart();
    io.run_for(100ms);
    EXPECT_FALSE(v.cancelled());
    io.restart();
    io.run_for(300ms);
    EXPECT_TRUE(v.cancelled());
}
