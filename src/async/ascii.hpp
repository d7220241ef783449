#pragma once
// Letter case in protocol text (scheme and host names, header names and
// tokens) is ASCII only, whatever the locale.
#include <algorithm>
#include <string>
#include <string_view>

namespace kestrune::async {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return asciiLower(c); });
    return out;
}

constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace kestrune::async
