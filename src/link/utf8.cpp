/*
 * Decodes, encodes and repairs UTF-8 one code point at a time. decodeUtf8 decides what is well
 * formed and reports a size of one byte on failure, so a loop that advances by that size always
 * moves forward and tries again at the next byte. sanitizeUtf8 is such a loop.
 */
#include "link/utf8.hpp"

namespace kestrune::link {

Decoded decodeUtf8(std::string_view s) {
    const Decoded bad{replacementChar, 1, false};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // s must not be empty, since its first byte is read without a check.
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could start only overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return bad;
    }
    // need excludes the first byte, so the sequence takes need + 1 bytes; E4 BD at the end of the
    // text is malformed.
    if (s.size() <= need) return bad;
    for (std::size_t i = 1; i <= need; ++i) {
        const unsigned char b = byte(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return bad;
        // Each further byte adds six bits: C3 A9 starts with 3 and gives 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// cp must be a valid code point and no surrogate; neither is checked here.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string sanitizeUtf8(std::string_view s) {
    std::string out;
    // Only a starting size: U+FFFD takes three bytes, so replacing single bytes can make the
    // result longer than s.
    out.reserve(s.size());
    while (!s.empty()) {
        const Decoded d = decodeUtf8(s);
        if (d.valid) {
            out.append(s.substr(0, d.size));
        } else {
            appendUtf8(out, replacementChar);
        }
        s.remove_prefix(d.size);
    }
    return out;
}

}  // namespace kestrune::link
