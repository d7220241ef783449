// The relay pump alone, in process: frames from an in-memory lobby through
// pump to a UDP echo game and back. Prints frames per second and, from a
// counting allocator, allocations per relayed frame on the steady path, for
// 1, 8 and 24 players and 64- and 1200-byte datagrams.
// Usage: pump_bench [frames]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "async/cancel.hpp"
#include "counting_allocator.hpp"
#include "link/frame.hpp"
#include "room/pump.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;


namespace {

// A lobby that hands the pump prepared frames and counts what comes back,
// allocating nothing per message.
class BenchLobby : public kestrune::ws::MessageStream {
public:
    BenchLobby(asio::any_io_executor ex, std::size_t players, std::size_t size) : wake_(ex) {
        for (std::size_t p = 0; p < players; ++p) {
            std::vector<std::byte> f(4 + size, std::byte{'d'});
            kestrune::link::putPlayerNumber(std::span<std::byte, 4>(f.data(), 4), static_cast<std::uint32_t>(p + 1));
            frames_.push_back(std::move(f));
        }
    }
    asio::awaitable<kestrune::ws::Message> read(std::stop_token token, boost::system::error_code& ec) override {
        auto guard = kestrune::async::onStop(token, [this]() noexcept { closeNow(); });
        // Keep at most `window` frames in flight so the UDP buffers never overflow.
        while (!closed_ && (toSend == 0 || sent - received >= window)) {
            co_await wake_.wait();
        }
        if (closed_) {
            ec = asio::error::operation_aborted;
            co_return kestrune::ws::Message{};
        }
        --toSend;
        ++sent;
        ec = {};
        co_return kestrune::ws::Message{kestrune::ws::MessageType::binary, frames_[next_++ % frames_.size()]};
    }
    asio::awaitable<void> write(std::stop_token, kestrune::ws::MessageType, std::span<const std::byte>,
                                boost::system::error_code& ec) override {
        ec = {};
        ++received;
        wake_.notify();
        co_return;
    }
    void closeNow() noexcept override {
        closed_ = true;
        wake_.notify();
    }
    void release(long n) {
        toSend += n;
        wake_.notify();
    }
    long toSend = 0, sent = 0, received = 0, window = 64;

private:
    kestrune::async::Wakeup wake_;
    std::vector<std::vector<std::byte>> frames_;
    std::size_t next_ = 0;
    bool closed_ = false;
};

asio::awaitable<void> echo(udp::socket& game) {
    std::array<char, 4096> buf;
    for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n =
            co_await game.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        game.send_to(asio::buffer(buf.data(), n), from, 0, ec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long frames = argc > 1 ? std::atol(argv[1]) : 100000;
    std::printf("%-8s %-6s %14s %16s\n", "players", "bytes", "frames/s", "allocs/frame");
    for (std::size_t players : {1u, 8u, 24u}) {
        for (std::size_t size : {64u, 1200u}) {
            asio::io_context io(1);
            udp::socket game(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
            asio::co_spawn(io, echo(game), asio::detached);
            auto lobby = std::make_shared<BenchLobby>(io.get_executor(), players, size);
            kestrune::async::Context session;
            asio::co_spawn(io, kestrune::room::pump(session.token(), lobby, game.local_endpoint().port()),
                           asio::detached);
            auto runUntil = [&](long want) {
                while (lobby->received < want) io.run_one();
            };
            // Warm-up: every player's socket, task and buffers exist.
            lobby->release(static_cast<long>(players) * 50);
            runUntil(static_cast<long>(players) * 50);
            const long before = allocations.load();
            const long start = lobby->received;
            const auto t0 = Clock::now();
            lobby->release(frames);
            runUntil(start + frames);
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            const double perFrame = double(allocations.load() - before) / double(frames);
            std::printf("%-8zu %-6zu %14.0f %16.3f\n", players, size, frames / secs, perFrame);
            session.cancel();
            io.run_for(std::chrono::milliseconds(20));
        }
    }
    return 0;
}
