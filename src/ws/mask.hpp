#pragma once
// The WebSocket masking of a payload (RFC 6455 section 5.3).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrune::ws {

// out[i] = in[i] ^ key[(phase + i) % 4], eight bytes at a time; out may be in.
inline void applyMask(std::byte* out, const std::byte* in, std::size_t n, const std::array<std::byte, 4>& key,
                      std::size_t phase) {
    std::array<std::byte, 8> k8;
    for (std::size_t i = 0; i < k8.size(); ++i) k8[i] = key[(phase + i) % 4];
    std::uint64_t k;
    std::memcpy(&k, k8.data(), sizeof k);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, sizeof w);
        w ^= k;
        std::memcpy(out + i, &w, sizeof w);
    }
    for (; i < n; ++i) out[i] = in[i] ^ k8[i % 8];
}

}  // namespace kestrune::ws
