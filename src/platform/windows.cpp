#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows_text.hpp"

#ifndef SIO_UDP_CONNRESET  // not in every SDK's headers
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// Per-socket keepalive options as the Windows SDK's ws2ipdef.h numbers them
// (TCP_KEEPIDLE is TCP_KEEPALIVE there); MinGW-w64's headers lack them.
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
// The bound, in seconds, on how long TCP retransmits unacknowledged data
// before it ends the connection (Vista and later), as ws2ipdef.h numbers it.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace kestrune::platform {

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

std::string consoleTextToUtf8(std::string bytes, unsigned codePage) {
    if (bytes.empty()) return bytes;
    const int size = static_cast<int>(bytes.size());
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0) > 0) return bytes;
    const int n = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return bytes;
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), size, w.data(), n);
    return narrow(w);
}

bool readsCleanly(std::string_view bytes, unsigned codePage) {
    if (bytes.empty()) return true;
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                               0) > 0;
}

namespace {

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

// A fully qualified folder: "X:\..." or a UNC path. "X:" alone and "X:dir"
// are relative to a drive's working folder, and a bare name to ours.
bool isAbsoluteFolder(std::string_view dir) {
    const auto slash = [](char c) { return c == '\\' || c == '/'; };
    if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' && slash(dir[2])) {
        return true;
    }
    return dir.size() > 2 && slash(dir[0]) && slash(dir[1]);
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h = std::exchange(other.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr) CloseHandle(h);
        h = nullptr;
    }
};

// Starts path with args, with no console window of its own. The child
// inherits exactly its standard handles in, out and err (when out is set),
// or none at all. extraFlags go to CreateProcessW as they are.
bool start(const std::string& path, const std::vector<std::string>& args, HANDLE in, HANDLE out, HANDLE err,
           PROCESS_INFORMATION& pi, DWORD extraFlags = 0) {
    const std::wstring app = widen(path);
    std::wstring cmd = quoteArgument(app);
    for (const auto& a : args) cmd += L" " + quoteArgument(widen(a));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    const bool redirect = out != nullptr;
    HANDLE inherit[3];
    DWORD inheritCount = 0;
    std::vector<char> attributeBuffer;
    if (redirect) {
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in;
        si.StartupInfo.hStdOutput = out;
        si.StartupInfo.hStdError = err;
        for (HANDLE h : {in, out, err}) {
            bool seen = false;
            for (DWORD i = 0; i < inheritCount; ++i) seen = seen || inherit[i] == h;
            if (!seen) inherit[inheritCount++] = h;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributeBuffer.resize(size);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
        if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) return false;
        if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                       inheritCount * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(si.lpAttributeList);
            return false;
        }
    }
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (redirect ? EXTENDED_STARTUPINFO_PRESENT : 0) | extraFlags;
    const bool ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, redirect ? TRUE : FALSE, flags, nullptr,
                                   nullptr, &si.StartupInfo, &pi) != 0;
    if (redirect) DeleteProcThreadAttributeList(si.lpAttributeList);
    return ok;
}

}  // namespace

bool secureRandom(std::span<std::byte> out) {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                          static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void keepFromChildren(std::uintptr_t nativeHandle) {
    SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0);
}

bool prepareUdpSocket(std::uintptr_t nativeHandle) {
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(nativeHandle), HANDLE_FLAG_INHERIT, 0)) return false;
    BOOL report = FALSE;
    DWORD returned = 0;
    return WSAIoctl(static_cast<SOCKET>(nativeHandle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
                    &returned, nullptr, nullptr) == 0;
}

