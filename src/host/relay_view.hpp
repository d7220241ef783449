#pragma once
// What a live relay tells the control page: per player, the datagrams and
// bytes relayed each way, how long the player himself has sent nothing (what
// the game sends him does not count) and how long the game has sent him
// nothing; for the room, the datagrams that were not delivered and whether
// the game has stopped answering; and the line to the lobby.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::host {

struct PlayerTraffic {
    std::uint32_t number = 0;  // the lobby's player number
    std::uint64_t order = 0;   // the place of the number's first datagram in the room, from 1
    std::uint64_t toGame = 0;
    std::uint64_t fromGame = 0;
    std::uint64_t bytesToGame = 0;    // the datagrams' own bytes, without the player number
    std::uint64_t bytesFromGame = 0;
    std::chrono::milliseconds idle{0};  // since the player's last datagram towards the game
    std::optional<std::chrono::milliseconds> gameIdle;  // since the game last sent him anything; none: never
};

// The lobby connection since the room went live: our own pings' round trips
// (the latest, and over the last 2 minutes the median and the highest), the
// bytes of the frames each way, and what waits in our writer queue.
struct LobbyLine {
    std::optional<std::chrono::milliseconds> rtt, rttMedian, rttMax;
    std::uint64_t pingsSent = 0;
    std::uint64_t pingsLost = 0;
    std::uint64_t lostLastMinute = 0;
    std::uint64_t lostInRow = 0;  // counting back from the newest ping decided
    std::uint64_t bytesUp = 0;
    std::uint64_t bytesDown = 0;
    std::uint64_t queuedBytes = 0;
    std::chrono::milliseconds queued{0};  // how long the oldest waiting frame has waited
};

struct RelayTraffic {
    std::chrono::steady_clock::time_point liveSince;
    LobbyLine lobby;
    // Friends sent to the game within gameSilence, and the game has sent
    // nobody anything since one of their datagrams at least gameSilence old.
    bool gameSilent = false;
    std::vector<PlayerTraffic> players;  // those holding a socket, by order
    std::uint64_t dropped = 0;
};

inline constexpr std::chrono::seconds gameSilence{5};

// A running relay's counts. The relay publishes one into App while it runs
// and withdraws it before it ends, both under the app lock; it is read only
// under that lock, on the loop's one thread, so it needs no lock of its own.
class RelayView {
public:
    virtual RelayTraffic traffic(std::chrono::steady_clock::time_point now) const = 0;

protected:
    ~RelayView() = default;
};

}  // namespace kestrune::host
