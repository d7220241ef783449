#include "link/unicode.hpp"

#include <algorithm>

namespace kestrune::link {
namespace {

bool inRanges(const CodeRange* ranges, std::size_t count, char32_t cp) {
    const CodeRange* end = ranges + count;
    const CodeRange* it = std::upper_bound(ranges, end, cp,
                                           [](char32_t v, const CodeRange& r) { return v < r.lo; });
    return it != ranges && cp <= (it - 1)->hi;
}

}  // namespace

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
