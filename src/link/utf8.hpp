#pragma once
// UTF-8 decoding with the replacement rule used everywhere in the link
// records: a byte that does not begin a well-formed sequence decodes as
// U+FFFD and is one code point of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::link {

inline constexpr char32_t replacementChar = 0xFFFD;

struct Decoded {
    char32_t cp;        // replacementChar for a malformed byte
    std::size_t size;   // bytes consumed, at least 1
    bool valid;         // false when the byte was malformed
};

// REQUIRES: !s.empty().
Decoded decodeUtf8(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string& out, char32_t cp);

// Each malformed byte replaced by U+FFFD; well-formed text comes back unchanged.
std::string sanitizeUtf8(std::string_view s);

}  // namespace kestrune::link
