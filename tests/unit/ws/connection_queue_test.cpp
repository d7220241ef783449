// The connection's writer queue under random interleavings, over an
// in-memory stream (so it runs on every platform, without the Node peers of
// connection_test.cpp): writers that start late, send runs of frames, and
// are stopped at random turns while slow writes are under way. Every writer
// returns; while the connection stays open, a frame is on the wire exactly
// when its writer was told it went out, once, and a writer's frames stay one
// block. And pings that arrive behind a write that does not end: the reader
// goes on, and the pong overtakes the queued frames.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <random>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "ws/connection.hpp"

namespace asio = boost::asio;
namespace ws = kestrune::ws;
using boost::system::error_code;

namespace {

asio::awaitable<void> turns(int n) {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct Wire {
    std::vector<std::byte> bytes;
    bool closed = false;
    int writes = 0;
};

// Reads wait until close; a write takes a few loop turns, or fails when the
// stream closes meanwhile.
class SlowStream : public kestrune::async::ByteStream {
public:
    SlowStream(asio::any_io_executor ex, Wire& wire, std::mt19937& rng) : wire_(wire), rng_(rng), wake_(ex) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer, error_code& ec) override {
        while (!wire_.closed) co_await wake_.wait();
        ec = asio::error::operation_aborted;
        co_return 0;
    }
    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        ++wire_.writes;
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n && !wire_.closed; ++i) co_await turns(1);
        if (wire_.closed) {
            ec = asio::error::operation_aborted;
            co_return;
        }
        for (const auto& b : bufs) {
            const auto* p = static_cast<const std::byte*>(b.data());
            wire_.bytes.insert(wire_.bytes.end(), p, p + b.size());
        }
    }
    void close() noexcept override {
        wire_.closed = true;
        wake_.notify();
    }

private:
    Wire& wire_;
    std::mt19937& rng_;
    kestrune::async::Wakeup wake_;
};

bool fillRandom(std::span<std::byte> out) {
    static std::mt19937 r(7);
    for (auto& b : out) b = std::byte{static_cast<unsigned char>(r())};
    return true;
}

struct WireFrame {
    unsigned opcode;
    std::string payload;
    bool operator==(const WireFrame&) const = default;
};

// The frames on the wire, unmasked, in order.
std::vector<WireFrame> decodeFrames(const std::vector<std::byte>& w) {
    std::vector<WireFrame> out;
    std::size_t p = 0;
    while (p + 2 <= w.size()) {
        const auto b1 = std::to_integer<unsigned>(w[p + 1]) & 0x7F;
        std::size_t len = b1;
        std::size_t h = 2;
        if (b1 == 126) {
            len = std::to_integer<unsigned>(w[p + 2]) << 8 | std::to_integer<unsigned>(w[p + 3]);
            h = 4;
        }
        std::array<std::byte, 4> key;
        std::copy_n(w.begin() + static_cast<std::ptrdiff_t>(p + h), 4, key.begin());
        h += 4;
        std::string s(len, '\0');
        for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(w[p + h + i] ^ key[i % 4]);
        out.push_back({std::to_integer<unsigned>(w[p]) & 0x0F, s});
        p += h + len;
    }
    EXPECT_EQ(p, w.size());
    return out;
}

// Payloads of the frames on the wire, unmasked, in order.
std::vector<std::string> framesOn(const std::vector<std::byte>& w) {
    std::vector<std::string> out;
    for (auto& f : decodeFrames(w)) out.push_back(std::move(f.payload));
    return out;
}

class Ready final : public ws::MoreMessages {
public:
    explicit Ready(std::vector<std::string> m) : left_(std::move(m)) {}
    std::span<const std::byte> next() override {
        if (at_ == left_.size()) return {};
        return std::as_bytes(std::span(left_[at_++]));
    }
    std::size_t taken() const { return at_; }

private:
    std::vector<std::string> left_;
    std::size_t at_ = 0;
};

}  // namespace

