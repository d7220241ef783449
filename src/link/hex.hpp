#pragma once
// Hexadecimal digits for the texts the program writes: JSON's \uXXXX escapes,
// the control path, the self-check's bytes.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::link {

// Appends the low 4 * digits bits of value as that many digits, the most
// significant first; lower case unless upper.
inline void appendHex(std::string& out, unsigned value, int digits, bool upper = false) {
    constexpr std::string_view lower = "0123456789abcdef", capital = "0123456789ABCDEF";
    const std::string_view set = upper ? capital : lower;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += set[(value >> shift) & 0xF];
}

// Each byte as two lower-case digits.
inline std::string hexBytes(std::span<const std::byte> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const std::byte b : bytes) appendHex(out, std::to_integer<unsigned>(b), 2);
    return out;
}

inline std::string hexBytes(std::string_view bytes) { return hexBytes(std::as_bytes(std::span(bytes))); }

}  // namespace kestrune::link
