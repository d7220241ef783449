// What the end-to-end suite's Windows mode asks of the system, where Node
// has no word for it; one question per run, the answer on standard output.
//
//   winprobe ctrl-c PID | ctrl-break PID   the console event, as a key press in
//                                          PID's console makes it (exit 0: sent)
//   winprobe udp PID                       how many UDP endpoints (IPv4 and IPv6)
//                                          the system's table lists for PID
//   winprobe procs FOLDER                  "pid: image" for each running process
//                                          whose program lies in FOLDER
//   winprobe wine                          Wine's version (ntdll's wine_get_version)
//                                          and exit 0; nothing and exit 1 on Windows
//
// A console event reaches every process attached to a console: this
// program leaves its own, attaches to PID's and sends the event to the whole
// console (process group 0), ignoring it itself.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

BOOL WINAPI ignoreEvent(DWORD) { return TRUE; }

int sendEvent(DWORD pid, DWORD event) {
    FreeConsole();
    if (!AttachConsole(pid)) {
        std::fprintf(stderr, "winprobe: AttachConsole(%lu) failed: %lu\n", pid, GetLastError());
        return 3;
    }
    SetConsoleCtrlHandler(ignoreEvent, TRUE);
    if (!GenerateConsoleCtrlEvent(event, 0)) {
        std::fprintf(stderr, "winprobe: GenerateConsoleCtrlEvent failed: %lu\n", GetLastError());
        return 4;
    }
    // The event is delivered on a thread of each process: stay attached
    // until ours has had it, so that the console is not left meanwhile.
    Sleep(200);
    return 0;
}

template <typename Table, typename Row>
int countOwned(ULONG family, DWORD pid) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        DWORD size = static_cast<DWORD>(buf.size());
        const DWORD rc = GetExtendedUdpTable(buf.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        if (rc == NO_ERROR) break;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return -1;
        buf.resize(size + 4096);
    }
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    int n = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const Row& row = table->table[i];
        if (row.dwOwningPid == pid) ++n;
    }
    return n;
}

int udp(DWORD pid) {
    const int v4 = countOwned<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(AF_INET, pid);
    const int v6 = countOwned<MIB_UDP6TABLE_OWNER_PID, MIB_UDP6ROW_OWNER_PID>(AF_INET6, pid);
    if (v4 < 0 || v6 < 0) return 5;
    std::printf("%d\n", v4 + v6);
    return 0;
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

int procs(const std::wstring& folder) {
    std::wstring want = lower(folder);
    if (!want.empty() && want.back() != L'\\') want += L'\\';
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 5;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        const HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!p) continue;
        wchar_t image[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        DWORD code = 0;
        // A process that has ended but is still referenced is gone.
        if (QueryFullProcessImageNameW(p, 0, image, &size) && GetExitCodeProcess(p, &code) && code == STILL_ACTIVE &&
            lower(std::wstring(image, size)).starts_with(want)) {
            std::printf("%lu: %ls\n", entry.th32ProcessID, image);
        }
        CloseHandle(p);
    }
    CloseHandle(snap);
    return 0;
}

int wine() {
    using Version = const char*(__cdecl*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto version = ntdll ? reinterpret_cast<Version>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))) : nullptr;
    if (!version) return 1;
    std::printf("%s\n", version());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if (argc == 3 && what == L"ctrl-c") return sendEvent(std::wcstoul(argv[2], nullptr, 10), CTRL_C_EVENT);
    if (argc == 3 && what == L"ctrl-break") return sendEvent(std::wcstoul(argv[2], nullptr, 10), CTRL_BREAK_EVENT);
    if (argc == 3 && what == L"udp") return udp(std::wcstoul(argv[2], nullptr, 10));
    if (argc == 3 && what == L"procs") return procs(argv[2]);
    if (argc == 2 && what == L"wine") return wine();
    std::fputs("usage: winprobe ctrl-c PID | ctrl-break PID | udp PID | procs FOLDER | wine\n", stderr);
    return 2;
}
