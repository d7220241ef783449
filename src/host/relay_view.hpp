#pragma once
// What a live relay tells the control page: per player, the datagrams and
// bytes relayed each way and how long the player himself has sent nothing
// (what the game sends him does not count), and the datagrams of the room
// that were not delivered.
#include <chrono>
#include <cstdint>
#include <vector>

namespace kestrune::host {

struct PlayerTraffic {
    std::uint32_t number = 0;  // the lobby's player number
    std::uint64_t toGame = 0;
    std::uint64_t fromGame = 0;
    std::uint64_t bytesToGame = 0;    // the datagrams' own bytes, without the player number
    std::uint64_t bytesFromGame = 0;
    std::chrono::milliseconds idle{0};  // since the player's last datagram towards the game
};

struct RelayTraffic {
    std::chrono::steady_clock::time_point liveSince;
    std::vector<PlayerTraffic> players;  // those holding a socket, in the order they first sent
    std::uint64_t dropped = 0;
};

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
