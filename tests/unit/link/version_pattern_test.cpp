#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "link/version_pattern.hpp"

using kestrune::link::matchesVersionPattern;
using kestrune::link::versionPattern;

namespace {

const RE2& oracle() {
    static const RE2 re{std::string(versionPattern)};
    return re;
}

bool re2Matches(const std::string& s) { return RE2::FullMatch(s, oracle()); }

}  // namespace

TEST(VersionPattern, AgreesWithRe2OnTable) {
    ASSERT_TRUE(oracle().ok());
    const std::string cases[] = {
        "2.98", "02.098", "1.2.3.4", "2.98b", "2.98b-rc1", "123.1234.1234.1234a123456",
        "123.1234.1234.1234a1234567", "", "2", "2.", ".2", "2..9", "2.98.1.0.5", "1234.5", "1.23456",
        "2.98-rc", "2.98betarc12", "2.98b-", "2.98B------", "2.98\n", "2.98 ", " 2.98", "v2.98",
        "2.9a.1", "2.98z9", "2.98a-b-c-d", "0.0", "999.9999", "1.2a\n", std::string("2.98\0", 5),
    };
    for (const std::string& s : cases) {
        EXPECT_EQ(matchesVersionPattern(s), re2Matches(s)) << '"' << s << '"';
    }
    EXPECT_EQ(std::string("123.1234.1234.1234a123456").size(), 25u);
    EXPECT_TRUE(matchesVersionPattern("123.1234.1234.1234a123456"));
}

TEST(VersionPattern, AgreesWithRe2OnGeneratedStrings) {
    // Strings over an alphabet that exercises every branch of the pattern,
    // biased towards shapes that almost match.
    const std::string alphabet = "0123456789..........aZb-x-_ \n";
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 28);
    int matched = 0;
    for (int i = 0; i < 300000; ++i) {
        std::string s;
        // Start most strings with digits so that the interesting part is reached.
        const int lead = i % 4;
        for (int k = 0; k < lead; ++k) s += static_cast<char>('0' + rng() % 10);
        for (int n = length(rng); n > 0; --n) s += alphabet[pick(rng)];
        const bool want = re2Matches(s);
        matched += want;
        ASSERT_EQ(matchesVersionPattern(s), want) << '"' << s << '"';
    }
    // The generator must reach both outcomes, or the comparison proves little.
    EXPECT_GT(matched, 1000);
}
