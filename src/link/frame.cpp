/*
 * Splits a relay message into player number and datagram and writes the number back, using shifts
 * so that the host's byte order does not matter.
 */
#include "link/frame.hpp"

namespace kestrune::link {

Frame Parse(std::span<const std::byte> message) {
    if (message.size() < minFrame || message.size() > maxFrame) return {};
    std::uint32_t player = 0;
    for (std::size_t i = 0; i < playerNumberSize; ++i) {
        // The bytes 00 00 01 02 give 258.
        player = (player << 8) | std::to_integer<std::uint32_t>(message[i]);
    }
    return {player, message.subspan(playerNumberSize)};
}

void putPlayerNumber(std::span<std::byte, playerNumberSize> out, std::uint32_t player) {
    for (std::size_t i = 0; i < playerNumberSize; ++i) {
        // The shifts run 24, 16, 8, 0, so 258 is written as 00 00 01 02.
        out[i] = static_cast<std::byte>(player >> (8 * (playerNumberSize - 1 - i)));
    }
}

}  // namespace kestrune::link
