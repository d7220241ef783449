#pragma once
// Unicode 15.0 character classes used by room-name validation. The tables are
// generated (tools/gen_unicode.py) and fixed at build time, so they are safe
// to read from any task.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::link {

// General category L (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t cp);
// General category N (Nd, Nl, No).
bool isNumber(char32_t cp);
// The White_Space property.
bool isWhiteSpace(char32_t cp);

// s without leading and trailing White_Space code points; malformed bytes
// are not white space.
std::string_view trimWhiteSpace(std::string_view s);

}  // namespace kestrune::link
