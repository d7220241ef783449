// The connection's writer queue under random interleavings, over an
// in-memory stream (so it runs on every platform, without the Node peers of
// connection_test.cpp): writers that start late, send runs of frames, and
// are stopped at random turns while slow writes are under way. Every writer
// returns; while the connection stays open, a frame is on the wire exactly
// when its writer was told it went out, once, and a writer's frames stay one
// block.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "ws/cancel.hpp"
#include "ws/connection.hpp"
#include "ws/error.hpp"

namespace asio = boost::asio;
namespace ws = kestrune::ws;
using boost::system::error_code;

namespace {

// Each post puts the coroutine behind the handlers that are already queued, so delays are counted
// in loop turns, not in time. With n = 0 it goes on without suspending.
asio::awaitable<void> turns(int n) {
    for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Kept by the test, outside the stream that the connection owns, so that the checks can read it
// after the run.
struct Wire {
    std::vector<std::byte> bytes;
    bool closed = false;
    int writes = 0;
};

// Reads wait until close; a write takes a few loop turns, or fails when the
// stream closes meanwhile.
class SlowStream : public ws::ByteStream {
public:
    // The generator is the test's own, so one seed fixes both the writers' plan and the length of
    // each write.
    SlowStream(asio::any_io_executor ex, Wire& wire, std::mt19937& rng) : wire_(wire), rng_(rng), wake_(ex) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer, error_code& ec) override {
        while (!wire_.closed) co_await wake_.wait();
        ec = asio::error::operation_aborted;
        co_return 0;
    }
    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) override {
        ++wire_.writes;
        const int n = static_cast<int>(rng_() % 4);
        // Zero to three turns, in which other writers can queue up or be stopped. The stream may
        // close in any of them, hence the check after the loop as well.
        for (int i = 0; i < n && !wire_.closed; ++i) co_await turns(1);
        if (wire_.closed) {
            ec = asio::error::operation_aborted;
            co_return;
        }
        // Nothing suspends between the two buffers, so a write's bytes land together or, after a
        // close, not at all.
        for (const auto& b : bufs) {
            const auto* p = static_cast<const std::byte*>(b.data());
            wire_.bytes.insert(wire_.bytes.end(), p, p + b.size());
        }
    }
    void close() noexcept override {
        // Set before the notify, so that a read that wakes finds the loop condition changed.
        wire_.closed = true;
        wake_.notify();
    }

private:
    Wire& wire_;
    std::mt19937& rng_;
    kestrune::Wakeup wake_;
};

bool fillRandom(std::span<std::byte> out) {
    static std::mt19937 r(7);
    for (auto& b : out) b = std::byte{static_cast<unsigned char>(r())};
    return true;
}

// Payloads of the frames on the wire, unmasked, in order.
std::vector<std::string> framesOn(const std::vector<std::byte>& w) {
    std::vector<std::string> out;
    std::size_t p = 0;
    while (p + 2 <= w.size()) {
        // The top bit is the mask flag, the rest the length. For "w11-3" the byte is 0x85: length
        // 5, a 2-byte header and a 4-byte key, so p moves on by 11.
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
        out.push_back(s);
        p += h + len;
    }
    // A walk that stops short of the end or runs past it means a frame was cut or its length was
    // wrong.
    EXPECT_EQ(p, w.size());
    return out;
}

// Hands out the rest of a run one message at a time; an empty span says there are no more, which
// is unambiguous because no payload here is empty. The spans point into left_, which does not
// change after construction.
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
        // Declared first and so destroyed last: the stream's wake-up uses its executor.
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
        // A map, because each writer keeps a reference to its entry across suspensions while
        // others insert theirs.
        std::map<int, Outcome> outcomes;
        std::vector<std::unique_ptr<kestrune::Context>> contexts;
        for (int i = 0; i < writers; ++i) contexts.push_back(std::make_unique<kestrune::Context>());
        for (int i = 0; i < writers; ++i) {
            const int startTurns = static_cast<int>(rng() % 6);
            // About one writer in three is stopped, after 0 to 7 turns. As starts take 0 to 5
            // turns, the stop can come before the write, during it or after it.
            const int stopTurns = rng() % 3 == 0 ? static_cast<int>(rng() % 8) : -1;
            const int run = static_cast<int>(rng() % 4);
            // The loop variables are captured by value: the coroutines first run in run_for below,
            // when this loop is over.
            asio::co_spawn(
                io,
                [&, i, startTurns, run]() -> asio::awaitable<void> {
                    co_await turns(startTurns);
                    std::vector<std::string> rest;
                    for (int k = 1; k <= run; ++k) rest.push_back("w" + std::to_string(i) + "-" + std::to_string(k));
                    const std::string first = "w" + std::to_string(i) + "-0";
                    // Ready gets a copy, so rest is still whole when the frames taken are listed
                    // below.
                    Ready more(rest);
                    Outcome& o = outcomes[i];
                    o.closedBefore = wire.closed;
                    co_await conn->writeRun(contexts[i]->token(), ws::MessageType::text,
                                            std::as_bytes(std::span(first)), more, o.ec);
                    // Recorded whatever the result: o.ec decides later whether these frames must
                    // be on the wire or must not be.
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
            // _Exit runs no destructors and need not flush stdio, hence the fflush before it.
            std::_Exit(1);
        }
        const auto onWire = framesOn(wire.bytes);
        std::map<std::string, std::size_t> at;
        for (std::size_t k = 0; k < onWire.size(); ++k) {
            // Every payload names its writer and its place in the run, so a repeated one is a
            // frame sent twice.
            EXPECT_TRUE(at.emplace(onWire[k], k).second) << "seed " << seed << " duplicate " << onWire[k];
        }
        for (const auto& [i, o] : outcomes) {
            if (!o.ec) {
                for (std::size_t k = 0; k < o.frames.size(); ++k) {
                    ASSERT_TRUE(at.count(o.frames[k])) << "seed " << seed << " sent but missing " << o.frames[k];
                    // If "w3-0" is at position 5, "w3-1" must be at 6 and "w3-2" at 7. The
                    // assertion above has already found frame 0, so at[] inserts nothing.
                    EXPECT_EQ(at[o.frames[k]], at[o.frames[0]] + k) << "seed " << seed << " run split";
                }
            } else if (o.ec == ws::Error::cancelled && !wire.closed) {
                // A stopped writer that left the connection open must have sent nothing, not even
                // its first frame. Once the stream is closed, part of a run may be out, so that
                // case is not checked.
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
            // Sent frames were found above and the wire holds no duplicates, so equal counts leave
            // no room for a stray frame. After a close, a writer that got an error may still have
            // frames out, and the counts may differ.
            EXPECT_EQ(accounted, onWire.size()) << "seed " << seed;
        }
    }
}
