#pragma once
// The few operations that differ between operating systems. posix.cpp and
// windows.cpp implement them; nothing else in the program includes system
// headers or asks which system it runs on.
#include <cstddef>
#include <span>

namespace kestrune::platform {

// Fills out from the operating system's cryptographically secure random
// source. False when the source cannot deliver; there is no weaker fallback.
[[nodiscard]] bool secureRandom(std::span<std::byte> out);

}  // namespace kestrune::platform
