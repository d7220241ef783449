#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "async/cancel.hpp"
#include "async/error.hpp"
#include "host/game_port.hpp"
#include "link/frame.hpp"
#include "room/pump.hpp"
#include "support/fake_lobby.hpp"
#include "support/test_platform.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using kestrune::test::FakeLobby;
namespace ws = kestrune::ws;

namespace {

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

// Whether this program's sockets are descriptors in /proc/self/fd: on Linux.
// Under Wine a Windows program's sockets live in the wineserver, and Windows
// has no such folder.
bool countsDescriptors() {
    std::error_code ec;
    return kestrune::test::wineVersion().empty() && std::filesystem::is_directory("/proc/self/fd", ec);
}

std::string text(const std::vector<std::byte>& b, std::size_t from = 0) {
    return {reinterpret_cast<const char*>(b.data()) + from, b.size() - from};
}

// A game on a free loopback port: remembers who sent what and answers every
// datagram with "ack:" and the datagram.
struct Game {
    explicit Game(asio::io_context& io) : sock(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port = sock.local_endpoint().port();
        start();
    }
    void start() {
        asio::co_spawn(sock.get_executor(), serve(), asio::detached);
    }
    asio::awaitable<void> serve() {
        std::array<char, 4096> buf;
        for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n =
                co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            got.push_back({from.port(), std::string(buf.data(), n)});
            if (answer) {
                std::string reply = "ack:" + std::string(buf.data(), n);
                sock.send_to(asio::buffer(reply), from, 0, ec);
            }
        }
    }
    void sendTo(std::uint16_t playerPort, std::size_t size) {
        std::string d(size, 'g');
        sock.send_to(asio::buffer(d), udp::endpoint(asio::ip::address_v4::loopback(), playerPort));
    }
    udp::socket sock;
    std::uint16_t port;
    bool answer = true;
    std::vector<std::pair<std::uint16_t, std::string>> got;
};

class PumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        lobby = std::make_shared<FakeLobby>(io.get_executor());
        game = std::make_unique<Game>(io);
        io.run_for(1ms);  // the reactor's own descriptors exist from here on
        baselineFds = countsDescriptors() ? openDescriptors() : 0;
        kestrune::room::PumpOptions options;
        options.now = [this] { return now; };
        options.app = &app;
        asio::co_spawn(
            io,
            [this, options]() -> asio::awaitable<void> {
                result = co_await kestrune::room::pump(session.token(), lobby, game->port, options);
                done = true;
            },
            asio::detached);
    }
    // Runs the loop until pred holds or the limit passes.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            io.run_for(5ms);
        }
        return true;
    }
    void settle() { io.run_for(50ms); }
    // Frames that reached the lobby, as (number, payload).
    std::vector<std::pair<std::uint32_t, std::string>> toLobby() {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (const auto& s : lobby->sent) out.push_back({kestrune::link::Parse(s.data).player, text(s.data, 4)});
        return out;
    }

    // What the page would be shown now.
    kestrune::host::RelayTraffic traffic() {
        kestrune::host::AppLock lock(app);
        return app.relay ? app.relay->traffic(now) : kestrune::host::RelayTraffic{};
    }
    std::vector<std::uint32_t> listed() {
        std::vector<std::uint32_t> numbers;
        for (const auto& p : traffic().players) numbers.push_back(p.number);
        return numbers;
    }

    // Outlives the loop: a pump still running when the loop goes withdraws its counts from it.
    kestrune::host::App app;
    asio::io_context io;
    kestrune::async::Context session;
    std::shared_ptr<FakeLobby> lobby;
    std::unique_ptr<Game> game;
    // Starts at the system's time, since the game's answers are timed on it.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    boost::system::error_code result;
    bool done = false;
    std::size_t baselineFds = 0;
};

}  // namespace

