#include "host/pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <unordered_map>

#include "link/frame.hpp"
#include "platform/platform.hpp"
#include "ws/cancel.hpp"

namespace kestrune::host {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// One remote player's local endpoint. Shared with the player's task, so a
// socket removed from the table stays valid until that task has seen it close.
struct player {
    explicit player(udp::socket s) : conn(std::move(s)) {}
    udp::socket conn;
    std::chrono::steady_clock::time_point last;
};

using playerTable = std::unordered_map<std::uint32_t, std::shared_ptr<player>>;

// The frame for the lobby: the number once, then the read window. One more
// byte than the largest datagram, so that an oversized one is recognisable.
constexpr std::size_t readWindow = link::maxDatagram + 1;

bool refused(const error_code& ec) { return ec == asio::error::connection_refused; }

void closeSocket(player& p) {
    error_code ignored;
    p.conn.close(ignored);
}

bool droppedDatagram(const error_code& ec) {
    // Windows reports a datagram longer than the window as an error
    // (elsewhere it arrives cut to the window); either way it is dropped.
    // A refusal belongs to an earlier datagram that found the game's port
    // closed.
    return refused(ec) || ec == asio::error::message_size;
}

// The game's answers that are already waiting on the player's socket, taken
// without waiting, each into the frame buffer behind the player's number.
class ReadyAnswers final : public ws::MoreMessages {
public:
    ReadyAnswers(player& p, std::span<std::byte> frame)
        : p_(p), frame_(frame), window_(frame.data() + link::playerNumberSize, frame.size() - link::playerNumberSize) {}

    // Where an answer goes: the frame buffer behind the player's number.
    asio::mutable_buffer window() const { return window_; }

    std::span<const std::byte> next() override {
        for (;;) {
            error_code ec;
            const std::size_t n = p_.conn.receive(window_, 0, ec);
            if (droppedDatagram(ec)) continue;
            if (ec) return {};  // nothing waiting; the task's next receive reports a real error
            if (n < link::minDatagram || n > link::maxDatagram) continue;
            return frame_.first(link::playerNumberSize + n);
        }
    }

private:
    player& p_;
    std::span<std::byte> frame_;
    asio::mutable_buffer window_;
};

asio::awaitable<void> forwardPlayer(std::shared_ptr<player> p, std::uint32_t number,
                                    std::shared_ptr<ws::MessageStream> lobby, std::stop_token pumpToken,
                                    std::stop_source cancelPump) {
    std::array<std::byte, link::playerNumberSize + readWindow> frame;
    link::putPlayerNumber(std::span<std::byte, link::playerNumberSize>(frame.data(), link::playerNumberSize), number);
    ReadyAnswers ready(*p, frame);
    // One deadline context for the task, armed for each write and disarmed
    // as soon as the write returns.
    Timeout writeLimit(co_await asio::this_coro::executor, pumpToken);
    for (;;) {
        error_code ec;
        const std::size_t n =
            co_await p->conn.async_receive(ready.window(), asio::redirect_error(asio::use_awaitable, ec));
        if (droppedDatagram(ec)) continue;
        if (ec) co_return;
        if (n < link::minDatagram || n > link::maxDatagram) continue;
        // This answer, and the ones that arrived behind it, leave in one write.
        writeLimit.arm(lobbyWriteTimeout);
        co_await lobby->writeRun(writeLimit.token(), ws::MessageType::binary,
                                 std::span<const std::byte>(frame.data(), link::playerNumberSize + n), ready, ec);
        writeLimit.disarm();
        if (ec) {
            cancelPump.request_stop();
            co_return;
        }
    }
}

// One datagram to the game. A full send buffer is waited out, as a blocking
// send would, but with the loop free meanwhile; a stop closes the socket.
asio::awaitable<error_code> sendToGame(player& p, asio::const_buffer datagram, std::stop_token stop) {
    error_code ec;
    bool retried = false;
    for (;;) {
        p.conn.send(datagram, 0, ec);
        if (refused(ec) && !retried) {
            // The refusal belongs to an earlier datagram (the game's port was
            // closed for a while); reporting it cleared it, so this one may pass.
            retried = true;
            continue;
        }
        if (ec != asio::error::would_block) co_return ec;
        auto guard = onStop(stop, [&p]() noexcept { closeSocket(p); });
        co_await p.conn.async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
    }
}

void closePlayers(playerTable& players) {
    for (auto& [number, p] : players) closeSocket(*p);
}

}  // namespace

asio::awaitable<error_code> pump(std::stop_token session, std::shared_ptr<ws::MessageStream> lobby,
                                 std::uint16_t port, PumpOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    Context pumpContext(session);
    playerTable players;
    players.reserve(maxPlayers);
    const udp::endpoint game(asio::ip::address_v4::loopback(), port);
    error_code ec;
    for (;;) {
        const ws::Message m = co_await lobby->read(pumpContext.token(), ec);
        if (ec) break;
        if (m.type != ws::MessageType::binary) continue;
        const link::Frame f = link::Parse(m.data);
        if (f.player == 0) continue;

        auto it = players.find(f.player);
        if (it == players.end()) {
            const auto now = options.now();
            std::erase_if(players, [&](auto& entry) {
                if (now - entry.second->last <= playerIdle) return false;
                closeSocket(*entry.second);
                return true;
            });
            if (players.size() >= maxPlayers) continue;
            udp::socket s(ex);
            error_code openEc;
            s.open(udp::v4(), openEc);
            if (openEc) continue;
            platform::prepareUdpSocket(static_cast<std::uintptr_t>(s.native_handle()));
            s.connect(game, openEc);
            if (openEc) continue;
            // Never blocks: the player's task takes the answers that are
            // waiting without waiting for more.
            s.non_blocking(true, openEc);
            if (openEc) continue;
            auto p = std::make_shared<player>(std::move(s));
            it = players.emplace(f.player, p).first;
            asio::co_spawn(ex, forwardPlayer(p, f.player, lobby, pumpContext.token(), pumpContext.source()),
                           asio::detached);
        }
        player& p = *it->second;
        p.last = options.now();
        const error_code sendEc =
            co_await sendToGame(p, asio::buffer(f.datagram.data(), f.datagram.size()), pumpContext.token());
        if (sendEc && !refused(sendEc)) {
            closeSocket(p);
            players.erase(it);
        }
    }
    closePlayers(players);
    pumpContext.cancel();
    co_return ec;
}

}  // namespace kestrune::host
