// Stands in for rundll32.exe and reg.exe in the end-to-end tests under Wine.
// It appends its arguments, one per line in UTF-8, to "<its name>.args" in
// its own folder, writes the bytes of "<its name>.out" from there to its
// standard output if that file exists, and exits with status 0.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring base(self, n);
    if (base.size() > 4 && base.ends_with(L".exe")) base.resize(base.size() - 4);

    std::string lines;
    for (int i = 1; i < argc; ++i) lines += utf8(argv[i]) + "\n";
    const HANDLE args = CreateFileW((base + L".args").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (args != INVALID_HANDLE_VALUE) {
        WriteFile(args, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
        CloseHandle(args);
    }

    const HANDLE out = CreateFileW((base + L".out").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(out, buf, sizeof buf, &got, nullptr) && got > 0) {
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, got, &written, nullptr);
        }
        CloseHandle(out);
    }
    return 0;
}