TEST_F(PumpTest, EachNumberIsAPeerAndRepliesReturnUnderIt) {
    lobby->pushFrame(7, "ab");
    lobby->pushFrame(0x80000001u, "cd");
    ASSERT_TRUE(until([&] { return game->got.size() == 2 && lobby->sent.size() == 2; }));
    EXPECT_EQ(game->got[0].second, "ab");
    EXPECT_EQ(game->got[1].second, "cd");
    EXPECT_NE(game->got[0].first, game->got[1].first);
    std::map<std::uint32_t, std::string> replies;
    for (const auto& [n, d] : toLobby()) replies[n] = d;
    EXPECT_EQ(replies[7], "ack:ab");
    EXPECT_EQ(replies[0x80000001u], "ack:cd");
    for (const auto& s : lobby->sent) EXPECT_EQ(s.type, ws::MessageType::binary);

    // A known number keeps its socket.
    lobby->pushFrame(7, "ef");
    ASSERT_TRUE(until([&] { return game->got.size() == 3; }));
    EXPECT_EQ(game->got[2].first, game->got[0].first);
}

TEST_F(PumpTest, OnlyDatagramsOfTwoTo2048BytesTravelEitherWay) {
    lobby->push(ws::MessageType::text, std::vector<std::byte>(10, std::byte{1}));
    lobby->push(ws::MessageType::binary, std::vector<std::byte>(5, std::byte{1}));
    lobby->push(ws::MessageType::binary, std::vector<std::byte>(10, std::byte{0}));  // number 0
    lobby->pushFrame(9, std::string(2048, 'x'));                                     // 2052-byte frame
    ASSERT_TRUE(until([&] { return game->got.size() == 1; }));
    settle();
    ASSERT_EQ(game->got.size(), 1u);
    EXPECT_EQ(game->got[0].second.size(), 2048u);
    game->answer = false;
    lobby->sent.clear();  // the 2052-byte answer to the 2048 bytes was too long to go back
    const std::uint16_t playerPort = game->got[0].first;
    for (std::size_t size : {1u, 2u, 2048u, 2049u, 3000u}) game->sendTo(playerPort, size);
    ASSERT_TRUE(until([&] { return lobby->sent.size() >= 2; }));
    settle();
    ASSERT_EQ(lobby->sent.size(), 2u);
    EXPECT_EQ(lobby->sent[0].data.size(), 6u);
    EXPECT_EQ(lobby->sent[1].data.size(), 2052u);
    EXPECT_EQ(kestrune::link::Parse(lobby->sent[1].data).player, 9u);
}

TEST_F(PumpTest, TwentyFourPlayersThenTheSweepMakesRoom) {
    for (std::uint32_t n = 1; n <= 24; ++n) lobby->pushFrame(n, "hi");
    ASSERT_TRUE(until([&] { return game->got.size() == 24; }));
    now += 20s;
    for (std::uint32_t n = 2; n <= 24; ++n) lobby->pushFrame(n, "again");  // all but player 1
    ASSERT_TRUE(until([&] { return game->got.size() == 47; }));

    now += 20s;  // player 1 idle for exactly 40 s: stays, so the 25th is dropped
    lobby->pushFrame(25, "new");
    lobby->pushFrame(3, "known");  // a known number passes while the table is full
    ASSERT_TRUE(until([&] { return game->got.size() == 48; }));
    settle();
    EXPECT_EQ(game->got.back().second, "known");
    EXPECT_EQ(traffic().dropped, 1u);  // the newcomer turned away for want of a seat

    now += 1ms;  // now more than 40 s: the next new number removes player 1
    lobby->pushFrame(25, "new");
    ASSERT_TRUE(until([&] { return game->got.size() == 49; }));
    EXPECT_EQ(game->got.back().second, "new");
    const std::uint16_t firstPort = game->got[0].first;

    // Player 1 comes back: the table is full again and nobody is idle.
    lobby->pushFrame(1, "back");
    settle();
    EXPECT_EQ(game->got.size(), 49u);
    EXPECT_EQ(traffic().dropped, 2u);
    // Its old socket is closed: what the game sends there no longer arrives.
    const std::size_t before = lobby->sent.size();
    game->sendTo(firstPort, 10);
    settle();
    EXPECT_EQ(lobby->sent.size(), before);
}