KeepAliveOutcome keepAlive(std::uintptr_t nativeHandle, int idleSeconds, int intervalSeconds, int count) {
    const auto sock = static_cast<SOCKET>(nativeHandle);
    const auto set = [sock](int level, int name, DWORD value) {
        return setsockopt(sock, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
    };
    // Windows retransmits unacknowledged data with a time-out that doubles
    // from the measured round trip, so how long it keeps trying depends on
    // the path; keepalive probes wait while data is outstanding. TCP_MAXRT
    // bounds it by the same span as Linux's TCP_USER_TIMEOUT.
    const bool bounded = set(IPPROTO_TCP, TCP_MAXRT, static_cast<DWORD>(idleSeconds + intervalSeconds * count));
    KeepAliveOutcome out;
    // Windows 10 1709 and later take idle and interval (seconds) as socket
    // options, and the count from 1703 on (Microsoft's IPPROTO_TCP socket
    // options page). Earlier systems refuse TCP_KEEPIDLE with WSAENOPROTOOPT.
    if (set(SOL_SOCKET, SO_KEEPALIVE, TRUE) && set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<DWORD>(idleSeconds)) &&
        set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<DWORD>(intervalSeconds))) {
        out.via = KeepAliveWay::options;
        out.complete = set(IPPROTO_TCP, TCP_KEEPCNT, static_cast<DWORD>(count)) && bounded;
        return out;
    }
    // Earlier systems: the per-connection values in milliseconds, with the
    // system's fixed count of 10 probes (Vista and later); onoff 1 turns
    // keepalive on as SO_KEEPALIVE does.
    tcp_keepalive values{1, static_cast<u_long>(idleSeconds) * 1000UL, static_cast<u_long>(intervalSeconds) * 1000UL};
    DWORD returned = 0;
    if (WSAIoctl(sock, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0) {
        out.via = KeepAliveWay::ioctl;
        out.complete = bounded;
        return out;
    }
    set(SOL_SOCKET, SO_KEEPALIVE, FALSE);
    return out;
}

// Windows' rule ("Sharing Transport Addresses", enhanced socket security
// since Windows Server 2003): a plain bind of 127.0.0.1:P over a plain bind
// of the wildcard address by the same user is granted, and the later socket
// takes the datagrams sent to 127.0.0.1:P.
bool bindRefusesSharedPort() { return false; }

// Windows Defender Firewall's notification ("Windows Defender Firewall has
// blocked some features of this app") comes on a program's first bind that
// can receive from outside; the answer becomes an inbound rule for the
// executable. Binds of 127.0.0.1 and ::1 never bring it up.
bool wildcardBindMayAsk() { return true; }

namespace {

// One family's table, UDP_TABLE_BASIC: MIB_UDPTABLE for AF_INET,
// MIB_UDP6TABLE for AF_INET6. The table may grow between the call that
// sizes it and the call that fills it; a few tries cover that.
std::optional<std::vector<std::byte>> readUdpTable(ULONG family, UDP_TABLE_CLASS kind = UDP_TABLE_BASIC) {
    constexpr int tries = 4;
    // Most machines' tables fit at once: one call instead of two.
    constexpr std::size_t rowsAtFirst = 128;
    constexpr std::size_t slackRows = 16;
    std::vector<std::byte> buffer(sizeof(MIB_UDP6TABLE) + rowsAtFirst * sizeof(MIB_UDP6ROW));
    for (int i = 0; i < tries; ++i) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD result = GetExtendedUdpTable(buffer.data(), &size, FALSE, family, kind, 0);
        if (result == NO_ERROR) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        // Room for a few more rows than asked for, in case the table grows.
        buffer.assign(size + slackRows * sizeof(MIB_UDP6ROW), std::byte{});
    }
    return std::nullopt;
}

// The rows of a table that readUdpTable filled, as the table's own structure
// lays them out (with any padding); nullopt when its count does not fit the
// buffer. The buffer comes from operator new, aligned for any row type.
template <class Table, class Row = std::remove_extent_t<decltype(Table::table)>>
std::optional<std::span<const Row>> tableRows(const std::vector<std::byte>& buffer) {
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    const std::size_t header = offsetof(Table, table);
    if (buffer.size() < header || table->dwNumEntries > (buffer.size() - header) / sizeof(Row)) return std::nullopt;
    return std::span<const Row>(table->table, table->dwNumEntries);
}

