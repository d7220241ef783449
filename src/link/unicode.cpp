/*
 * Classifies code points by binary search in range tables and trims text with the result. The
 * search needs each table sorted by lo, without overlaps, and treats hi as part of the range.
 */
#include "link/unicode.hpp"

#include <algorithm>

#include "link/unicode_table.hpp"
#include "link/utf8.hpp"

namespace kestrune::link {
namespace {

bool inRanges(const CodeRange* ranges, std::size_t count, char32_t cp) {
    const CodeRange* end = ranges + count;
    // Finds the first range that starts after cp, so only the one before it can contain cp. With
    // ranges 41-5A and 61-7A, 5B lands on the second, and the first then rejects it.
    const CodeRange* it = std::upper_bound(ranges, end, cp,
                                           [](char32_t v, const CodeRange& r) { return v < r.lo; });
    return it != ranges && cp <= (it - 1)->hi;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view s) {
    while (!s.empty()) {
        const Decoded d = decodeUtf8(s);
        if (!d.valid || !isWhiteSpace(d.cp)) break;
        s.remove_prefix(d.size);
    }
    // Walk forward so that malformed bytes are judged exactly as in the
    // forward direction; remember where the last non-space code point ended.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decodeUtf8(s.substr(pos));
        pos += d.size;
        // For "a b " end becomes 1, stays 1 at the inner space, becomes 3 at the b and stays
        // there, which drops only the last space.
        if (!d.valid || !isWhiteSpace(d.cp)) end = pos;
    }
    return s.substr(0, end);
}

bool isLetter(char32_t cp) {
    return inRanges(unicode_table::letterRanges, unicode_table::letterRangesCount, cp);
}

bool isNumber(char32_t cp) {
    return inRanges(unicode_table::numberRanges, unicode_table::numberRangesCount, cp);
}

bool isWhiteSpace(char32_t cp) {
    return inRanges(unicode_table::whiteSpaceRanges, unicode_table::whiteSpaceRangesCount, cp);
}

}  // namespace kestrune::link
