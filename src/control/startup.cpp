#include "control/startup.hpp"

namespace kestrune::host {

std::string makeControlPath(std::span<const std::byte, controlTokenBytes> token) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string path = "/";
    for (std::byte b : token) {
        const auto v = std::to_integer<unsigned>(b);
        path += digits[v >> 4];
        path += digits[v & 0xF];
    }
    path += '/';
    return path;
}

}  // namespace kestrune::host
