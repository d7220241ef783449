// The liveness watch with probes: a ping of ours on a fixed beat whatever the
// traffic, each pong matched to its own ping, losses counted, and the silence
// rule unchanged. Over an in-memory stream whose far end is a scripted lobby
// (so it runs on every platform), on the real clock, scaled down: a beat of
// `every`, losses after `lostAfter`, silence ends after idle + answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "async/cancel.hpp"
#include "ws/connection.hpp"
#include "ws/liveness.hpp"

namespace asio = boost::asio;
namespace ws = kestrune::ws;
using namespace std::chrono_literals;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

namespace {

// How a lobby answers our pings.
enum class Answers {
    each,        // every ping with its own payload, after `delay`
    latestOnly,  // every `delay`, only the newest ping that came meanwhile
    never,
    foreign,     // every ping with a pong that names a ping we never sent
};

struct Lobby {
    Answers answers;
    Ms delay{0};
    bool ticks = true;  // a data frame every 50 ms: the line is never silent
};

std::vector<std::byte> serverFrame(unsigned opcode, const std::string& payload) {
    std::vector<std::byte> f{std::byte{static_cast<unsigned char>(0x80 | opcode)},
                             std::byte{static_cast<unsigned char>(payload.size())}};
    for (char c : payload) f.push_back(std::byte{static_cast<unsigned char>(c)});
    return f;
}

// The lobby's end of the stream: it reads our masked frames as they are
// written and answers pings as its script says.
class ScriptedLobby : public kestrune::async::ByteStream {
public:
    ScriptedLobby(asio::any_io_executor ex, Lobby script) : ex_(ex), script_(script), wake_(ex) {
        if (script_.ticks) asio::co_spawn(ex_, tick(), asio::detached);
        if (script_.answers == Answers::latestOnly) asio::co_spawn(ex_, answerLatest(), asio::detached);
    }

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer into, error_code& ec) override {
        while (!closed_ && toHost_.empty()) co_await wake_.wait();
        if (closed_) {
            ec = asio::error::operation_aborted;
            co_return 0;
        }
        const std::size_t n = std::min(into.size(), toHost_.size());
        std::memcpy(into.data(), toHost_.data(), n);
        toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        if (closed_) {
            ec = asio::error::operation_aborted;
            co_return;
        }
        for (const auto& b : bufs) {
            const auto* p = static_cast<const std::byte*>(b.data());
            fromHost_.insert(fromHost_.end(), p, p + b.size());
        }
        takeFrames();
    }
    void close() noexcept override {
        closed_ = true;
        wake_.notify();
    }

private:
    void send(std::vector<std::byte> f) {
        if (closed_) return;
        toHost_.insert(toHost_.end(), f.begin(), f.end());
        wake_.notify();
    }
    void takeFrames() {
        for (;;) {
            if (fromHost_.size() < 6) return;
            const std::size_t len = std::to_integer<unsigned>(fromHost_[1]) & 0x7F;
            if (len >= 126 || fromHost_.size() < 6 + len) return;  // only short frames here
            std::string payload(len, '\0');
            for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(fromHost_[6 + i] ^ fromHost_[2 + i % 4]);
            const unsigned opcode = std::to_integer<unsigned>(fromHost_[0]) & 0x0F;
            fromHost_.erase(fromHost_.begin(), fromHost_.begin() + static_cast<std::ptrdiff_t>(6 + len));
            if (opcode == 9) onPing(payload);
        }
    }
    void onPing(const std::string& payload) {
        ++pings_;
        switch (script_.answers) {
            case Answers::each: asio::co_spawn(ex_, later(script_.delay, serverFrame(10, payload)), asio::detached); break;
            case Answers::latestOnly: latest_ = payload; break;
            case Answers::never: break;
            case Answers::foreign:
                send(serverFrame(10, "kestrune:" + std::to_string(1000 + pings_)));
                break;
        }
    }
    asio::awaitable<void> later(Ms d, std::vector<std::byte> f) {
        asio::steady_timer t(ex_, d);
        co_await t.async_wait(asio::use_awaitable);
        send(std::move(f));
    }
    asio::awaitable<void> answerLatest() {
        while (!closed_) {
            asio::steady_timer t(ex_, script_.delay);
            co_await t.async_wait(asio::use_awaitable);
            if (closed_) break;
            if (!latest_.empty()) send(serverFrame(10, latest_));
            latest_.clear();
        }
    }
    asio::awaitable<void> tick() {
        while (!closed_) {
            asio::steady_timer t(ex_, 50ms);
            co_await t.async_wait(asio::use_awaitable);
            if (closed_) break;
            send(serverFrame(2, "tick"));
        }
    }

    asio::any_io_executor ex_;
    Lobby script_;
    kestrune::async::Wakeup wake_;
    bool closed_ = false;
    std::vector<std::byte> fromHost_, toHost_;
    std::string latest_;
    int pings_ = 0;
};

bool fillRandom(std::span<std::byte> out) {
    for (auto& b : out) b = std::byte{0x5a};
    return true;
}

asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// The scheduling a row allows on top of its own times: the figures must hold
// with one core kept busy by something else.
constexpr Ms margin{150};

struct Outcome {
    std::vector<ws::RoundTripFigures> samples;  // one per sampleEvery
    std::optional<Clock::duration> closedAfter;  // since the connection was made
};

