// Loopback echo benchmark of the WebSocket client: our client against the
// Node `ws` echo server over TLS (tests/peers/ws_peer.js). Prints messages
// per second (pipelined) and the round-trip p50/p99 (one at a time) for 64-
// and 1200-byte messages, with a counting allocator's allocations per message.
// Usage: ws_echo_bench [messages]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "async/cancel.hpp"
#include "counting_allocator.hpp"
#include "dial/dial.hpp"
#include "platform/platform.hpp"
#include "support/ws_peer.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;


int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
    kestrune::test::WsPeer peer;
    std::printf("%-6s %12s %10s %10s %14s\n", "bytes", "msgs/s", "p50 us", "p99 us", "allocs/msg");
    for (std::size_t size : {64u, 1200u}) {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                kestrune::async::Context ctx;
                auto r = co_await kestrune::dial::dial(peer.wssUrl("/echo"), ctx.token(), kestrune::platform::secureRandom);
                if (r.ec) {
                    std::printf("dial failed: %s\n", r.ec.message().c_str());
                    co_return;
                }
                auto c = r.connection;
                c->setReadLimit(2052);
                std::vector<std::byte> data(size, std::byte{7});
                boost::system::error_code ec;
                // Warm up buffers.
                for (int i = 0; i < 200; ++i) {
                    co_await c->write(ctx.token(), kestrune::ws::MessageType::binary, data, ec);
                    co_await c->read(ctx.token(), ec);
                }
                // Round trips, one at a time.
                std::vector<double> rtt;
                rtt.reserve(messages);
                const long before = allocations.load();
                for (int i = 0; i < messages; ++i) {
                    const auto t0 = Clock::now();
                    co_await c->write(ctx.token(), kestrune::ws::MessageType::binary, data, ec);
                    co_await c->read(ctx.token(), ec);
                    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
                const double allocsPerMsg = double(allocations.load() - before) / messages;
                std::sort(rtt.begin(), rtt.end());
                // Pipelined: a writer task and this reader, everything in flight.
                const auto t0 = Clock::now();
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [&]() -> asio::awaitable<void> {
                        boost::system::error_code wec;
                        for (int i = 0; i < messages; ++i) {
                            co_await c->write(ctx.token(), kestrune::ws::MessageType::binary, data, wec);
                        }
                    },
                    asio::detached);
                for (int i = 0; i < messages && !ec; ++i) co_await c->read(ctx.token(), ec);
                const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
                std::printf("%-6zu %12.0f %10.1f %10.1f %14.2f%s\n", size, messages / secs, rtt[rtt.size() / 2],
                            rtt[rtt.size() * 99 / 100], allocsPerMsg, ec ? "  (error)" : "");
                c->closeNow();
            },
            asio::detached);
        io.run();
    }
    return 0;
}
