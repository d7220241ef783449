#include <windows.h>
#include <bcrypt.h>

#include "platform/platform.hpp"

namespace kestrune::platform {

bool secureRandom(std::span<std::byte> out) {
    // BCryptGenRandom takes a ULONG length; our requests are small.
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                          static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace kestrune::platform
