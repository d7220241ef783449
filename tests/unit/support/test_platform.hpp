#pragma once
// Test support that differs by platform: test_platform_posix.cpp and
// test_platform_win.cpp implement it.
#include <cstdint>
#include <string>

namespace kestrune::test {

// Set when the test program runs under Wine rather than on Windows, with the
// Wine version; empty otherwise (and always on Linux).
std::string wineVersion();

// From now on, every send from a socket of this process bound to the local
// UDP port reports a full send buffer (0: none does). False where the test
// program cannot do that.
bool holdSendBufferFull(std::uint16_t localPort);

}  // namespace kestrune::test
