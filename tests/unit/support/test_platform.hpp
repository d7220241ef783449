#pragma once
// Test support that differs by platform: test_platform_posix.cpp and
// test_platform_win.cpp implement it.
#include <string>

namespace kestrune::test {

// Set when the test program runs under Wine rather than on Windows, with the
// Wine version; empty otherwise (and always on Linux).
std::string wineVersion();

}  // namespace kestrune::test
