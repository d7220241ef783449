#include "control/startup.hpp"

#include "link/hex.hpp"

namespace kestrune::control {

std::string makeControlPath(std::span<const std::byte, controlTokenBytes> token) {
    return "/" + link::hexBytes(token) + "/";
}

}  // namespace kestrune::control
