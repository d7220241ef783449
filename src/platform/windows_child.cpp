// Child programs: found on PATH or in the system folder, started with only
// their standard handles, their output read to its end within a time limit,
// and ended, with everything they started, when the limit passes.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows_handle.hpp"
#include "platform/windows_text.hpp"

namespace kestrune::platform {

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
// put in it before it runs takes everything it starts along into it. A
// child that crashes ends at once instead of showing the system's error
// dialog, which nobody may be there to close before the time limit.
Handle killOnCloseJob() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (job.h == nullptr) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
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

}  // namespace kestrune::platform
