#pragma once
// Text conversions of the Windows platform layer, declared for its tests.
#include <string>
#include <string_view>

namespace kestrune::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// bytes unchanged when they are valid UTF-8; otherwise read in codePage and
// returned as UTF-8.
std::string consoleTextToUtf8(std::string bytes, unsigned codePage);

// True when every byte of bytes reads as a character of codePage.
bool readsCleanly(std::string_view bytes, unsigned codePage);

}  // namespace kestrune::platform
