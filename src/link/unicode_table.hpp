#pragma once
// The generated Unicode 15.0 tables behind unicode.hpp; only unicode.cpp
// reads them.
#include <cstddef>

namespace kestrune::link {

struct CodeRange {
    char32_t lo;
    char32_t hi;
};

namespace unicode_table {
extern const CodeRange letterRanges[];
extern const std::size_t letterRangesCount;
extern const CodeRange numberRanges[];
extern const std::size_t numberRangesCount;
extern const CodeRange whiteSpaceRanges[];
extern const std::size_t whiteSpaceRangesCount;
}  // namespace unicode_table

}  // namespace kestrune::link
