#include "room/pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "link/frame.hpp"
#include "platform/platform.hpp"

namespace kestrune::room {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// What the room did not deliver, shared by the pump and every player task
// (a task may outlive the pump until its read fails). Counted: a binary
// message from the lobby that is no relay frame (wrong length, number 0), a
// frame for a new number while every seat is taken or whose socket cannot be
// opened, a datagram for the game that finds its send buffer full or whose
// send fails, and an answer from the game of fewer than 2 or more than 2048
// bytes. And when the game last answered and whether friends wait for it:
// the pump notes every datagram delivered to the game, the player tasks every
// answer the game sends.
struct RoomCounts {
    explicit RoomCounts(std::function<std::chrono::steady_clock::time_point()> clock) : now(std::move(clock)) {}
    std::function<std::chrono::steady_clock::time_point()> now;
    std::uint64_t dropped = 0;
    std::chrono::steady_clock::time_point lastToGame;
    // Set by a datagram to the game while none waits; cleared by any answer.
    bool awaitingGame = false;
    std::chrono::steady_clock::time_point firstUnanswered;

    void deliveredToGame(std::chrono::steady_clock::time_point at) {
        lastToGame = at;
        if (awaitingGame) return;
        awaitingGame = true;
        firstUnanswered = at;
    }
    void gameAnswered() { awaitingGame = false; }
    // The game has answered nobody since a datagram at least gameSilence
    // old, and friends still send: a game that is hung, or gone while its
    // port is still held, or whose datagrams are lost on this machine.
    bool gameSilent(std::chrono::steady_clock::time_point at) const {
        return awaitingGame && at - lastToGame <= host::gameSilence && at - firstUnanswered >= host::gameSilence;
    }
};

// One remote player's local endpoint. Shared with the player's task, so a
// socket removed from the table stays valid until that task has seen it close.
// The counts are plain: the pump writes the "to game" side, the player's task
// the "from game" side, and both run on the loop's one thread.
struct player {
    player(udp::socket s, std::uint64_t place) : conn(std::move(s)), order(place) {}
    udp::socket conn;
    std::chrono::steady_clock::time_point last;
    std::uint64_t order;  // the place of the number's first datagram in the room, from 1
    bool heardFromGame = false;
    std::chrono::steady_clock::time_point lastFromGame;
    std::uint64_t toGame = 0;
    std::uint64_t bytesToGame = 0;
    std::uint64_t fromGame = 0;
    std::uint64_t bytesFromGame = 0;
};

using playerTable = std::unordered_map<std::uint32_t, std::shared_ptr<player>>;

// The frame for the lobby: the number once, then the read window. One more
// byte than the largest datagram, so that an oversized one is recognisable.
constexpr std::size_t readWindow = link::maxDatagram + 1;

// How long a datagram for the game may wait for room in its socket's send
// buffer before it is dropped, as UDP drops what finds no room: the pump's
// one task also carries every other player's datagrams and the pings.
constexpr std::chrono::milliseconds gameSendWait{2};

// Messages the pump takes from the lobby before it lets the other tasks of
// the loop run: a read that finds its message already buffered, and a send
// to the game, complete without returning to the loop.
constexpr int messagesPerTurn = 32;

// A datagram refused by the game's closed port is reported later on the
// socket: as "refused", or as a connection reset where the system's report
// of it could not be switched off. Either way it is only a lost datagram.
bool refused(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

void closeSocket(player& p) {
    error_code ignored;
    p.conn.close(ignored);
}

// Closes the player's socket on every way out of its task, so that the pump
// finds it closed and gives the number a fresh one on its next frame.
struct ClosesOnExit {
    player& p;
    ~ClosesOnExit() { closeSocket(p); }
};

// A datagram longer than the window arrives cut to it, and the size check
// drops it: Linux cuts it silently, and on Windows Asio clears the
// WSAEMSGSIZE that the receive reports. A system that reported it as an
// error would lose only that datagram. (A refusal on receive belongs to an
// earlier datagram that found the game's port closed: nothing arrived.)
bool oversized(const error_code& ec) { return ec == asio::error::message_size; }

// The game's answers that are already waiting on the player's socket, taken
// without waiting, each into the frame buffer behind the player's number.
//
// When the game answers one datagram at a time, nothing is ever waiting and
// every look costs a failed receive. So after a look that finds nothing the
// next ones are skipped, twice as many each time, up to maxSkipped; a look
// that finds answers makes every run look again.
class ReadyAnswers final : public ws::MoreMessages {
public:
    ReadyAnswers(player& p, RoomCounts& room, std::span<std::byte> frame)
        : p_(p), room_(room), frame_(frame), window_(frame.data() + link::playerNumberSize, frame.size() - link::playerNumberSize) {}

    // Where an answer goes: the frame buffer behind the player's number.
    asio::mutable_buffer window() const { return window_; }

    // Call before each run.
    void startRun() {
        taken_ = 0;
        if (skip_ > 0) {
            --skip_;
            looking_ = false;
        } else {
            looking_ = true;
        }
    }

    std::span<const std::byte> next() override {
        if (!looking_) return {};
        for (;;) {
            error_code ec;
            const std::size_t n = p_.conn.receive(window_, 0, ec);
            if (refused(ec)) continue;
            if (oversized(ec)) {
                ++room_.dropped;
                continue;
            }
            if (ec) {
                // Nothing waiting; the task's next receive reports a real error.
                looking_ = false;
                if (taken_ == 0) {
                    skipAfterMiss_ = std::min(maxSkipped, skipAfterMiss_ * 2 + 1);
                    skip_ = skipAfterMiss_;
                } else {
                    skipAfterMiss_ = 0;
                }
                return {};
            }
            if (n < link::minDatagram || n > link::maxDatagram) {
                ++room_.dropped;
                continue;
            }
            ++taken_;
            skipAfterMiss_ = 0;
            ++p_.fromGame;
            p_.bytesFromGame += n;
            return frame_.first(link::playerNumberSize + n);
        }
    }

private:
    static constexpr int maxSkipped = 15;
    player& p_;
    RoomCounts& room_;
    std::span<std::byte> frame_;
    asio::mutable_buffer window_;
    int taken_ = 0;
    int skip_ = 0;
    int skipAfterMiss_ = 0;
    bool looking_ = true;
};

asio::awaitable<void> forwardPlayer(std::shared_ptr<player> p, std::uint32_t number,
                                    std::shared_ptr<ws::MessageStream> lobby, std::shared_ptr<RoomCounts> room,
                                    std::stop_token pumpToken, std::stop_source cancelPump) {
    ClosesOnExit closes{*p};
    std::array<std::byte, link::playerNumberSize + readWindow> frame;
    link::putPlayerNumber(std::span<std::byte, link::playerNumberSize>(frame.data(), link::playerNumberSize), number);
    ReadyAnswers ready(*p, *room, frame);
    // One deadline context for the task, armed for each write and disarmed
    // as soon as the write returns.
    async::Timeout writeLimit(co_await asio::this_coro::executor, pumpToken);
    for (;;) {
        error_code ec;
        const std::size_t n =
            co_await p->conn.async_receive(ready.window(), asio::redirect_error(asio::use_awaitable, ec));
        if (refused(ec)) continue;
        if (oversized(ec)) {
            ++room->dropped;
            continue;
        }
        if (ec) co_return;
        if (n < link::minDatagram || n > link::maxDatagram) {
            ++room->dropped;
            continue;
        }
        // This answer, and the ones that arrived behind it, leave in one write.
        writeLimit.arm(lobbyWriteTimeout);
        p->lastFromGame = room->now();
        p->heardFromGame = true;
        room->gameAnswered();
        ++p->fromGame;
        p->bytesFromGame += n;
        ready.startRun();
        co_await lobby->writeRun(writeLimit.token(), ws::MessageType::binary,
                                 std::span<const std::byte>(frame.data(), link::playerNumberSize + n), ready, ec);
        writeLimit.disarm();
        // Refused because a close is under way: the reader ends the relay
        // once the close handshake is done; stopping the pump would cut it.
        if (ec == async::Error::closing) co_return;
        if (ec) {
            cancelPump.request_stop();
            co_return;
        }
    }
}

// One datagram to the game. A send buffer that stays full for longer than
// gameSendWait drops the datagram and gives would_block (the socket stays the
// player's); the loop is free while it waits.
asio::awaitable<error_code> sendToGame(player& p, asio::const_buffer datagram, std::stop_token stop) {
    error_code ec;
    bool retried = false;
    std::optional<std::chrono::steady_clock::time_point> giveUp;
    for (;;) {
        p.conn.send(datagram, 0, ec);
        if (refused(ec) && !retried) {
            // The refusal belongs to an earlier datagram (the game's port was
            // closed for a while); reporting it cleared it, so this one may pass.
            retried = true;
            continue;
        }
        if (ec != asio::error::would_block) co_return ec;
        const auto now = std::chrono::steady_clock::now();
        if (!giveUp) {
            giveUp = now + gameSendWait;
        } else if (now >= *giveUp) {
            co_return asio::error::would_block;
        }
        // Try again after the other tasks that are ready have run. Not a
        // timer: on Windows one sleeps until the next system tick, about
        // 15.6 ms however short it is asked to be, and would hold up every
        // player and the pings that long. Not a wait on the socket either:
        // cancelling it would also cancel the player's pending receive.
        co_await asio::post(p.conn.get_executor(), asio::use_awaitable);
        if (stop.stop_requested()) co_return asio::error::operation_aborted;
    }
}

void closePlayers(playerTable& players) {
    for (auto& [number, p] : players) closeSocket(*p);
}

// The room's counts as the page sees them, read from the player table.
class Board final : public host::RelayView {
public:
    Board(const playerTable& players, std::shared_ptr<const RoomCounts> room,
          std::chrono::steady_clock::time_point liveSince, const PumpOptions& options)
        : players_(players), room_(std::move(room)), liveSince_(liveSince), lobbyLine_(options.lobbyLine) {}

    host::RelayTraffic traffic(std::chrono::steady_clock::time_point now) const override {
        const auto millis = [](std::chrono::steady_clock::duration d) {
            return std::max(std::chrono::milliseconds{0}, std::chrono::floor<std::chrono::milliseconds>(d));
        };
        host::RelayTraffic t;
        t.liveSince = liveSince_;
        if (lobbyLine_) t.lobby = lobbyLine_(now);
        t.gameSilent = room_->gameSilent(now);
        t.dropped = room_->dropped;
        for (const auto& [number, p] : players_) {
            // A player whose task has ended has left; the sweep frees its seat later.
            if (!p->conn.is_open()) continue;
            host::PlayerTraffic row{number, p->order, p->toGame, p->fromGame, p->bytesToGame, p->bytesFromGame, {}, {}};
            // The friend's own silence, as the sweep sees it: a game keeps
            // sending to a player who has left.
            row.idle = millis(now - p->last);
            if (p->heardFromGame) row.gameIdle = millis(now - p->lastFromGame);
            t.players.push_back(row);
        }
        std::ranges::sort(t.players, {}, &host::PlayerTraffic::order);
        return t;
    }

private:
    const playerTable& players_;
    std::shared_ptr<const RoomCounts> room_;
    std::chrono::steady_clock::time_point liveSince_;
    std::function<host::LobbyLine(std::chrono::steady_clock::time_point)> lobbyLine_;
};

// Each number's place in the room, kept while it is away.
class Orders {
public:
    std::uint64_t of(std::uint32_t number, const playerTable& seated) {
        if (const auto it = places_.find(number); it != places_.end()) return it->second;
        if (places_.size() >= maxRememberedOrders) {
            std::erase_if(places_, [&](const auto& entry) { return !seated.contains(entry.first); });
        }
        places_.emplace(number, ++last_);
        return last_;
    }

private:
    std::unordered_map<std::uint32_t, std::uint64_t> places_;
    std::uint64_t last_ = 0;
};

// Shows the board in app.relay while the pump runs, and only if its session
// is still current: under the lock a session that is no longer current has
// already been stopped, since stop() cancels it there. Withdrawn on every way
// out, and only if it is still the one shown.
class Published {
public:
    Published(host::App* app, const Board& board, const std::stop_token& session) : app_(app), board_(board) {
        if (!app_) return;
        host::AppLock lock(*app_);
        if (!session.stop_requested()) app_->relay = &board_;
    }
    ~Published() {
        if (!app_) return;
        host::AppLock lock(*app_);
        if (app_->relay == &board_) app_->relay = nullptr;
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

private:
    host::App* app_;
    const Board& board_;
};

// The pump's exit steps, on every way out: every player socket closed, then
// the pump's context cancelled, which ends the player tasks' writes.
struct ExitSteps {
    playerTable& players;
    async::Context& pumpContext;
    ~ExitSteps() {
        closePlayers(players);
        pumpContext.cancel();
    }
};

// A socket for a new player, connected to the game; closed on failure.
std::optional<udp::socket> openPlayerSocket(const asio::any_io_executor& ex, const udp::endpoint& game) {
    udp::socket s(ex);
    error_code ec;
    s.open(udp::v4(), ec);
    if (ec) return std::nullopt;
    if (!platform::prepareUdpSocket(static_cast<std::uintptr_t>(s.native_handle()))) return std::nullopt;
    s.connect(game, ec);
    if (ec) return std::nullopt;
    // Never blocks: the player's task takes the answers that are waiting
    // without waiting for more, and a full send buffer is waited out on the loop.
    s.non_blocking(true, ec);
    if (ec) return std::nullopt;
    return s;
}

}  // namespace

asio::awaitable<error_code> pump(std::stop_token session, std::shared_ptr<ws::MessageStream> lobby,
                                 std::uint16_t port, PumpOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    async::Context pumpContext(session);
    playerTable players;
    players.reserve(maxPlayers);
    auto room = std::make_shared<RoomCounts>(options.now);
    Orders orders;
    const Board board(players, room, options.now(), options);
    const Published published(options.app, board, session);
    ExitSteps exitSteps{players, pumpContext};
    const udp::endpoint game(asio::ip::address_v4::loopback(), port);
    error_code ec;
    for (int taken = 0;; ++taken) {
        if (taken == messagesPerTurn) {
            taken = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
        const ws::Message m = co_await lobby->read(pumpContext.token(), ec);
        if (ec) break;
        if (m.type != ws::MessageType::binary) continue;
        const link::Frame f = link::Parse(m.data);
        if (f.player == 0) {
            ++room->dropped;
            continue;
        }

        auto it = players.find(f.player);
        if (it != players.end() && !it->second->conn.is_open()) {
            // Its task has ended and closed the socket: the number starts afresh.
            players.erase(it);
            it = players.end();
        }
        if (it == players.end()) {
            const auto now = options.now();
            // Idle players, and those whose task has ended and closed its
            // socket, give up their seats.
            std::erase_if(players, [&](auto& entry) {
                if (entry.second->conn.is_open() && now - entry.second->last <= playerIdle) return false;
                closeSocket(*entry.second);
                return true;
            });
            if (players.size() >= maxPlayers) {
                ++room->dropped;
                continue;
            }
            std::optional<udp::socket> s = openPlayerSocket(ex, game);
            if (!s) {
                ++room->dropped;
                continue;
            }
            auto p = std::make_shared<player>(std::move(*s), orders.of(f.player, players));
            it = players.emplace(f.player, p).first;
            asio::co_spawn(ex, forwardPlayer(p, f.player, lobby, room, pumpContext.token(), pumpContext.source()),
                           asio::detached);
        }
        player& p = *it->second;
        p.last = options.now();
        const error_code sendEc =
            co_await sendToGame(p, asio::buffer(f.datagram.data(), f.datagram.size()), pumpContext.token());
        if (!sendEc) {
            ++p.toGame;
            p.bytesToGame += f.datagram.size();
            room->deliveredToGame(p.last);
            continue;
        }
        ++room->dropped;
        // A full send buffer, or a refusal that stayed, loses only this datagram.
        if (sendEc != asio::error::would_block && !refused(sendEc)) {
            closeSocket(p);
            players.erase(it);
        }
    }
    co_return ec;
}

}  // namespace kestrune::room
