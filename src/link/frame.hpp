#pragma once
// Relay frames: a 4-byte big-endian player number followed by one datagram,
// the whole payload of one binary WebSocket message, in both directions.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::link {

inline constexpr std::size_t playerNumberSize = 4;
inline constexpr std::size_t minDatagram = 2;
inline constexpr std::size_t maxDatagram = 2048;
inline constexpr std::size_t minFrame = playerNumberSize + minDatagram;  // 6
inline constexpr std::size_t maxFrame = playerNumberSize + maxDatagram;  // 2052

struct Frame {
    std::uint32_t player = 0;                  // 0: the message is no relay frame
    std::span<const std::byte> datagram;       // a view into the message, never a copy
};

// A message of minFrame..maxFrame bytes gives its number and datagram; any
// other length gives player 0 and an empty datagram. The number itself is not
// examined, so a frame whose number is 0 also reads as "no relay frame".
Frame Parse(std::span<const std::byte> message);

// Writes a player number into the first four bytes of a frame.
void putPlayerNumber(std::span<std::byte, playerNumberSize> out, std::uint32_t player);

}  // namespace kestrune::link
