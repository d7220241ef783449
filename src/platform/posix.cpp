#include <sys/random.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace kestrune::platform {

bool secureRandom(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void prepareUdpSocket(std::uintptr_t) {}

}  // namespace kestrune::platform