TEST_F(PumpTest, AFailedLobbyWriteEndsTheRelayAndClosesEverySocket) {
    if (!countsDescriptors()) {
        GTEST_SKIP() << "counts /proc/self/fd: under Wine the sockets of a Windows program live in the wineserver,"
                        " and Windows has no such folder";
    }
    for (std::uint32_t n = 1; n <= 5; ++n) lobby->pushFrame(n, "hi");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 5; }));
    EXPECT_EQ(openDescriptors(), baselineFds + 5);
    lobby->failWrites = true;
    game->sendTo(game->got[2].first, 4);
    ASSERT_TRUE(until([&] { return done; }));
    settle();
    EXPECT_EQ(openDescriptors(), baselineFds);
}

TEST_F(PumpTest, StopEndsAnIdleRelayAtOnce) {
    if (!countsDescriptors()) {
        GTEST_SKIP() << "counts /proc/self/fd: under Wine the sockets of a Windows program live in the wineserver,"
                        " and Windows has no such folder";
    }
    lobby->pushFrame(1, "hi");
    lobby->pushFrame(2, "hi");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 2; }));
    session.cancel();
    ASSERT_TRUE(until([&] { return done; }, 500ms));
    EXPECT_TRUE(lobby->closed);
    settle();
    EXPECT_EQ(openDescriptors(), baselineFds);
}

TEST_F(PumpTest, AGameThatGoesAwayForAWhileLosesNoPlayer) {
    if (!kestrune::test::wineVersion().empty()) {
        // Seen under Wine 8 and Wine 10 alike.
        GTEST_SKIP() << "under Wine " << kestrune::test::wineVersion()
                     << " SIO_UDP_CONNRESET changes nothing: a refused datagram fails the player's pending receive,"
                        " and its answers come back through a fresh socket";
    }
    lobby->pushFrame(1, "one");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 1; }));
    const std::uint16_t playerPort = game->got[0].first;
    const std::uint16_t gamePort = game->port;
    game->sock.close();
    // Datagrams into a closed port: refused by the system, reported later on the socket.
    for (int i = 0; i < 5; ++i) {
        lobby->pushFrame(1, "lost");
        settle();
    }
    game->sock = udp::socket(io, udp::endpoint(asio::ip::address_v4::loopback(), gamePort));
    game->got.clear();
    game->start();
    lobby->pushFrame(1, "two");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 2; }));
    EXPECT_EQ(game->got.at(0).first, playerPort);  // the same socket, so the same peer
    EXPECT_EQ(toLobby().back(), (std::pair<std::uint32_t, std::string>{1, "ack:two"}));
    EXPECT_FALSE(done);
}

TEST_F(PumpTest, APlayerWhoseTaskEndedGetsAFreshSocketAndItsAnswersFlowAgain) {
    // A task ends without ending the relay when its write is turned away by a
    // close under way, or by anything that escapes it.
    struct Row {
        const char* why;
        boost::system::error_code failure;  // none: the write throws
    };
    for (const Row& row : {Row{"refused while closing", kestrune::async::Error::closing}, Row{"an exception", {}}}) {
        SCOPED_TRACE(row.why);
        const boost::system::error_code failure = row.failure;
        game->got.clear();
        lobby->sent.clear();
        lobby->failNextWrite = failure;
        lobby->pushFrame(3, "one");
        ASSERT_TRUE(until([&] { return game->got.size() == 1 && !lobby->failNextWrite; }));
        settle();
        EXPECT_TRUE(lobby->sent.empty());
        EXPECT_FALSE(done);

        lobby->pushFrame(3, "two");
        ASSERT_TRUE(until([&] { return lobby->sent.size() == 1; }));
        EXPECT_EQ(toLobby().back(), (std::pair<std::uint32_t, std::string>{3, "ack:two"}));
        ASSERT_EQ(game->got.size(), 2u);
        EXPECT_NE(game->got[1].first, game->got[0].first);  // a new socket, so a new peer
        EXPECT_EQ(game->got[1].second, "two");               // and nothing lost on the way
    }
}

