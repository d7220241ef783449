#pragma once
// SHA-1 (FIPS 180-4), only for the Sec-WebSocket-Accept value of the opening
// handshake, where RFC 6455 prescribes it; it protects nothing here.
#include <array>
#include <cstddef>
#include <span>

namespace kestrune::ws {

inline constexpr std::size_t sha1Size = 20;

std::array<std::byte, sha1Size> sha1(std::span<const std::byte> data);

}  // namespace kestrune::ws
