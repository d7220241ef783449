#pragma once
// Whether the game holds its UDP port, and the watchdog that takes a live
// room offline when the port stays free.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/clock.hpp"
#include "platform/platform.hpp"

namespace kestrune::host {

// The game's UDP port; fixed, not a setting.
inline constexpr std::uint16_t gamePort = 24650;
inline constexpr std::chrono::seconds watchPeriod{4};
inline constexpr int missThreshold = 3;
inline constexpr std::string_view offlineText = "游戏端口已关闭，房间已下线。";

// True when something, taken to be the game, holds UDP 127.0.0.1:port: where
// the system refuses a bind of a port held on the wildcard address, a plain
// bind of it fails; elsewhere the system's endpoint table says so
// (loopbackPortHeld), and no socket of ours touches the port. Never fails,
// never waits for another task, but a table read blocks the thread for as
// long as the system takes (GamePortCheck reads it off the loop); leaves no
// socket open. The probe's socket belongs to loop's context.
// REQUIRES: the app lock is held, so that no two probes overlap.
bool gameOpen(const boost::asio::any_io_executor& loop, std::uint16_t port = gamePort);

// What the system's endpoint table says of port, read now on the calling
// thread: gameOpen's answer where the table decides. Touches nothing of the
// program's state, so any thread may call it.
bool tableSaysHeld(std::uint16_t port);

// How long a task waits for a read of the table, counted from its ask (also
// when it waits for a read that begins after the running one). Past it the
// port reads as taken, as a failed probe does, and the task goes on. A read
// that itself runs past it from its start is left to its thread, and its
// late answer is dropped.
inline constexpr std::chrono::seconds portReadLimit{2};
// How old an answer may be and still serve a task that does not need the
// port as it is now: one period of the control page's poll, so that each
// poll finds the answer of the read that the one before it began.
inline constexpr std::chrono::milliseconds recentAnswer{1800};

// How fresh an answer a task needs from GamePortCheck::read.
enum class Fresh {
    // The newest answer while it came back less than recentAnswer ago (the
    // next read then begins, for whoever asks later); without one, the read
    // that is running, or a new one.
    recent,
    // Only a read that begins after the ask: the port as it is after it.
    afterAsking,
};

// What GamePortCheck::read hands back. held: nothing where a bind settles it
// (decide() probes); true also when the read could not run, gave up at the
// limit, or the root stopped (gaveUp). read: the number of the read that
// answered or that the task waited for; a later read has a larger number.
struct PortAnswer {
    std::optional<bool> held;
    std::uint64_t read = 0;
    bool gaveUp = false;
};

struct PortReadOptions {
    std::chrono::steady_clock::duration limit = portReadLimit;
    std::chrono::steady_clock::duration recent = recentAnswer;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The game's port for the tasks that act on it under the app lock (the
// control handler, the watchdog). Where a bind settles it
// (platform::bindRefusesSharedPort), read() returns at once with nothing and
// decide() probes with gameOpen under the lock: the bind never waits.
// Elsewhere the system's endpoint table is read, which blocks for tens of
// milliseconds under Wine with a few dozen sockets open, for an unknown
// time on a real Windows: read() runs it on a thread of its own
// (async::checkOffLoop) and waits with the loop free, for at most the limit,
// and the task takes the lock only once the answer is there. One read runs
// at a time; the tasks that wait for the same read share it. A read that
// outlived the limit keeps the table to itself until its thread returns:
// meanwhile every read answers "taken" at once and starts no thread, so a
// table that stalls costs one thread, never one per ask. Lives on the
// loop's thread; the reads' threads get only the table read.
class GamePortCheck {
public:
    GamePortCheck(const boost::asio::any_io_executor& loop, std::stop_token root, std::uint16_t port = gamePort);
    // For tests: tableRead stands for the system's table, and is read off the
    // loop whatever the system's rule.
    GamePortCheck(const boost::asio::any_io_executor& loop, std::stop_token root, std::uint16_t port,
                  std::function<bool()> tableRead, PortReadOptions options = {});

    // What only the table can tell, as fresh as asked.
    // REQUIRES: the app lock is not held. (The read's task is posted, never
    // run inline.)
    boost::asio::awaitable<PortAnswer> read(Fresh fresh);

    // Whether the game holds its port: the newest answer there is, which is
    // answer's own unless a later read has answered or been given up on
    // since; without a table, the bind probe now. Answers are ordered by
    // their reads, and a give-up ("taken") counts as its read's answer until
    // that read's own answer comes: so the flag never shows an older read
    // than a reply before it did, and changes without a newer read in one
    // case only, from a give-up's "taken" to what the same read then found.
    // REQUIRES: the app lock is held, so that no two bind probes overlap.
    bool decide(const PortAnswer& answer) const;

    std::uint16_t port() const { return port_; }

private:
    struct Shared;
    static boost::asio::awaitable<void> runReads(std::shared_ptr<Shared> s);
    void startReads();

    boost::asio::any_io_executor loop_;
    std::uint16_t port_;
    std::shared_ptr<Shared> shared_;
};

// True when an endpoint of table receives what is sent to 127.0.0.1:port: one
// on that port at 0.0.0.0 or 127.0.0.1, at [::] (the table does not say
// whether it is dual-stack, so it counts as one), or at the IPv4-mapped forms
// of the first two. Other addresses (a LAN address, ::1) never get those
// datagrams. A table that could not be read counts as held.
bool loopbackPortHeld(const std::optional<std::vector<platform::UdpEndpoint>>& table, std::uint16_t port);

struct WatchOptions {
    std::chrono::steady_clock::duration period = watchPeriod;
    std::uint16_t port = gamePort;
    Clock clock = steadyClock();
    // The check it shares with the control handler; without one it makes
    // its own for port.
    std::shared_ptr<GamePortCheck> check = nullptr;
};

// Runs until root stops. At each tick with a room live it asks for the port
// as it is after the tick (GamePortCheck::read, with the app lock free), then
// under one hold of the lock decides: no room live any more, nothing; the
// port taken, the count starts again; at the third free tick in a row,
// stop(offlineText). With no room live a tick reads nothing.
boost::asio::awaitable<void> watchGame(std::stop_token root, App& app, WatchOptions options = {});

}  // namespace kestrune::host