// Addresses are in network order, and so is the port, in the low 16 bits
// of dwLocalPort.
template <class Row>
UdpEndpoint endpointOf(const Row& row) {
    UdpEndpoint e;
    e.v6 = sizeof row.dwLocalAddr == 16;
    std::memcpy(e.address.data(), &row.dwLocalAddr, sizeof row.dwLocalAddr);
    e.port = ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF));
    return e;
}

template <class Table>
std::optional<std::vector<UdpEndpoint>> endpointsOf(const std::vector<std::byte>& buffer) {
    const auto rows = tableRows<Table>(buffer);
    if (!rows) return std::nullopt;
    std::vector<UdpEndpoint> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(endpointOf(row));
    return out;
}

}  // namespace

std::optional<std::vector<UdpEndpoint>> udpEndpoints(bool v6) {
    const auto buffer = readUdpTable(v6 ? AF_INET6 : AF_INET);
    if (!buffer) return std::nullopt;
    return v6 ? endpointsOf<MIB_UDP6TABLE>(*buffer) : endpointsOf<MIB_UDPTABLE>(*buffer);
}

void prepareConsole() {
    // The console's code pages stay as the user has them: writeOutput does
    // not depend on them, and a child's console has its own (runProgram).
}

void writeOutput(std::string_view utf8) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        const std::wstring text = widen(utf8);
        for (std::size_t done = 0; done < text.size();) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
            if (!WriteConsoleW(out, text.data() + done, chunk, &written, nullptr) || written == 0) return;
            done += written;
        }
        return;
    }
    // A pipe or a file gets the bytes as they are, with no buffer in between.
    for (std::size_t done = 0; done < utf8.size();) {
        DWORD written = 0;
        if (!WriteFile(out, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &written, nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

std::vector<int> interruptSignals() { return {SIGINT, SIGBREAK}; }

std::optional<std::string> findOnPath(std::string_view name) {
    if (name.find_first_of("\\/:") != std::string_view::npos) return std::nullopt;
    const auto path = environment("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(*path);
    while (true) {
        const std::size_t semi = rest.find(';');
        std::string dir(rest.substr(0, semi));
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (isAbsoluteFolder(dir)) {
            std::string candidate = dir + (dir.back() == '\\' || dir.back() == '/' ? "" : "\\") + std::string(name);
            const DWORD attrs = GetFileAttributesW(widen(candidate).c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
    }
}

void openBrowser(const std::string& url) {
    const auto path = findOnPath("rundll32.exe");
    if (!path) return;
    PROCESS_INFORMATION pi{};
    if (start(*path, {"url.dll,FileProtocolHandler", url}, nullptr, nullptr, nullptr, pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

namespace {

using ChildClock = std::chrono::steady_clock;

// How long a child that was told to end may take to be gone before its
// handles are closed anyway. TerminateProcess only starts the ending
// (Microsoft: "TerminateProcess is asynchronous"); a process ends as soon as
// its pending I/O lets go, which a driver may delay.
constexpr DWORD endWaitMs = 1000;
// The exit code that an ended child gets.
constexpr UINT endedExitCode = 1;

DWORD millisecondsLeft(ChildClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildClock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// A pipe for a child's standard output whose read end (ours, not inheritable)
// takes overlapped reads, which can be given up at a deadline: an anonymous
// pipe (CreatePipe) reads only synchronously. The write end is inheritable and
// synchronous, as a child's standard output must be. The name is random, and
// the pipe takes one client only (and no remote one), so no other program
// can take our place at either end.
bool outputPipe(Handle& readEnd, Handle& writeEnd) {
    static std::atomic<unsigned> serial{0};
    std::array<std::byte, 16> nonce{};
    if (!secureRandom(nonce)) return false;
    std::wstring name = L"\\\\.\\pipe\\kestrune-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(serial.fetch_add(1)) + L"-";
    for (std::byte b : nonce) {
        constexpr wchar_t digits[] = L"0123456789abcdef";
        name += digits[std::to_integer<unsigned>(b) >> 4];
        name += digits[std::to_integer<unsigned>(b) & 0xF];
    }
    constexpr DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    constexpr DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    readEnd = Handle(CreateNamedPipeW(name.c_str(), openMode, pipeMode, 1, 0, 0, 0, nullptr));
    if (readEnd.h == nullptr) return false;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    writeEnd = Handle(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    // Opening the client end connected the pipe: Microsoft's ConnectNamedPipe
    // page calls a client that opens before the server waits "a good
    // connection", so there is nothing to wait for.
    return writeEnd.h != nullptr;
}

// Reads the pipe to its end (every write end closed) or until deadline;
// false when the deadline came first. A read still pending then is
// cancelled and waited for, so that it no longer uses buf or ov.
bool readUntil(HANDLE pipe, ChildClock::time_point deadline, std::string& out) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (event.h == nullptr) return false;
    char buf[4096];
    while (true) {
        OVERLAPPED ov{};
        ov.hEvent = event.h;
        DWORD n = 0;
        if (!ReadFile(pipe, buf, sizeof buf, nullptr, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return true;  // ERROR_BROKEN_PIPE: the output ended
            if (WaitForSingleObject(event.h, millisecondsLeft(deadline)) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &ov);
                if (GetOverlappedResult(pipe, &ov, &n, TRUE)) out.append(buf, n);
                return false;
            }
        }
        if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) return true;
        out.append(buf, n);
        if (ChildClock::now() >= deadline) return false;
    }
}

// A job that ends every process in it when its last handle closes. A child
// put in it before it runs takes everything it starts along into it.
Handle killOnCloseJob() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.h == nullptr) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
    return job;
}

ProgramResult runAt(const std::string& path, const std::vector<std::string>& args) {
    ProgramResult result;
    Handle readEnd, writeEnd;
    if (!outputPipe(readEnd, writeEnd)) return result;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
    if (nul.h == nullptr) return result;
    // Closing it, on every way out of here, also ends whatever the child
    // started and left running after it exited.
    Handle job = killOnCloseJob();
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts escapes it.
    const bool started = start(path, args, nul.h, writeEnd.h, nul.h, pi, CREATE_SUSPENDED);
    writeEnd.reset();
    nul.reset();
    if (!started) return result;
    Handle process(pi.hProcess), thread(pi.hThread);
    // Windows 8 and later nest jobs. Before that, a program that is itself in
    // a job (a launcher may put it in one) cannot put its child in another:
    // then only the child itself is ended, and the deadline still bounds the
    // read should something it started hold the pipe.
    if (job.h != nullptr && !AssignProcessToJobObject(job.h, process.h)) job.reset();
    const auto end = [&] {
        if (job.h == nullptr || !TerminateJobObject(job.h, endedExitCode)) TerminateProcess(process.h, endedExitCode);
        WaitForSingleObject(process.h, endWaitMs);
    };
    if (ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
        end();
        return result;
    }
    thread.reset();
    const auto deadline = ChildClock::now() + childTimeLimit;
    std::string output;
    result.timedOut = !readUntil(readEnd.h, deadline, output) ||
                      WaitForSingleObject(process.h, millisecondsLeft(deadline)) != WAIT_OBJECT_0;
    readEnd.reset();
    DWORD code = 0;
    if (result.timedOut) {
        end();
    } else if (GetExitCodeProcess(process.h, &code)) {
        result.ran = true;
        result.exitCode = static_cast<int>(code);
    }
    // The child has no window but a console of its own (CREATE_NO_WINDOW),
    // and a new console starts in the system's OEM code page whatever ours
    // uses: "chcp 65001" in the user's console changes only that one.
    const std::string converted = consoleTextToUtf8(output, GetOEMCP());
    if (converted != output) {
        result.codePage = GetOEMCP();
        if (!readsCleanly(output, result.codePage)) result.rawOutput = std::move(output);
    }
    result.output = converted;
    return result;
}

// The system folder (GetSystemDirectoryW), without a trailing separator.
std::optional<std::string> systemFolder() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
        if (n == 0) return std::nullopt;
        // Too small: n is the size needed, with the terminating null.
        if (n >= buf.size()) {
            buf.resize(n);
            continue;
        }
        buf.resize(n);
        break;
    }
    while (!buf.empty() && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
    return narrow(buf);
}

}  // namespace

ProgramResult runProgram(std::string_view name, const std::vector<std::string>& args) {
    const auto path = findOnPath(name);
    if (!path) return {};
    return runAt(*path, args);
}

ProgramResult runSystemProgram(std::string_view name, const std::vector<std::string>& args) {
    if (name.find_first_of("\\/:") != std::string_view::npos) return {};
    const auto folder = systemFolder();
    if (!folder) return {};
    const std::string path = *folder + "\\" + std::string(name);
    const DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return runAt(path, args);
}

std::optional<std::string> environment(const char* name) {
    const std::wstring wname = widen(name);
    SetLastError(ERROR_SUCCESS);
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

std::string withoutHomeFolder(std::string_view path) {
    const std::optional<std::string> home = homeFolder();
    if (!home) return std::string(path);
    std::wstring h = widen(*home);
    while (h.size() > 3 && (h.back() == L'\\' || h.back() == L'/')) h.pop_back();
    const std::wstring p = widen(path);
    if (p.size() < h.size()) return std::string(path);
    // NTFS names compare as the system's own uppercase table does:
    // CompareStringOrdinal with bIgnoreCase (Microsoft's "Handling Sorting in
    // Your Applications" recommends it for file names).
    if (CompareStringOrdinal(p.data(), static_cast<int>(h.size()), h.data(), static_cast<int>(h.size()), TRUE) !=
        CSTR_EQUAL) {
        return std::string(path);
    }
    const std::wstring_view rest = std::wstring_view(p).substr(h.size());
    if (!rest.empty() && rest.front() != L'\\' && rest.front() != L'/') return std::string(path);
    return "%USERPROFILE%" + narrow(rest);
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
    v.dwOSVersionInfoSize = sizeof v;
    if (rtlGetVersion != nullptr && rtlGetVersion(&v) == 0) {
        facts.emplace_back("os.release", std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion));
        facts.emplace_back("os.build", std::to_string(v.dwBuildNumber));
    }
    using WineVersionFn = const char*(CDECL*)();
    const auto wineVersion =
        ntdll != nullptr ? reinterpret_cast<WineVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                         : nullptr;
    if (wineVersion != nullptr) facts.emplace_back("os.wine", wineVersion());
    // 0: this process has no console (its output goes to a pipe or a file).
    facts.emplace_back("cp.console.in", std::to_string(GetConsoleCP()));
    facts.emplace_back("cp.console.out", std::to_string(GetConsoleOutputCP()));
    facts.emplace_back("cp.acp", std::to_string(GetACP()));
    facts.emplace_back("cp.oem", std::to_string(GetOEMCP()));
    return facts;
}

namespace {

std::string imageName(DWORD pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.h == nullptr) return {};
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process.h, 0, name.data(), &size)) return {};
    name.resize(size);
    return narrow(name);
}

template <class Table>
void addOwners(const std::vector<std::byte>& buffer, std::uint16_t port, std::vector<PortOwner>& owners) {
    const auto rows = tableRows<Table>(buffer);
    if (!rows) return;
    for (const auto& row : *rows) {
        if (ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF)) != port) continue;
        PortOwner owner{row.dwOwningPid, imageName(row.dwOwningPid), {}, false};
        char text[INET6_ADDRSTRLEN] = {};
        if constexpr (std::is_same_v<Table, MIB_UDP6TABLE_OWNER_PID>) {
            owner.v6 = true;
            in6_addr a;
            std::memcpy(&a, row.ucLocalAddr, sizeof a);
            if (inet_ntop(AF_INET6, &a, text, sizeof text) != nullptr) owner.address = text;
        } else {
            in_addr a;
            a.s_addr = row.dwLocalAddr;  // in network order, as in_addr holds it
            if (inet_ntop(AF_INET, &a, text, sizeof text) != nullptr) owner.address = text;
        }
        owners.push_back(std::move(owner));
    }
}

}  // namespace

std::optional<std::vector<PortOwner>> udpPortOwners(std::uint16_t port) {
    const auto v4 = readUdpTable(AF_INET, UDP_TABLE_OWNER_PID);
    const auto v6 = readUdpTable(AF_INET6, UDP_TABLE_OWNER_PID);
    if (!v4 && !v6) return std::nullopt;
    std::vector<PortOwner> owners;
    if (v4) addOwners<MIB_UDPTABLE_OWNER_PID>(*v4, port, owners);
    if (v6) addOwners<MIB_UDP6TABLE_OWNER_PID>(*v6, port, owners);
    return owners;
}

KeepAliveSettings keepAliveSettings(std::uintptr_t nativeHandle) {
    const auto sock = static_cast<SOCKET>(nativeHandle);
    const auto get = [sock](int level, int name) -> std::optional<int> {
        DWORD value = 0;
        int size = sizeof value;
        if (getsockopt(sock, level, name, reinterpret_cast<char*>(&value), &size) != 0) return std::nullopt;
        return static_cast<int>(value);
    };
    KeepAliveSettings s;
    if (const auto on = get(SOL_SOCKET, SO_KEEPALIVE)) s.enabled = *on != 0;
    // Windows 10 1709 and later answer these; earlier systems, and the
    // values that SIO_KEEPALIVE_VALS set, cannot be read back at all.
    s.idleSeconds = get(IPPROTO_TCP, TCP_KEEPIDLE);
    s.intervalSeconds = get(IPPROTO_TCP, TCP_KEEPINTVL);
    s.count = get(IPPROTO_TCP, TCP_KEEPCNT);
    s.maxRetransmitSeconds = get(IPPROTO_TCP, TCP_MAXRT);
    return s;
}

namespace {

// Frees what WinHTTP allocated for a returned string.
std::string takeWinHttpString(LPWSTR& s) {
    if (s == nullptr) return {};
    std::string out = narrow(s);
    GlobalFree(s);
    s = nullptr;
    return out;
}

struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    explicit InternetHandle(HINTERNET v) : h(v) {}
    ~InternetHandle() {
        if (h != nullptr) WinHttpCloseHandle(h);
    }
};

}  // namespace

