// Text, the console, paths and the environment, secure random bytes and the
// facts about the system that the self-check reports.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <span>
#include <string>

#include "platform/platform.hpp"
#include "platform/windows_text.hpp"

namespace kestrune::platform {

// Windows calls take and return UTF-16 while callers here pass and get UTF-8, so widen and narrow
// sit at the border: text is widened just before a system call and its result narrowed right
// after. The environment lookup, the path functions and console output all rest on that pair, and
// withoutHomeFolder reaches the environment through homeFolder. The functions keep no state of
// their own between calls and need no set order. Failures come back as an empty optional, false or
// the unchanged input, except in writeOutput, which stops silently.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    // Called without a buffer, the function only counts UTF-16 units; the second call fills
    // exactly that many. The length is explicit, so no terminator is counted: the two bytes C3 A9
    // give n = 1. Empty input has returned already, because the call rejects a length of 0.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string consoleTextToUtf8(std::string bytes, unsigned codePage) {
    if (bytes.empty()) return bytes;
    const int size = static_cast<int>(bytes.size());
    // The strict flag makes any malformed sequence return 0, so only valid UTF-8, plain ASCII
    // included, leaves here. A lone byte 0x82 fails, and with code page 437 it is read below as é
    // and returned as C3 A9.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0) > 0) return bytes;
    const int n = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    // A code page the system cannot convert from leaves the bytes as they came.
    if (n <= 0) return bytes;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), size, w.data(), n);
    return narrow(w);
}

bool readsCleanly(std::string_view bytes, unsigned codePage) {
    if (bytes.empty()) return true;
    // Without the strict flag, undecodable bytes would be replaced and the call would still
    // succeed.
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                               0) > 0;
}

bool secureRandom(std::span<std::byte> out) {
    // A null algorithm handle is allowed only together with the system-preferred flag. On false,
    // out must not be used as random data.
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                          static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void prepareConsole() {
    // The console's code pages stay as the user has them: writeOutput does
    // not depend on them, and a child's console has its own (runProgram).
}

void writeOutput(std::string_view utf8) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, which tells a console from a pipe or a
    // file.
    if (GetConsoleMode(out, &mode)) {
        const std::wstring text = widen(utf8);
        for (std::size_t done = 0; done < text.size();) {
            DWORD written = 0;
            // Long text goes out in pieces: 20000 units take 8192, 8192 and 3616 if each write is
            // complete. The loop advances by what was written, so a short write resumes where it
            // stopped.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
            if (!WriteConsoleW(out, text.data() + done, chunk, &written, nullptr) || written == 0) return;
            done += written;
        }
        return;
    }
    // A pipe or a file gets the bytes as they are, with no buffer in between.
    for (std::size_t done = 0; done < utf8.size();) {
        DWORD written = 0;
        // Zero bytes written counts as failure, as the loop would otherwise never end.
        if (!WriteFile(out, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

std::vector<int> interruptSignals() { return {SIGINT, SIGBREAK}; }

std::optional<std::string> environment(const char* name) {
    const std::wstring wname = widen(name);
    // A result of 0 is judged by the last error, so an old value must not linger.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    }
    // n includes the terminator, the second call's result does not: for "abc" n is 4 and got is 3.
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return narrow(value);
}

std::optional<std::string> homeFolder() {
    auto home = environment("USERPROFILE");
    // An empty value counts as missing; as a prefix it would match any path.
    if (!home || home->empty()) return std::nullopt;
    return home;
}

std::string withoutHomeFolder(std::string_view path) {
    const std::optional<std::string> home = homeFolder();
    if (!home) return std::string(path);
    std::wstring h = widen(*home);
    while (h.size() > 3 && (h.back() == L'\\' || h.back() == L'/')) h.pop_back();
    const std::wstring p = widen(path);
    // The comparison below reads h.size() units of p, so p must be at least that long.
    if (p.size() < h.size()) return std::string(path);
    // NTFS names compare as the system's own uppercase table does:
    // CompareStringOrdinal with bIgnoreCase (Microsoft's "Handling Sorting in
    // Your Applications" recommends it for file names).
    if (CompareStringOrdinal(p.data(), static_cast<int>(h.size()), h.data(), static_cast<int>(h.size()), TRUE) !=
        CSTR_EQUAL) {
        return std::string(path);
    }
    const std::wstring_view rest = std::wstring_view(p).substr(h.size());
    // The match must end at a separator: with home C:\Users\me, C:\Users\me\logs becomes
    // %USERPROFILE%\logs, but C:\Users\me2 stays whole.
    if (!rest.empty() && rest.front() != L'\\' && rest.front() != L'/') return std::string(path);
    return "%USERPROFILE%" + narrow(rest);
}

std::optional<std::string> executableFolder() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // A truncated path returns the full buffer size, so only a smaller n is a complete path;
        // otherwise the buffer doubles, from 260 to 520 and so on.
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    const std::string path = narrow(buf);
    const std::size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return std::nullopt;
    return path.substr(0, slash);
}

char pathSeparator() { return '\\'; }

std::vector<std::pair<std::string, std::string>> systemFacts() {
    std::vector<std::pair<std::string, std::string>> facts;
    facts.emplace_back("os", "Windows");
    // GetVersionEx answers what the manifest claims; ntdll answers the truth.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto rtlGetVersion =
        ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
    OSVERSIONINFOW v{};
    // The structure's size must be set before the call, which uses it to tell which version of the
    // structure it was given.
    v.dwOSVersionInfoSize = sizeof v;
    if (rtlGetVersion != nullptr && rtlGetVersion(&v) == 0) {
        facts.emplace_back("os.release", std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion));
        facts.emplace_back("os.build", std::to_string(v.dwBuildNumber));
    }
    using WineVersionFn = const char*(CDECL*)();
    const auto wineVersion =
        ntdll != nullptr ? reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                         : nullptr;
    // Only Wine's ntdll exports this function, so on Windows itself the fact is absent.
    if (wineVersion != nullptr) facts.emplace_back("os.wine", wineVersion());
    // 0: this process has no console (its output goes to a pipe or a file).
    facts.emplace_back("cp.console.in", std::to_string(GetConsoleCP()));
    facts.emplace_back("cp.console.out", std::to_string(GetConsoleOutputCP()));
    facts.emplace_back("cp.acp", std::to_string(GetACP()));
    facts.emplace_back("cp.oem", std::to_string(GetOEMCP()));
    return facts;
}

}  // namespace kestrune::platform
