/*
 * Compares the letter, number and white space lookups with ICU for each value up to 0x10FFFF,
 * surrogates included.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include "link/unicode.hpp"

using namespace kestrune::link;

// ICU 72 implements Unicode 15.0, the version the table is generated from.
TEST(Unicode, TableMatchesIcuForEveryCodePoint) {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    // Another Unicode version may classify characters differently, so a mismatch here ends the
    // test before it reports misleading differences.
    ASSERT_EQ(v[0], 15);
    ASSERT_EQ(v[1], 0);
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
        const auto cat = U_GET_GC_MASK(cp);
        const char32_t c = static_cast<char32_t>(cp);
        ASSERT_EQ(isLetter(c), (cat & U_GC_L_MASK) != 0) << std::hex << cp;
        ASSERT_EQ(isNumber(c), (cat & U_GC_N_MASK) != 0) << std::hex << cp;
        ASSERT_EQ(isWhiteSpace(c), u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE) != 0) << std::hex << cp;
    }
}
