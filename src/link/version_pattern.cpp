#include "link/version_pattern.hpp"

#include <cstddef>

namespace kestrune::link {
namespace {

constexpr std::size_t maxLeadDigits = 3;
constexpr std::size_t maxGroupDigits = 4;
constexpr std::size_t minGroups = 1;
constexpr std::size_t maxGroups = 3;
constexpr std::size_t maxSuffixTail = 6;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Consumes one to max digits; returns how many, 0 when there are none or too many
// for the pattern to continue (a digit run is never split, since what may follow
// a run is a full stop, a letter or the end).
std::size_t digitRun(std::string_view v, std::size_t& pos, std::size_t max) {
    std::size_t n = 0;
    while (pos < v.size() && isDigit(v[pos])) {
        ++pos;
        ++n;
    }
    return n <= max ? n : 0;
}

}  // namespace

bool matchesVersionPattern(std::string_view v) {
    std::size_t pos = 0;
    if (digitRun(v, pos, maxLeadDigits) == 0) return false;
    std::size_t groups = 0;
    while (pos < v.size() && v[pos] == '.') {
        ++pos;
        if (digitRun(v, pos, maxGroupDigits) == 0) return false;
        if (++groups > maxGroups) return false;
    }
    if (groups < minGroups) return false;
    if (pos == v.size()) return true;
    if (!isAsciiLetter(v[pos])) return false;
    ++pos;
    const std::size_t tail = v.size() - pos;
    if (tail > maxSuffixTail) return false;
    for (; pos < v.size(); ++pos) {
        const char c = v[pos];
        if (!isAsciiLetter(c) && !isDigit(c) && c != '-') return false;
    }
    return true;
}

}  // namespace kestrune::link
