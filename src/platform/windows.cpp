#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <csignal>
#include <cstdlib>

#include "platform/platform.hpp"

#ifndef SIO_UDP_CONNRESET  // not in every SDK's headers
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace kestrune::platform {

namespace {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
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

// Quotes one argument for CreateProcessW's command line (the rules of
// CommandLineToArgvW).
std::wstring quoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

}  // namespace

bool secureRandom(std::span<std::byte> out) {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                          static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void keepFromChildren(std::uintptr_t nativeHandle) {
    SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0);
}

void prepareUdpSocket(std::uintptr_t nativeHandle) {
    keepFromChildren(nativeHandle);
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(static_cast<SOCKET>(nativeHandle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
             nullptr, nullptr);
}

void prepareConsole() { SetConsoleOutputCP(CP_UTF8); }

std::vector<int> interruptSignals() { return {SIGINT, SIGBREAK}; }

std::optional<std::string> findOnPath(std::string_view name) {
    // SearchPathW with a PATH-only search: the working folder is never consulted.
    const auto path = environment("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(*path);
    while (true) {
        const std::size_t semi = rest.find(';');
        std::string dir(rest.substr(0, semi));
        if (dir.size() > 2 && (dir[1] == ':' || (dir[0] == '\\' && dir[1] == '\\'))) {
            std::string candidate = dir + (dir.back() == '\\' ? "" : "\\") + std::string(name);
            const DWORD attrs = GetFileAttributesW(widen(candidate).c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

namespace {

bool start(const std::string& path, const std::vector<std::string>& args, HANDLE out, PROCESS_INFORMATION& pi) {
    std::wstring cmd = quoteArgument(widen(path));
    for (const auto& a : args) cmd += L" " + quoteArgument(widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (out != nullptr) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    return CreateProcessW(widen(path).c_str(), cmd.data(), nullptr, nullptr, out != nullptr, CREATE_NO_WINDOW,
                          nullptr, nullptr, &si, &pi) != 0;
}

}  // namespace

void openBrowser(const std::string& url) {
    const auto path = findOnPath("rundll32.exe");
    if (!path) return;
    PROCESS_INFORMATION pi{};
    if (start(*path, {"url.dll,FileProtocolHandler", url}, nullptr, pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

ProgramResult runProgram(std::string_view name, const std::vector<std::string>& args) {
    ProgramResult result;
    const auto path = findOnPath(name);
    if (!path) return result;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return result;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION pi{};
    const bool started = start(*path, args, writeEnd, pi);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return result;
    }
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
    CloseHandle(readEnd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) {
        result.ran = true;
        result.exitCode = static_cast<int>(code);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}

std::optional<std::string> environment(const char* name) {
    const std::wstring wname = widen(name);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    }
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(got);
    return narrow(value);
}

std::optional<std::string> homeFolder() {
    auto home = environment("USERPROFILE");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

std::optional<std::string> executableFolder() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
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

}  // namespace kestrune::platform
