#pragma once
// The few operations that differ between operating systems. posix.cpp and
// windows.cpp implement them; nothing else in the program includes system
// headers or asks which system it runs on.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::platform {

// Fills out from the operating system's cryptographically secure random
// source. False when the source cannot deliver; there is no weaker fallback.
[[nodiscard]] bool secureRandom(std::span<std::byte> out);

// Prepares a new UDP socket (its native handle) so that a datagram the peer
// refused does not break it: Windows switches the connection-reset report
// off; elsewhere the refusal surfaces once as "connection refused", which
// callers treat as a lost datagram.
void prepareUdpSocket(std::uintptr_t nativeHandle);

}  // namespace kestrune::platform