// Runs a connection against the lobby for `length`, with a reader and the
// watch, sampling the figures every sampleEvery from sampleFrom on.
Outcome runAgainst(Lobby script, ws::LivenessLimits limits, Clock::duration lostAfter, Clock::duration length,
               Clock::duration sampleFrom, Clock::duration sampleEvery) {
    asio::io_context io;
    Outcome run;
    bool done = false;
    // Outlives the loop: the lobby's own tasks end once it is closed.
    std::shared_ptr<ws::Connection> keep;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto stream = std::make_unique<ScriptedLobby>(ex, script);
        auto conn = std::make_shared<ws::Connection>(std::move(stream), &fillRandom, std::span<const std::byte>{});
        keep = conn;
        const auto t0 = Clock::now();
        auto line = std::make_shared<ws::RoundTrips>(lostAfter);
        kestrune::async::Context watch;
        asio::co_spawn(ex, ws::watchLiveness(conn, watch.token(), limits, line), asio::detached);
        asio::co_spawn(ex, [conn, &run, t0]() -> asio::awaitable<void> {
            error_code ec;
            while (!ec) co_await conn->read({}, ec);
            run.closedAfter = Clock::now() - t0;
        }, asio::detached);
        auto next = t0 + sampleFrom;
        while (Clock::now() - t0 < length) {
            co_await sleep(next - Clock::now());
            run.samples.push_back(line->figures(Clock::now()));
            next += sampleEvery;
        }
        watch.cancel();
        conn->closeNow();
        while (!run.closedAfter) co_await sleep(5ms);
        done = true;
    }, asio::detached);
    io.run_for(std::chrono::duration_cast<Ms>(length) + 5s);
    EXPECT_TRUE(done);
    return run;
}

std::optional<Ms> ms(const std::optional<Clock::duration>& d) {
    if (!d) return std::nullopt;
    return std::chrono::duration_cast<Ms>(*d);
}

}  // namespace

// Pongs that come back after a known time: every figure lies within that
// time and that time plus the margin, with traffic all along (so these are
// the probes, not the ping after silence), and nothing is lost. One lobby
// answers each ping before the next goes out; the other answers each one
// after the next has gone out, so only the payload tells whose pong it is.
TEST(LivenessProbes, EachPongIsMatchedToItsOwnPing) {
    struct Row {
        const char* name;
        Ms every, delay, lostAfter;
    };
    for (const Row& r : {Row{"answered before the next ping", 200ms, 60ms, 400ms},
                         Row{"answered after the next ping went out", 200ms, 300ms, 600ms}}) {
        SCOPED_TRACE(r.name);
        const ws::LivenessLimits limits{2s, 2s, r.every};
        const Outcome run = runAgainst({Answers::each, r.delay}, limits, r.lostAfter, 1500ms, 1500ms, 1s);
        ASSERT_EQ(run.samples.size(), 1u);
        const auto& f = run.samples.back();
        // A probe at once and one each beat: 8 in 1.5 s; the last few may still be out.
        EXPECT_GE(f.sent, 7u);
        EXPECT_LE(f.sent, 8u);
        EXPECT_GE(f.answered + 3, f.sent);
        EXPECT_EQ(f.lost, 0u);
        for (const auto& [what, d] : {std::pair{"latest", f.latest}, {"lowest", f.lowest}, {"highest", f.highest}}) {
            ASSERT_TRUE(d) << what;
            EXPECT_GE(*d, r.delay) << what;
            EXPECT_LE(*d, r.delay + margin) << what << " " << ms(d)->count() << " ms";
        }
        EXPECT_FALSE(run.closedAfter && *run.closedAfter < 1500ms);
    }
}

// A lobby that answers only the newest of the pings that reached it: the
// others are lost, the answered ones carry their own times.
TEST(LivenessProbes, ALobbyThatAnswersOnlyTheLatestPing) {
    const ws::LivenessLimits limits{2s, 2s, 150ms};
    const Outcome run = runAgainst({Answers::latestOnly, 500ms}, limits, 700ms, 2200ms, 2200ms, 1s);
    const auto& f = run.samples.back();
    EXPECT_GE(f.answered, 3u);
    EXPECT_GE(f.lost, 4u);
    ASSERT_TRUE(f.highest);
    // The newest ping of each half second waited at most one beat for its answer.
    EXPECT_LE(*f.highest, 150ms + margin);
    EXPECT_EQ(f.lostInRow, 0u);
}

// Pongs that name pings we never sent count for nothing but the silence rule
// (every byte does): no round trip, and every ping lost.
TEST(LivenessProbes, PongsThatNameNoPingOfOursAreIgnored) {
    const ws::LivenessLimits limits{400ms, 400ms, 200ms};
    const Outcome run = runAgainst({Answers::foreign, 0ms, false}, limits, 200ms, 1500ms, 1500ms, 1s);
    const auto& f = run.samples.back();
    EXPECT_EQ(f.answered, 0u);
    EXPECT_EQ(f.latest, std::nullopt);
    EXPECT_GE(f.lost, 5u);
    // The foreign pongs keep the line from falling silent.
    EXPECT_FALSE(run.closedAfter && *run.closedAfter < 1500ms);
}

// A lobby that never answers: one ping lost each beat, and the connection
// ends idle + answer after the last byte read (here: since it opened), not
// sooner, however many probes went unanswered before.
TEST(LivenessProbes, ALobbyThatNeverAnswers) {
    const Ms every{300};
    const ws::LivenessLimits limits{1200ms, 1500ms, every};
    // Sampled half a beat after each loss is decided.
    const Outcome run = runAgainst({Answers::never, 0ms, false}, limits, every, 3200ms, every + every / 2, every);
    ASSERT_GE(run.samples.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.samples[i].lost, i + 1);
        EXPECT_EQ(run.samples[i].lostInRow, i + 1);
        EXPECT_EQ(run.samples[i].answered, 0u);
    }
    ASSERT_TRUE(run.closedAfter);
    EXPECT_GE(*run.closedAfter, limits.idle + limits.answer);
    EXPECT_LE(*run.closedAfter, limits.idle + limits.answer + margin);
}
