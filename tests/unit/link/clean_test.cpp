#include <gtest/gtest.h>

#include <string>

#include "link/records.hpp"

using kestrune::link::Create;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

bool cleanName(const std::string& name) {
    Create c{name, "2.98", false};
    return c.Clean();
}

bool cleanVersion(const std::string& version) {
    Create c{"room", version, false};
    return c.Clean();
}

}  // namespace

TEST(Clean, Names) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"一起开黑", true},
        {" \t一起\u3000开黑\u3000 ", false},  // inner ideographic space
        {" \u3000 \t\n", false},                // only white space: empty after trim
        {"", false},
        {repeat("中", 24), true},
        {repeat("中", 25), false},
        {" \u3000" + repeat("中", 24) + "\u2003 ", true},  // trimmed before counting
        {"Room_1 (eu)", true},
        {"【房间】（一）·a-b", true},
        {"caf\u00e9", true},               // e with acute, precomposed
        {"x\u00b2", true},                 // superscript two
        {"\u216b\u00bd\u2460\uff11", true},  // Roman twelve, one half, circled one, fullwidth one
        {"hi!", false},
        {"a\\b", false},
        {"game\xf0\x9f\x8e\xae", false},   // emoji
        {"cafe\xcc\x81", false},           // combining acute accent
        {"ab\xff", false},                 // malformed byte
        {"ab\xef\xbf\xbd", false},         // a real U+FFFD
        {"a\u00a0b", false},               // no-break space inside
        // Malformed bytes count one each: 23 letters and one bad byte is 24,
        // so this fails on the character rule, not the length rule.
        {repeat("a", 23) + "\xe4", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanName(c.name), c.ok) << c.name;
    }
}

TEST(Clean, Versions) {
    struct Case {
        std::string version;
        bool ok;
    };
    const Case cases[] = {
        {"2.98", true},
        {"v2.98", true},
        {"vV2.98", true},
        {" \tV2.98\u3000", true},
        {"02.098", true},
        {"1.2.3.4", true},
        {"2.98b", true},
        {"2.98b-rc1", true},
        {"123.1234.1234.1234a123456", true},
        {"", false},
        {"v", false},
        {"2", false},
        {"2.", false},
        {"2.98.1.0.5", false},
        {"1234.5", false},
        {"1.23456", false},
        {"2.98-rc", false},
        {"2.98betarc12", false},
        {"v 2.98", false},
        {"\uff12.\uff19\uff18", false},  // fullwidth digits
        {"2.98\n", true},                // trailing white space is trimmed first
        {"2.98 b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanVersion(c.version), c.ok) << c.version;
    }
}

TEST(Clean, NormalisesWhateverTheResult) {
    struct Case {
        Create in;
        std::string name, version;
        bool ok;
    };
    const Case cases[] = {
        {{" \u3000一起开黑\t", " vV2.98 ", true}, "一起开黑", "2.98", true},
        {{" a!b ", " v2.98", false}, "a!b", "2.98", false},
        {{"  ", "v 2.98", true}, "", " 2.98", false},
        {{"ok", "VVv", false}, "ok", "", false},
        {{"x\xff ", "\xff", true}, "x\xff", "\xff", false},
    };
    for (const Case& c : cases) {
        Create r = c.in;
        EXPECT_EQ(r.Clean(), c.ok);
        EXPECT_EQ(r.Name, c.name);
        EXPECT_EQ(r.Version, c.version);
        EXPECT_EQ(r.Hidden, c.in.Hidden);
    }
}
