/*
 * Checks that Parse takes the first four bytes as a big-endian player number and returns the rest
 * as a view into the caller's buffer. A message of unacceptable length and one numbered 0 both
 * come back as player 0, so callers need to test only that.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/frame.hpp"

using namespace kestrune::link;

namespace {
std::vector<std::byte> message(std::size_t size, std::uint8_t first) {
    std::vector<std::byte> m(size, std::byte{0x5a});
    if (size > 0) m[0] = std::byte{first};
    return m;
}
}  // namespace

TEST(Parse, LengthsAndNumbers) {
    struct Case {
        std::size_t size;
        std::uint8_t first;
        std::uint32_t player;
    };
    // With first byte 0x01 the number would be 0x015a5a5a, so the rows of 5, 2053 and 70000 bytes
    // are refused for length alone.
    const Case cases[] = {
        {0, 0, 0},
        {5, 0x01, 0},
        {6, 0x00, 0x005a5a5a},
        {6, 0x80, 0x805a5a5a},  // numbers are unsigned
        {2052, 0xff, 0xff5a5a5a},
        {2053, 0x01, 0},
        {70000, 0x01, 0},
    };
    for (const Case& c : cases) {
        const auto m = message(c.size, c.first);
        const Frame f = Parse(m);
        EXPECT_EQ(f.player, c.player) << c.size;
        if (c.player != 0) {
            // The datagram is a view into the message, not a copy.
            EXPECT_EQ(f.datagram.data(), m.data() + 4);
            EXPECT_EQ(f.datagram.size(), c.size - 4);
        } else {
            EXPECT_TRUE(f.datagram.empty());
        }
    }
}

TEST(Parse, NumberZeroReadsAsNoFrame) {
    std::vector<std::byte> m(10, std::byte{0});
    m[4] = std::byte{1};
    EXPECT_EQ(Parse(m).player, 0u);
}

TEST(Parse, PlayerNumberRoundTrips) {
    std::vector<std::byte> m(8, std::byte{0});
    for (std::uint32_t n : {1u, 7u, 0x80000000u, 0xfffffffeu, 0x01020304u}) {
        putPlayerNumber(std::span<std::byte, 4>(m.data(), 4), n);
        EXPECT_EQ(Parse(m).player, n);
    }
    putPlayerNumber(std::span<std::byte, 4>(m.data(), 4), 0x01020304u);
    // A round trip would also pass if both sides used little-endian order; these bytes rule that
    // out.
    EXPECT_EQ(m[0], std::byte{1});
    EXPECT_EQ(m[3], std::byte{4});
}
