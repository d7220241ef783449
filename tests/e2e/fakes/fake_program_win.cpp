// Stands in for rundll32.exe, reg.exe and cmd.exe in the tests of the
// Windows program. It appends its arguments, one per line in UTF-8, to
// "<its name>.args" in its own folder (or to the file there that
// "<its name>.record" names, so that a test need not make a link), and its whole command line, as one line, to
// "<its name>.cmdline"; writes the bytes of "<its name>.out" from there to
// its standard output if that file exists; and exits with status 0. When
// "<its name>.sleep" exists it never exits instead, and appends its process
// id to "<its name>.pids" first; if that file says "grandchild", it starts a
// copy of itself (argument --grandchild) that inherits its standard output
// and never exits, and exits itself, so that the copy holds the output open.
// When "<its name>.crash" exists it crashes instead (an access violation
// that nothing handles), after writing its arguments.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

void append(const std::wstring& file, const std::string& text) {
    const HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

// The file's first bytes; false when it does not exist.
bool readStart(const std::wstring& file, std::string& text) {
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[64];
    DWORD got = 0;
    ReadFile(h, buf, sizeof buf, &got, nullptr);
    text.assign(buf, got);
    CloseHandle(h);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring base(self, n);
    if (base.size() > 4 && base.ends_with(L".exe")) base.resize(base.size() - 4);

    std::string lines;
    for (int i = 1; i < argc; ++i) lines += utf8(argv[i]) + "\n";
    std::string record;
    const std::wstring folder = base.substr(0, base.find_last_of(L"\\/") + 1);
    if (readStart(base + L".record", record) && !record.empty() && record.find_first_of("\\/:") == std::string::npos) {
        append(folder + std::wstring(record.begin(), record.end()), lines);
    } else {
        append(base + L".args", lines);
    }
    append(base + L".cmdline", utf8(GetCommandLineW()) + "\n");

    std::string crash;
    if (readStart(base + L".crash", crash)) RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);

    const HANDLE out = CreateFileW((base + L".out").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        char buf[4096];
        DWORD got = 0;
        DWORD written = 0;
        while (ReadFile(out, buf, sizeof buf, &got, nullptr) && got > 0) {
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, got, &written, nullptr);
        }
        CloseHandle(out);
    }

    std::string sleep;
    if (!readStart(base + L".sleep", sleep)) return 0;
    append(base + L".pids", std::to_string(GetCurrentProcessId()) + "\n");
    const bool isGrandchild = argc > 1 && std::wstring(argv[1]) == L"--grandchild";
    if (sleep.starts_with("grandchild") && !isGrandchild) {
        const HANDLE stdOut = GetStdHandle(STD_OUTPUT_HANDLE);
        SetHandleInformation(stdOut, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = stdOut;
        std::wstring cmd = L"\"" + std::wstring(self, n) + L"\" --grandchild";
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
            return 2;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return 0;
    }
    Sleep(INFINITE);
    return 0;
}