TEST_F(PumpTest, APlayerWhoseTaskEndedGivesUpItsSeatInTheSweep) {
    for (std::uint32_t n = 1; n <= 23; ++n) lobby->pushFrame(n, "hi");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 23; }));
    // The 24th player's task ends on its first answer, closing its socket.
    lobby->failNextWrite = kestrune::async::Error::closing;
    lobby->pushFrame(24, "hi");
    ASSERT_TRUE(until([&] { return game->got.size() == 24 && !lobby->failNextWrite; }));
    settle();
    // It has left, though its entry is not swept yet: the page no longer lists it.
    const std::vector<std::uint32_t> numbers = listed();
    EXPECT_EQ(numbers.size(), 23u);
    EXPECT_EQ(std::ranges::count(numbers, 24u), 0);

    // Nobody is idle, but the ended player's entry no longer holds a seat.
    lobby->pushFrame(25, "new");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 24; }));
    EXPECT_EQ(game->got.back().second, "new");
    EXPECT_EQ(toLobby().back(), (std::pair<std::uint32_t, std::string>{25, "ack:new"}));
    // The table is full again: one more number finds no seat.
    lobby->pushFrame(26, "none");
    settle();
    EXPECT_EQ(game->got.size(), 25u);
    EXPECT_FALSE(done);
}

TEST_F(PumpTest, APlayerWhoseSendBufferStaysFullHoldsUpNobodyElse) {
    lobby->pushFrame(1, "one");
    lobby->pushFrame(2, "two");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 2; }));
    const std::uint16_t stuck = game->got[0].second == "one" ? game->got[0].first : game->got[1].first;
    if (!kestrune::test::holdSendBufferFull(stuck)) GTEST_SKIP() << "cannot make a send buffer stay full here";
    for (int i = 0; i < 50; ++i) {
        lobby->pushFrame(1, "stuck");
        lobby->pushFrame(2, "free " + std::to_string(i));
    }
    const bool through = until([&] { return game->got.size() == 52; });
    kestrune::test::holdSendBufferFull(0);
    ASSERT_TRUE(through) << game->got.size() - 2 << " of player 2's 50 datagrams reached the game";
    EXPECT_EQ(game->got.back().second, "free 49");
    // Player 1 keeps its socket: once its buffer has room, it is the same peer.
    lobby->pushFrame(1, "again");
    ASSERT_TRUE(until([&] { return game->got.size() == 53; }));
    EXPECT_EQ(game->got.back().first, stuck);
    EXPECT_FALSE(done);
    // What was given up on the full buffer is counted as dropped, not as
    // delivered: player 1 delivered "one" and "again" alone.
    const kestrune::host::RelayTraffic t = traffic();
    EXPECT_EQ(t.dropped, 50u);
    const auto p1 = std::ranges::find(t.players, 1u, &kestrune::host::PlayerTraffic::number);
    ASSERT_NE(p1, t.players.end());
    EXPECT_EQ(p1->toGame, 2u);
    EXPECT_EQ(p1->bytesToGame, 8u);
}

TEST_F(PumpTest, AFloodFromTheLobbyLeavesTheLoopToEveryoneElse) {
    lobby->pushFrame(1, "hi");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 1; }));
    // Every read finds its message waiting, so only the pump itself can let
    // the loop turn.
    constexpr int flood = 20000;
    for (int i = 0; i < flood; ++i) lobby->pushFrame(1, "flood");
    // A stand-in for everything else on the loop: it ticks every millisecond
    // and notes how far the flood has got and whether answers still leave.
    struct Tick {
        std::size_t pending, answered;
    };
    std::vector<Tick> ticks;
    asio::steady_timer timer(io);
    std::function<void()> tick = [&] {
        timer.expires_after(1ms);
        timer.async_wait([&](boost::system::error_code ec) {
            if (ec) return;
            ticks.push_back({lobby->pending(), lobby->sent.size()});
            if (lobby->pending() > 0) tick();
        });
    };
    tick();
    ASSERT_TRUE(until([&] { return lobby->pending() == 0; }, 20s));
    timer.cancel();
    settle();
    std::size_t midFlood = 0;
    for (const Tick& t : ticks) midFlood += t.pending > 0 && t.answered > 1;
    EXPECT_GE(midFlood, 3u) << ticks.size() << " ticks during the flood";
}

