/*
 * Normalises a room announcement, then judges it. Both fields are stored before the first test,
 * and the name is measured before its characters are examined.
 */
#include <array>

#include "link/records.hpp"
#include "link/unicode.hpp"
#include "link/utf8.hpp"
#include "link/version_pattern.hpp"

namespace kestrune::link {
namespace {

// Besides letters and numbers, a room name may hold these.
constexpr std::array<char32_t, 10> nameExtras = {
    U' ', U'-', U'_', U'\u00B7', U'\uFF08', U'\uFF09', U'(', U')', U'\u3010', U'\u3011',
};

bool allowedInName(char32_t cp) {
    if (isLetter(cp) || isNumber(cp)) return true;
    for (char32_t extra : nameExtras) {
        if (cp == extra) return true;
    }
    return false;
}

}  // namespace

bool Create::Clean() {
    Name = std::string(trimWhiteSpace(Name));
    std::string_view version = trimWhiteSpace(Version);
    // Each leading v goes, in either case: "vV1.2" becomes "1.2". White space behind it is not
    // trimmed again.
    while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
        version.remove_prefix(1);
    }
    Version = std::string(version);

    if (Name.empty()) return false;

    std::size_t runes = 0;
    // Counts code points, not bytes; a malformed byte counts as one.
    for (std::string_view rest = Name; !rest.empty(); ++runes) {
        rest.remove_prefix(decodeUtf8(rest).size);
    }
    if (runes > maxNameRunes) return false;

    if (!matchesVersionPattern(Version)) return false;

    for (std::string_view rest = Name; !rest.empty();) {
        const Decoded d = decodeUtf8(rest);
        // A malformed byte decodes to U+FFFD, which is neither a letter, a number nor an extra, so
        // it rejects the name.
        if (!allowedInName(d.cp)) return false;
        rest.remove_prefix(d.size);
    }
    return true;
}

}  // namespace kestrune::link
