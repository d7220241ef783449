#include "ws/liveness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "dial/dial.hpp"
#include "platform/platform.hpp"
#include "support/ws_peer.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrune::test::runCoroutine;
using kestrune::test::WsPeer;
namespace ws = kestrune::ws;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr ws::LivenessLimits limits{400ms, 600ms};

asio::awaitable<std::shared_ptr<ws::Connection>> connect(const std::string& url) {
    kestrune::async::Context ctx;
    auto r = co_await kestrune::dial::dial(url, ctx.token(), kestrune::platform::secureRandom);
    if (r.ec) throw std::runtime_error("dial " + url + ": " + r.ec.message());
    co_return r.connection;
}

asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Reads until the read fails or token stops; counts the messages.
struct Reader {
    int messages = 0;
    bool done = false;
    error_code ec;
    Clock::time_point endedAt;
};

asio::awaitable<void> readAll(std::shared_ptr<ws::Connection> c, std::stop_token token, Reader& r) {
    for (;;) {
        co_await c->read(token, r.ec);
        if (r.ec) break;
        ++r.messages;
    }
    r.endedAt = Clock::now();
    r.done = true;
}

}  // namespace

// A peer that answers (the ws package pongs every ping): each silence of
// `idle` brings a ping, each pong starts the wait again, and the connection
// lives on through several rounds.
TEST(Liveness, SilenceBringsAPingAndEachPongStartsTheWaitAgain) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.wssUrl("/silent"));
        const auto ex = co_await asio::this_coro::executor;
        kestrune::async::Context watch, read;
        Reader r;
        asio::co_spawn(ex, ws::watchLiveness(c, watch.token(), limits), asio::detached);
        asio::co_spawn(ex, readAll(c, read.token(), r), asio::detached);
        // Three rounds of silence and answer, each longer than idle + answer would allow one ping.
        co_await sleep(3 * (limits.idle + limits.answer));
        EXPECT_FALSE(c->isClosed());
        EXPECT_FALSE(r.done) << r.ec.message();
        watch.cancel();
        read.cancel();
        while (!r.done) co_await sleep(10ms);
    }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.process->waitFor("ping silent", 2s), "ping silent kestrune") << i;
}

// While messages arrive nothing is pinged; once they stop, a ping comes.
TEST(Liveness, NoPingWhileMessagesArrive) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.wssUrl("/tick/20"));  // 2 s of ticks, 100 ms apart
        const auto ex = co_await asio::this_coro::executor;
        kestrune::async::Context watch, read;
        Reader r;
        asio::co_spawn(ex, ws::watchLiveness(c, watch.token(), limits), asio::detached);
        asio::co_spawn(ex, readAll(c, read.token(), r), asio::detached);
        while (r.messages < 20 && !r.done) co_await sleep(20ms);
        EXPECT_EQ(r.messages, 20) << r.ec.message();
        co_await sleep(limits.idle + 300ms);
        watch.cancel();
        read.cancel();
        while (!r.done) co_await sleep(10ms);
    }));
    // The first ping is the one after the last tick.
    const auto lines = peer.process->drain(300ms);
    std::vector<std::string> events;
    for (const auto& l : lines) {
        if (l.starts_with("ticked") || l.starts_with("ping")) events.push_back(l);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "ticked tick");
    EXPECT_NE(std::find(events.begin(), events.end(), "ping tick kestrune"), events.end());
}

// A peer that answers nothing: one ping, then the connection closes at once
// (no close frame) and the pending read fails as on a lost connection.
TEST(Liveness, AnUnansweredPingEndsTheConnection) {
    WsPeer peer;
    ASSERT_TRUE(runCoroutine([&]() -> asio::awaitable<void> {
        auto c = co_await connect(peer.rawUrl("quiet"));
        const auto ex = co_await asio::this_coro::executor;
        kestrune::async::Context watch, read;
        Reader r;
        const auto t0 = Clock::now();
        asio::co_spawn(ex, ws::watchLiveness(c, watch.token(), limits), asio::detached);
        asio::co_spawn(ex, readAll(c, read.token(), r), asio::detached);
        while (!r.done && Clock::now() - t0 < 5s) co_await sleep(10ms);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.ec, kestrune::async::Error::closed);
        EXPECT_TRUE(c->isClosed());
        const auto took = r.endedAt - t0;
        EXPECT_GE(took, limits.idle + limits.answer);
        EXPECT_LT(took, limits.idle + limits.answer + 1s);
    }));
    // Exactly one frame went out, the ping: no second ping, no close frame.
    std::vector<std::string> frames;
    for (;;) {
        const auto line = peer.process->readLine(2s);
        ASSERT_TRUE(line) << "the peer saw no end of the connection";
        if (*line == "gone quiet") break;
        if (line->starts_with("frame quiet ")) frames.push_back(*line);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find(" op=9 masked=1 len=8 "), std::string::npos) << frames[0];
}