// What the page shows of a live room: each player in the order of arrival
// with its datagrams and bytes each way and how long it has been quiet, and
// what the room did not deliver; a player swept for idleness leaves the list,
// and the counts are withdrawn when the relay ends.
TEST_F(PumpTest, TheRoomShowsItsPlayersInOrderAndWhatItDropped) {
    using kestrune::host::AppLock;
    using kestrune::host::RelayTraffic;
    const auto start = now;
    const auto traffic = [&](std::chrono::steady_clock::time_point at) {
        AppLock lock(app);
        return app.relay ? app.relay->traffic(at) : RelayTraffic{};
    };
    ASSERT_TRUE(until([&] { return traffic(now).liveSince == start; }));

    lobby->pushFrame(7, "ab");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 1; }));
    lobby->pushFrame(9, "cde");
    lobby->pushFrame(7, "fghi");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 3; }));
    game->answer = false;
    lobby->pushFrame(9, "jk");
    ASSERT_TRUE(until([&] { return game->got.size() == 4; }));
    // Dropped: a message too short to be a frame, one for number 0 and a
    // 1-byte answer. A text message is no datagram and is not counted.
    lobby->push(ws::MessageType::binary, std::vector<std::byte>(5, std::byte{1}));
    lobby->push(ws::MessageType::binary, std::vector<std::byte>(10, std::byte{0}));
    lobby->push(ws::MessageType::text, std::vector<std::byte>(10, std::byte{1}));
    game->sendTo(game->got[0].first, 1);
    settle();

    RelayTraffic t = traffic(start + 3s);
    EXPECT_EQ(t.dropped, 3u);
    ASSERT_EQ(t.players.size(), 2u);
    struct Row {
        std::uint32_t number;
        std::uint64_t toGame, fromGame, bytesToGame, bytesFromGame;
    };
    const Row want[] = {{7, 2, 2, 6, 6 + 8}, {9, 2, 1, 5, 7}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& p = t.players[i];
        EXPECT_EQ(p.number, want[i].number) << i;
        EXPECT_EQ(p.toGame, want[i].toGame) << i;
        EXPECT_EQ(p.fromGame, want[i].fromGame) << i;
        EXPECT_EQ(p.bytesToGame, want[i].bytesToGame) << i;
        EXPECT_EQ(p.bytesFromGame, want[i].bytesFromGame) << i;
        // Each player's last datagram came at the start; the game's answers
        // since do not count.
        EXPECT_EQ(p.idle, 3000ms) << i;
    }

    // Player 7 goes quiet for more than 40 s; a new number's sweep removes it.
    now += 41s;
    lobby->pushFrame(9, "lm");
    lobby->pushFrame(11, "no");
    ASSERT_TRUE(until([&] { return game->got.size() == 6; }));
    t = traffic(now);
    ASSERT_EQ(t.players.size(), 2u);
    EXPECT_EQ(t.players[0].number, 9u);
    EXPECT_EQ(t.players[0].toGame, 3u);
    EXPECT_EQ(t.players[0].idle, 0ms);
    EXPECT_EQ(t.players[1].number, 11u);
    EXPECT_EQ(t.dropped, 3u);

    // Player 7 comes back with a fresh socket and keeps his place: listed
    // first, as every tab and every reload names him alike.
    lobby->pushFrame(7, "back");
    ASSERT_TRUE(until([&] { return game->got.size() == 7; }));
    t = traffic(now);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> places;
    for (const auto& p : t.players) places.push_back({p.number, p.order});
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> wantPlaces = {{7, 1}, {9, 2}, {11, 3}};
    EXPECT_EQ(places, wantPlaces);

    session.cancel();
    ASSERT_TRUE(until([&] { return done; }));
    AppLock lock(app);
    EXPECT_EQ(app.relay, nullptr);
}

