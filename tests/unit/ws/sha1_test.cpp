#include <gtest/gtest.h>

#include <string>

#include "ws/sha1.hpp"

using namespace kestrune::ws;

namespace {

std::string hex(const std::array<std::byte, sha1Size>& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::byte b : d) {
        out += digits[std::to_integer<unsigned>(b) >> 4];
        out += digits[std::to_integer<unsigned>(b) & 15];
    }
    return out;
}

}  // namespace

// The examples of FIPS 180 and their long-message companions; the lengths
// around 55, 56 and 64 bytes cross the padding's one-or-two-block boundary.
TEST(Sha1, FipsVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(sha1(std::as_bytes(std::span(c.input)))), c.digest) << c.input.size();
    }
}