TEST(ConnectionQueue, RandomStartsAndStopsNeverStrandAWriterNorLoseAFrame) {
    for (unsigned seed = 1; seed <= 400; ++seed) {
        asio::io_context io;
        std::mt19937 rng(seed);
        Wire wire;
        auto conn = std::make_shared<ws::Connection>(std::make_unique<SlowStream>(io.get_executor(), wire, rng),
                                                     &fillRandom, std::span<const std::byte>());
        const int writers = 3 + static_cast<int>(rng() % 10);
        int finished = 0;
        struct Outcome {
            error_code ec;
            std::vector<std::string> frames;
            bool closedBefore = false;
        };
        std::map<int, Outcome> outcomes;
        std::vector<std::unique_ptr<kestrune::async::Context>> contexts;
        for (int i = 0; i < writers; ++i) contexts.push_back(std::make_unique<kestrune::async::Context>());
        for (int i = 0; i < writers; ++i) {
            const int startTurns = static_cast<int>(rng() % 6);
            const int stopTurns = rng() % 3 == 0 ? static_cast<int>(rng() % 8) : -1;
            const int run = static_cast<int>(rng() % 4);
            asio::co_spawn(
                io,
                [&, i, startTurns, run]() -> asio::awaitable<void> {
                    co_await turns(startTurns);
                    std::vector<std::string> rest;
                    for (int k = 1; k <= run; ++k) rest.push_back("w" + std::to_string(i) + "-" + std::to_string(k));
                    const std::string first = "w" + std::to_string(i) + "-0";
                    Ready more(rest);
                    Outcome& o = outcomes[i];
                    o.closedBefore = wire.closed;
                    co_await conn->writeRun(contexts[i]->token(), ws::MessageType::text,
                                            std::as_bytes(std::span(first)), more, o.ec);
                    o.frames.push_back(first);
                    for (std::size_t k = 0; k < more.taken(); ++k) o.frames.push_back(rest[k]);
                    ++finished;
                },
                asio::detached);
            if (stopTurns >= 0) {
                asio::co_spawn(
                    io,
                    [&, i, stopTurns]() -> asio::awaitable<void> {
                        co_await turns(stopTurns);
                        contexts[i]->cancel();
                    },
                    asio::detached);
            }
        }
        // A writer that is never woken keeps the loop alive for good.
        io.run_for(std::chrono::seconds(10));
        if (finished != writers) {
            ADD_FAILURE() << "seed " << seed << ": " << writers - finished << " of " << writers
                          << " writers never returned";
            // Their suspended frames point into this iteration's state: nothing can be torn down.
            std::fflush(stdout);
            std::_Exit(1);
        }
        const auto onWire = framesOn(wire.bytes);
        std::map<std::string, std::size_t> at;
        for (std::size_t k = 0; k < onWire.size(); ++k) {
            EXPECT_TRUE(at.emplace(onWire[k], k).second) << "seed " << seed << " duplicate " << onWire[k];
        }
        for (const auto& [i, o] : outcomes) {
            if (!o.ec) {
                for (std::size_t k = 0; k < o.frames.size(); ++k) {
                    ASSERT_TRUE(at.count(o.frames[k])) << "seed " << seed << " sent but missing " << o.frames[k];
                    EXPECT_EQ(at[o.frames[k]], at[o.frames[0]] + k) << "seed " << seed << " run split";
                }
            } else if (o.ec == kestrune::async::Error::cancelled && !wire.closed) {
                for (const auto& f : o.frames) {
                    EXPECT_FALSE(at.count(f)) << "seed " << seed << " taken back but sent " << f;
                }
            }
        }
        // Nothing on the wire that no writer was told about.
        std::size_t accounted = 0;
        for (const auto& [i, o] : outcomes) {
            if (!o.ec) accounted += o.frames.size();
        }
        if (!wire.closed) {
            EXPECT_EQ(accounted, onWire.size()) << "seed " << seed;
        }
    }
}

namespace {

// The peer's frames come in when the test hands them over; the first write
// does not end until the test lets it.
class HeldStream : public kestrune::async::ByteStream {
public:
    HeldStream(asio::any_io_executor ex, Wire& wire) : wire_(wire), readable_(ex), released_(ex) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer into, error_code& ec) override {
        while (incoming_.empty() && !wire_.closed) co_await readable_.wait();
        if (wire_.closed) {
            ec = asio::error::operation_aborted;
            co_return 0;
        }
        const std::size_t n = std::min(into.size(), incoming_.size());
        std::memcpy(into.data(), incoming_.data(), n);
        incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        if (wire_.writes++ == 0) {
            while (!release_ && !wire_.closed) co_await released_.wait();
        }
        if (wire_.closed) {
            ec = asio::error::operation_aborted;
            co_return;
        }
        for (const auto& b : bufs) {
            const auto* p = static_cast<const std::byte*>(b.data());
            wire_.bytes.insert(wire_.bytes.end(), p, p + b.size());
        }
        ++finishedWrites;
    }
    void close() noexcept override {
        wire_.closed = true;
        readable_.notify();
        released_.notify();
    }
    // An unmasked frame from the peer.
    void arrive(std::uint8_t b0, std::string_view payload) {
        incoming_.push_back(std::byte{b0});
        incoming_.push_back(std::byte{static_cast<unsigned char>(payload.size())});
        for (char c : payload) incoming_.push_back(std::byte{static_cast<unsigned char>(c)});
        readable_.notify();
    }
    void release() {
        release_ = true;
        released_.notify();
    }
    int finishedWrites = 0;

private:
    Wire& wire_;
    std::vector<std::byte> incoming_;
    bool release_ = false;
    kestrune::async::Wakeup readable_, released_;
};

// Runs every handler that is ready, and those they make ready, until none is.
void drain(asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

}  // namespace

