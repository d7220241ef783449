#include "ws/sha1.hpp"

#include <cstdint>

namespace kestrune::ws {

namespace {

constexpr std::size_t blockSize = 64;

std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(std::array<std::uint32_t, 5>& h, const std::byte* block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = std::to_integer<std::uint32_t>(block[4 * i]) << 24 | std::to_integer<std::uint32_t>(block[4 * i + 1]) << 16 |
               std::to_integer<std::uint32_t>(block[4 * i + 2]) << 8 | std::to_integer<std::uint32_t>(block[4 * i + 3]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

std::array<std::byte, sha1Size> sha1(std::span<const std::byte> data) {
    std::array<std::uint32_t, 5> h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::size_t i = 0;
    for (; i + blockSize <= data.size(); i += blockSize) compress(h, data.data() + i);

    // The tail, a 1 bit, zeros, and the message length in bits: one or two blocks.
    std::array<std::byte, 2 * blockSize> tail{};
    const std::size_t rest = data.size() - i;
    for (std::size_t j = 0; j < rest; ++j) tail[j] = data[i + j];
    tail[rest] = std::byte{0x80};
    const std::size_t tailSize = rest + 1 + 8 <= blockSize ? blockSize : 2 * blockSize;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int j = 0; j < 8; ++j) tail[tailSize - 1 - j] = static_cast<std::byte>(bits >> (8 * j));
    for (std::size_t j = 0; j < tailSize; j += blockSize) compress(h, tail.data() + j);

    std::array<std::byte, sha1Size> out;
    for (int j = 0; j < 5; ++j) {
        for (int k = 0; k < 4; ++k) out[4 * j + k] = static_cast<std::byte>(h[j] >> (24 - 8 * k));
    }
    return out;
}

}  // namespace kestrune::ws