std::optional<UserProxySettings> userProxySettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    UserProxySettings s;
    s.autoDetect = config.fAutoDetect != FALSE;
    s.scriptUrl = takeWinHttpString(config.lpszAutoConfigUrl);
    s.proxy = takeWinHttpString(config.lpszProxy);
    s.bypass = takeWinHttpString(config.lpszProxyBypass);
    return s;
}

ScriptProxyAnswer resolveScriptProxy(const std::string& url, bool autoDetect, const std::string& scriptUrl,
                                     int timeoutMs) {
    ScriptProxyAnswer answer;
    if (!autoDetect && scriptUrl.empty()) return answer;
    InternetHandle session(WinHttpOpen(L"Kestrune", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.h == nullptr) {
        answer.error = GetLastError();
        return answer;
    }
    // Bounds each step of the script's download; discovery itself (DHCP,
    // DNS) has no bound here, which is why callers wait on their own terms.
    WinHttpSetTimeouts(session.h, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
    const std::wstring wideUrl = widen(url);
    const std::wstring wideScript = widen(scriptUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // With both flags WinHTTP tries discovery first and the script's URL
    // after it, as Internet Options order them.
    if (autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!scriptUrl.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = wideScript.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    // The user's own credentials go to the script's server only when it asks
    // for them (Microsoft's recommended order).
    options.fAutoLogonIfChallenged = FALSE;
    BOOL ok = WinHttpGetProxyForUrl(session.h, wideUrl.c_str(), &options, &info);
    if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        options.fAutoLogonIfChallenged = TRUE;
        ok = WinHttpGetProxyForUrl(session.h, wideUrl.c_str(), &options, &info);
    }
    if (!ok) {
        answer.error = GetLastError();
        return answer;
    }
    answer.ok = true;
    std::string proxy = takeWinHttpString(info.lpszProxy);
    takeWinHttpString(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) answer.proxy = std::move(proxy);
    return answer;
}

}  // namespace kestrune::platform