// A game keeps sending its state to a player who has left. Those datagrams
// count, but the player's quiet time is his own, as the sweep measures it.
TEST_F(PumpTest, APlayersQuietTimeIsHisOwnWhateverTheGameSendsHim) {
    using kestrune::host::AppLock;
    // The test's clock follows the system's here, on which the game's answers would be timed.
    now = std::chrono::steady_clock::now();
    lobby->pushFrame(5, "hi");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 1; }));
    const auto heSent = now;
    const auto stop = std::chrono::steady_clock::now() + 1500ms;
    std::size_t sent = 1;
    while (std::chrono::steady_clock::now() < stop) {
        game->sendTo(game->got[0].first, 8);
        ++sent;
        io.run_for(100ms);
    }
    ASSERT_TRUE(until([&] { return lobby->sent.size() == sent; }));
    now = std::chrono::steady_clock::now();
    AppLock lock(app);
    ASSERT_NE(app.relay, nullptr);
    const kestrune::host::RelayTraffic t = app.relay->traffic(now);
    ASSERT_EQ(t.players.size(), 1u);
    EXPECT_EQ(t.players[0].toGame, 1u);
    EXPECT_EQ(t.players[0].fromGame, sent);
    EXPECT_EQ(t.players[0].idle, std::chrono::floor<std::chrono::milliseconds>(now - heSent));
    EXPECT_GE(t.players[0].idle, 1500ms);
}

// Per player, how long since the game last sent him anything; for the room,
// whether the game has answered nobody for 5 s while friends send. The
// friends' own datagrams never make the game look alive.
TEST_F(PumpTest, AGameThatStopsAnsweringIsFlaggedAfterFiveSecondsOfFriendsSending) {
    using kestrune::host::AppLock;
    using kestrune::host::RelayTraffic;
    const auto traffic = [&](std::chrono::steady_clock::time_point at) {
        AppLock lock(app);
        return app.relay ? app.relay->traffic(at) : RelayTraffic{};
    };
    const auto t0 = now;
    lobby->pushFrame(5, "hi");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 1; }));
    game->answer = false;
    lobby->pushFrame(6, "hi");  // a friend the game never answers
    ASSERT_TRUE(until([&] { return game->got.size() == 2; }));
    RelayTraffic t = traffic(t0 + 1s);
    ASSERT_EQ(t.players.size(), 2u);
    EXPECT_EQ(t.players[0].gameIdle, 1000ms);
    EXPECT_EQ(t.players[1].gameIdle, std::nullopt);
    EXPECT_FALSE(t.gameSilent);

    // Friends go on sending every second; the game answers nobody.
    std::size_t got = 2;
    for (int s = 1; s <= 8; ++s) {
        now = t0 + std::chrono::seconds(s);
        lobby->pushFrame(s % 2 == 0 ? 5 : 6, "more");
        ++got;
        ASSERT_TRUE(until([&] { return game->got.size() == got; }));
    }
    struct Row {
        std::chrono::milliseconds at;
        bool silent;
    };
    // Unanswered since the friend's datagram at t0 (player 6's, after the
    // game's last answer): flagged from 5 s on, while friends keep sending.
    for (const Row& r : {Row{4999ms, false}, Row{5000ms, true}, Row{8000ms, true}, Row{13000ms, true},
                         Row{13001ms, false}}) {
        EXPECT_EQ(traffic(t0 + r.at).gameSilent, r.silent) << r.at.count();
    }
    t = traffic(t0 + 8s);
    EXPECT_EQ(t.players[0].gameIdle, 8000ms);
    EXPECT_EQ(t.players[0].idle, 0ms);  // he himself has just sent

    // The game answers one friend again: the flag clears at once.
    game->answer = true;
    now = t0 + 9s;
    lobby->pushFrame(6, "answered");
    ASSERT_TRUE(until([&] { return lobby->sent.size() == 2; }));
    t = traffic(t0 + 9s);
    EXPECT_FALSE(t.gameSilent);
    EXPECT_EQ(t.players[1].gameIdle, 0ms);
    EXPECT_EQ(t.players[0].gameIdle, 9000ms);

    // After a long quiet, a friend's first datagram is not yet a silence.
    game->answer = false;
    now = t0 + 100s;
    lobby->pushFrame(5, "late");
    ASSERT_TRUE(until([&] { return game->got.size() == got + 2; }));
    EXPECT_FALSE(traffic(t0 + 104s).gameSilent);
    EXPECT_TRUE(traffic(t0 + 105s).gameSilent);
}
