#include "control/startup.hpp"

#include "link/hex.hpp"

namespace kestrune::host {

std::string makeControlPath(std::span<const std::byte, controlTokenBytes> token) {
    return "/" + link::hexBytes(token) + "/";
}

}  // namespace kestrune::host
