#include <windows.h>

#include "support/test_platform.hpp"

namespace kestrune::test {

std::string wineVersion() {
    using Version = const char*(CDECL*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Through void*: a FARPROC has no signature of its own to convert from.
    const auto get = ntdll ? reinterpret_cast<Version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                           : nullptr;
    return get ? get() : "";
}

bool holdSendBufferFull(std::uint16_t) { return false; }

}  // namespace kestrune::test
