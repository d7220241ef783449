#include <winsock2.h>
#include <mstcpip.h>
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

void prepareUdpSocket(std::uintptr_t nativeHandle) {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(static_cast<SOCKET>(nativeHandle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
             nullptr, nullptr);
}

}  // namespace kestrune::platform