TEST(ConnectionQueue, APongOvertakesTheQueuedFramesAndTheReaderGoesOn) {
    asio::io_context io;
    Wire wire;
    auto owned = std::make_unique<HeldStream>(io.get_executor(), wire);
    HeldStream& stream = *owned;
    auto conn = std::make_shared<ws::Connection>(std::move(owned), &fillRandom, std::span<const std::byte>());
    kestrune::async::Context ctx;
    std::vector<std::string> read;
    int writersDone = 0;
    auto writeText = [&](std::string text) -> asio::awaitable<void> {
        error_code ec;
        co_await conn->write(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(text)), ec);
        EXPECT_FALSE(ec) << text << ": " << ec.message();
        ++writersDone;
    };
    auto readOne = [&]() -> asio::awaitable<void> {
        error_code ec;
        const ws::Message m = co_await conn->read(ctx.token(), ec);
        EXPECT_FALSE(ec) << ec.message();
        read.emplace_back(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    };

    // The leader's write does not end; a second writer queues behind it.
    asio::co_spawn(io, writeText("leader"), asio::detached);
    drain(io);
    asio::co_spawn(io, writeText("queued"), asio::detached);
    drain(io);
    ASSERT_EQ(wire.writes, 1);

    // Two pings and a message arrive: the read returns the message while the
    // leader's write still hangs.
    constexpr std::uint8_t fin = 0x80, ping = 9, pong = 10, text = 1;
    stream.arrive(fin | ping, "first");
    stream.arrive(fin | ping, "latest");
    stream.arrive(fin | text, "after the pings");
    asio::co_spawn(io, readOne(), asio::detached);
    drain(io);
    ASSERT_EQ(read, std::vector<std::string>{"after the pings"});
    EXPECT_EQ(stream.finishedWrites, 0);
    EXPECT_EQ(writersDone, 0);

    // Once the leader's frame is out, the answer to the latest ping leaves
    // before the frame that was queued first.
    stream.release();
    drain(io);
    EXPECT_EQ(writersDone, 2);

    // With nobody writing, a ping is answered all the same.
    stream.arrive(fin | ping, "idle");
    stream.arrive(fin | text, "last");
    asio::co_spawn(io, readOne(), asio::detached);
    drain(io);
    EXPECT_EQ(read.back(), "last");

    EXPECT_FALSE(wire.closed);
    const std::vector<WireFrame> want = {
        {text, "leader"}, {pong, "latest"}, {text, "queued"}, {pong, "idle"}};
    EXPECT_EQ(decodeFrames(wire.bytes), want);
}

TEST(ConnectionQueue, OurPingLeavesAheadOfTheQueuedFramesBehindThePong) {
    asio::io_context io;
    Wire wire;
    auto owned = std::make_unique<HeldStream>(io.get_executor(), wire);
    HeldStream& stream = *owned;
    auto conn = std::make_shared<ws::Connection>(std::move(owned), &fillRandom, std::span<const std::byte>());
    kestrune::async::Context ctx;
    auto writeText = [&](std::string text) -> asio::awaitable<void> {
        error_code ec;
        co_await conn->write(ctx.token(), ws::MessageType::text, std::as_bytes(std::span(text)), ec);
        EXPECT_FALSE(ec) << text << ": " << ec.message();
    };
    auto readOnce = [&]() -> asio::awaitable<void> {
        error_code ec;
        co_await conn->read(ctx.token(), ec);
    };
    auto bytes = [](std::string_view s) { return std::as_bytes(std::span(s)); };
    constexpr std::uint8_t fin = 0x80, ping = 9, pong = 10, text = 1;

    asio::co_spawn(io, writeText("leader"), asio::detached);
    drain(io);
    asio::co_spawn(io, writeText("queued"), asio::detached);
    drain(io);
    // A ping of ours, a second one in its place, and the peer's ping to answer.
    ASSERT_TRUE(conn->ping(io.get_executor(), bytes("older")));
    ASSERT_TRUE(conn->ping(io.get_executor(), bytes("ours")));
    stream.arrive(fin | ping, "theirs");
    asio::co_spawn(io, readOnce(), asio::detached);
    drain(io);
    stream.release();
    drain(io);

    // With nobody writing, a ping leaves by itself.
    ASSERT_TRUE(conn->ping(io.get_executor(), bytes("alone")));
    drain(io);

    EXPECT_FALSE(wire.closed);

    // The read still waiting since the peer's ping ends with a message.
    stream.arrive(fin | text, "last");
    drain(io);

    // Once our close frame is out, a ping has nothing more to say: the peer
    // may send nothing after its own close frame, which answers ours.
    constexpr std::uint8_t close = 8;
    const std::string closePayload = std::string("\x03\xe8", 2) + "bye";  // 1000
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await conn->close(1000, "bye");
            closed = true;
        },
        asio::detached);
    drain(io);
    EXPECT_TRUE(conn->ping(io.get_executor(), bytes("late")));
    drain(io);
    stream.arrive(fin | close, closePayload);
    drain(io);
    EXPECT_TRUE(closed);

    const std::vector<WireFrame> want = {{text, "leader"}, {pong, "theirs"}, {ping, "ours"},
                                         {text, "queued"}, {ping, "alone"},  {close, closePayload}};
    EXPECT_EQ(decodeFrames(wire.bytes), want);
    conn->closeNow();
    drain(io);
}
