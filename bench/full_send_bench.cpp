// What a datagram that finds its socket's send buffer full costs the relay:
// the pump carries frames for two players, one of whose sockets always
// reports a full send buffer (the test programs' stand-in for a game that
// has stopped reading), and the other's answers are counted. Prints the time
// per pair of frames with and without the full buffer; the difference is
// how long the pump holds everybody up per datagram that it must drop
// (the rule: 2 ms). Built on every platform, so that it also runs under Wine.
// Usage: full_send_bench [pairs]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "async/cancel.hpp"
#include "room/pump.hpp"
#include "support/fake_lobby.hpp"
#include "support/test_platform.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

struct Game {
    explicit Game(asio::io_context& io) : sock(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io, serve(), asio::detached);
    }
    asio::awaitable<void> serve() {
        std::array<char, 4096> buf;
        for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n =
                co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (std::string(buf.data(), n) == "first") firstFrom = from.port();
            sock.send_to(asio::buffer(buf.data(), n), from, 0, ec);
        }
    }
    udp::socket sock;
    std::uint16_t firstFrom = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 200;
    asio::io_context io(1);
    Game game(io);
    auto lobby = std::make_shared<kestrune::test::FakeLobby>(io.get_executor());
    kestrune::async::Context session;
    asio::co_spawn(io, kestrune::room::pump(session.token(), lobby, game.sock.local_endpoint().port()),
                   asio::detached);
    auto runUntil = [&](std::size_t answers) {
        while (lobby->sent.size() < answers) io.run_one();
    };
    lobby->pushFrame(1, "first");
    lobby->pushFrame(2, "second");
    runUntil(2);

    // Player 1 and 2 alternate; player 2's answers mark the pace.
    auto measure = [&](std::size_t answersPerPair) {
        const std::size_t start = lobby->sent.size();
        const auto t0 = Clock::now();
        for (long i = 0; i < pairs; ++i) {
            lobby->pushFrame(1, "stuck?");
            lobby->pushFrame(2, "free");
            runUntil(start + answersPerPair * static_cast<std::size_t>(i + 1));
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / double(pairs);
    };
    const double free = measure(2);
    if (!kestrune::test::holdSendBufferFull(game.firstFrom)) {
        std::printf("cannot make a send buffer stay full here\n");
        return 1;
    }
    const double full = measure(1);
    kestrune::test::holdSendBufferFull(0);
    const std::string wine = kestrune::test::wineVersion();
    std::printf("%s: %ld pairs of frames, one of each for a full send buffer\n",
                wine.empty() ? "native" : ("Wine " + wine).c_str(), pairs);
    std::printf("ms per pair, both buffers free:     %8.3f\n", free);
    std::printf("ms per pair, player 1's buffer full: %8.3f\n", full);
    std::printf("ms held per dropped datagram:       %8.3f\n", full - free);
    session.cancel();
    io.run_for(std::chrono::milliseconds(20));
    return 0;
}
