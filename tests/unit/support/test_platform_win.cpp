#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "support/test_platform.hpp"

// The import slot through which this program calls WSASend (the program is
// linked statically, so Asio's sends go through it too).
extern "C" decltype(&::WSASend) __imp_WSASend;

namespace kestrune::test {

namespace {

std::atomic<std::uint16_t> heldPort{0};
decltype(&::WSASend) systemSend = nullptr;

bool held(SOCKET s) {
    const std::uint16_t port = heldPort.load();
    if (port == 0) return false;
    sockaddr_in local{};
    int len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return false;
    int type = 0;
    len = sizeof type;
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0 && type == SOCK_DGRAM &&
           ntohs(local.sin_port) == port;
}

// The test program's own WSASend: a send that would wait (no overlapped
// structure) from the socket named above finds its send buffer full.
int WSAAPI heldSend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED overlapped,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (overlapped == nullptr && held(s)) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return systemSend(s, buffers, count, sent, flags, overlapped, routine);
}

}  // namespace

std::string wineVersion() {
    using Version = const char*(CDECL*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Through void*: a FARPROC has no signature of its own to convert from.
    const auto get = ntdll ? reinterpret_cast<Version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                           : nullptr;
    return get ? get() : "";
}

bool holdSendBufferFull(std::uint16_t localPort) {
    if (systemSend == nullptr) {
        DWORD was = 0;
        if (!::VirtualProtect(&__imp_WSASend, sizeof __imp_WSASend, PAGE_READWRITE, &was)) return false;
        systemSend = __imp_WSASend;
        __imp_WSASend = &heldSend;
        ::VirtualProtect(&__imp_WSASend, sizeof __imp_WSASend, was, &was);
    }
    heldPort = localPort;
    return true;
}

}  // namespace kestrune::test
