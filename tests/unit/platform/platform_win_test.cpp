// The Windows platform layer under Wine: PATH lookup, the child process for
// reg.exe and the reading of its console output, the child programs' time
// limit and the system folder's programs, the UDP endpoint table.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/platform.hpp"
#include "platform/windows_text.hpp"

using namespace kestrune::platform;

namespace {

// The build folder, the one above this test program's own (tests/), so that
// the programs built beside it are found wherever the build was copied to.
std::filesystem::path buildFolder() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    return std::filesystem::path(self).parent_path().parent_path();
}

class EnvironmentVariable {
public:
    EnvironmentVariable(const wchar_t* name, const std::string& value) : name_(name) {
        const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
        if (n > 0) {
            old_.resize(n);
            old_.resize(GetEnvironmentVariableW(name, old_.data(), n));
            had_ = true;
        }
        SetEnvironmentVariableW(name, widen(value).c_str());
    }
    ~EnvironmentVariable() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::wstring old_;
    bool had_ = false;
};

}  // namespace

TEST(WindowsText, ConsoleOutputIsReadAsUtf8OrInItsCodePage) {
    struct Case {
        std::string bytes;
        unsigned codePage;
        std::string utf8;
    };
    const Case cases[] = {
        {"C:\\Steam", 936, "C:\\Steam"},
        {"D:\\\xd3\xce\xcf\xb7\\Steam", 936, "D:\\游戏\\Steam"},                 // GBK
        {"D:\\游戏\\Steam", 936, "D:\\游戏\\Steam"},                               // already UTF-8: kept
        {"C:\\Users\\J\x94rg", 437, "C:\\Users\\Jörg"},                           // an OEM code page
        {"C:\\\x8c\xa4\x8b\x86", 932, "C:\\研究"},                                // Shift-JIS
        {"", 936, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(consoleTextToUtf8(c.bytes, c.codePage), c.utf8) << c.utf8;
}

// Only output that does not read in its code page keeps its raw bytes.
TEST(WindowsText, BytesThatTheCodePageLacksDoNotReadCleanly) {
    EXPECT_TRUE(readsCleanly("D:\\\xd3\xce\xcf\xb7", 936));
    EXPECT_TRUE(readsCleanly("C:\\Users\\J\x94rg", 437));
    EXPECT_FALSE(readsCleanly("D:\\\xd3", 936));     // a lead byte with nothing after it
    EXPECT_FALSE(readsCleanly("D:\\\x81\x7f", 936));  // no GBK character has that trail byte
}

// A path under USERPROFILE is shown from "%USERPROFILE%"; the folder's
// name compares without regard to case, and only a whole folder counts.
TEST(WindowsPlatform, WithoutHomeFolderComparesWholeFoldersWithoutCase) {
    struct Case {
        const char* home;
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"C:\\Users\\Jörg", "C:\\Users\\Jörg\\Steam", "%USERPROFILE%\\Steam"},
        {"C:\\Users\\Jörg", "c:\\users\\JÖRG\\Steam", "%USERPROFILE%\\Steam"},
        {"C:\\Users\\Jörg\\", "C:\\Users\\Jörg", "%USERPROFILE%"},
        {"C:\\Users\\Jo", "C:\\Users\\Jörg\\Steam", "C:\\Users\\Jörg\\Steam"},
        {"C:\\Users\\Jörg", "D:\\Games\\Steam", "D:\\Games\\Steam"},
    };
    for (const Case& c : cases) {
        EnvironmentVariable home(L"USERPROFILE", c.home);
        EXPECT_EQ(withoutHomeFolder(c.path), c.shown) << c.home << " " << c.path;
    }
}

TEST(WindowsPlatform, RegOutputInTheOemCodePageArrivesAsUtf8WhateverTheParentsConsoleUses) {
    // A Chinese Windows (under Wine: LC_ALL=zh_CN.UTF-8): the OEM code page
    // is 936. The parent (console_parent.exe) sets its console to UTF-8 and
    // runs reg.exe; reg.exe, started with no window, gets a console of its
    // own in the OEM code page and writes GBK, as the fake does.
    if (GetOEMCP() != 936) {
        GTEST_SKIP() << "not a Chinese Windows: the OEM code page is " << GetOEMCP()
                     << " (936 on a Chinese Windows; under Wine LC_ALL=zh_CN.UTF-8 gives it, as ctest sets)";
    }
    EnvironmentVariable path(L"PATH", narrow((buildFolder() / "console-parent").wstring()) + ";" +
                                          narrow((buildFolder() / "fake-gbk").wstring()));
    const ProgramResult r =
        runProgram("console_parent.exe", {"query", "HKCU\\Software\\Valve\\Steam", "/v", "SteamPath"});
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("console 65001\n")) << r.output;
    EXPECT_NE(r.output.find("REG_SZ    D:\\游戏\\Steam\r\r\n"), std::string::npos) << r.output;
}

TEST(WindowsPlatform, PathLookupSkipsEveryRelativeEntry) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kestrune-path-test";
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "probe.exe") << "x";
    std::ofstream(dir / "sub" / "probe.exe") << "x";
    const std::string full = narrow(dir.wstring());
    const std::wstring oldDir = std::filesystem::current_path().wstring();
    std::filesystem::current_path(dir);
    struct Case {
        std::string path;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {".", std::nullopt},
        {"", std::nullopt},
        {"sub", std::nullopt},
        {full.substr(0, 2) + "sub", std::nullopt},  // "X:sub" is relative to that drive's working folder
        {full.substr(0, 2), std::nullopt},
        {full, full + "\\probe.exe"},
        {".;\"" + full + "\\sub\"", full + "\\sub\\probe.exe"},
        {full + "\\;" + full + "\\sub", full + "\\probe.exe"},
    };
    for (const Case& c : cases) {
        EnvironmentVariable path(L"PATH", c.path);
        EXPECT_EQ(findOnPath("probe.exe"), c.found) << c.path;
    }
    EXPECT_EQ(findOnPath("sub\\probe.exe"), std::nullopt);
    std::filesystem::current_path(oldDir);
    std::filesystem::remove_all(dir);
}

TEST(WindowsPlatform, FoldersComeFromTheWideApis) {
    EnvironmentVariable profile(L"USERPROFILE", "C:\\users\\玩家");
    EnvironmentVariable programs(L"ProgramFiles(x86)", "C:\\程序");
    EXPECT_EQ(homeFolder(), "C:\\users\\玩家");
    EXPECT_EQ(environment("ProgramFiles(x86)"), "C:\\程序");
    EXPECT_EQ(environment("KESTRUNE_NOT_SET"), std::nullopt);
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string path = narrow(std::wstring_view(exe, n));
    EXPECT_EQ(executableFolder(), path.substr(0, path.find_last_of('\\')));
}

// The endpoint table lists sockets of this process bound the ways a game
// binds, each at its address and port as bound (network order read back).
TEST(WindowsPlatform, UdpTableListsEveryBoundEndpoint) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    struct Bound {
        bool v6;
        std::array<std::uint8_t, 16> address;
        SOCKET s = INVALID_SOCKET;
        std::uint16_t port = 0;
    };
    std::vector<Bound> sockets = {
        {false, {0, 0, 0, 0}},
        {false, {127, 0, 0, 1}},
        {true, {}},
        {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (Bound& b : sockets) {
        b.s = socket(b.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        ASSERT_NE(b.s, INVALID_SOCKET);
        sockaddr_storage ss{};
        int len = 0;
        if (b.v6) {
            DWORD off = 0;  // dual-stack, as a game that serves both families binds
            setsockopt(b.s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
            auto& a = reinterpret_cast<sockaddr_in6&>(ss);
            a.sin6_family = AF_INET6;
            std::memcpy(&a.sin6_addr, b.address.data(), 16);
            len = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(ss);
            a.sin_family = AF_INET;
            std::memcpy(&a.sin_addr, b.address.data(), 4);
            len = sizeof a;
        }
        ASSERT_EQ(bind(b.s, reinterpret_cast<sockaddr*>(&ss), len), 0) << WSAGetLastError();
        ASSERT_EQ(getsockname(b.s, reinterpret_cast<sockaddr*>(&ss), &len), 0);
        b.port = ntohs(b.v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
    }
    const auto v4 = udpEndpoints(false);
    const auto v6 = udpEndpoints(true);
    ASSERT_TRUE(v4.has_value());
    ASSERT_TRUE(v6.has_value());
    for (const Bound& b : sockets) {
        const bool listed = std::ranges::any_of(b.v6 ? *v6 : *v4, [&](const UdpEndpoint& e) {
            return e.v6 == b.v6 && e.port == b.port && std::equal(e.address.begin(), e.address.begin() + (b.v6 ? 16 : 4),
                                                                  b.address.begin());
        });
        EXPECT_TRUE(listed) << "port " << b.port << (b.v6 ? " (IPv6)" : " (IPv4)");
        closesocket(b.s);
    }
    for (const bool family : {false, true}) {
        const auto after = udpEndpoints(family);
        ASSERT_TRUE(after.has_value());
        for (const Bound& b : sockets) {
            EXPECT_FALSE(std::ranges::any_of(*after, [&](const UdpEndpoint& e) { return e.port == b.port; })) << b.port;
        }
    }
    WSACleanup();
}

// A child that never exits, and one that exits but leaves a grandchild
// holding its output (the fake's "<name>.sleep" modes): runProgram gives up
// on each at the time limit and ends it with everything it started. (Whether
// any handle of it stays open cannot be seen here: Wine's
// GetProcessHandleCount answers 0.)
TEST(WindowsPlatform, ChildProgramsEndWithinTheTimeLimit) {
    // Beyond the limit: the time to end the child on a busy machine.
    constexpr std::chrono::seconds endMargin{2};
    constexpr DWORD goneWithinMs = 2000;
    struct Case {
        const char* name;
        const char* sleep;
        std::size_t processes;  // each writes the fake's output once
    };
    const Case cases[] = {
        {"never exits", "child", 1},
        {"leaves a grandchild holding its output", "grandchild", 2},
    };
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kestrune-child-test";
    for (const Case& c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(buildFolder() / "e2e-fakes" / "reg.exe", dir / "sleeper.exe");
        std::ofstream(dir / "sleeper.sleep") << c.sleep;
        std::ofstream(dir / "sleeper.out", std::ios::binary) << "partial\r\n";
        EnvironmentVariable path(L"PATH", narrow(dir.wstring()));
        const auto t0 = std::chrono::steady_clock::now();
        const ProgramResult r = runProgram("sleeper.exe", {"x"});
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(r.timedOut) << c.name;
        EXPECT_FALSE(r.ran) << c.name;
        std::string output;
        for (std::size_t i = 0; i < c.processes; ++i) output += "partial\r\n";
        EXPECT_EQ(r.output, output) << c.name;
        EXPECT_GE(took, childTimeLimit) << c.name;
        EXPECT_LT(took, childTimeLimit + endMargin) << c.name;
        std::ifstream pids(dir / "sleeper.pids");
        std::vector<DWORD> started;
        for (DWORD pid = 0; pids >> pid;) started.push_back(pid);
        EXPECT_EQ(started.size(), c.processes) << c.name;
        for (const DWORD pid : started) {
            const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
            if (process == nullptr) continue;  // gone already
            EXPECT_EQ(WaitForSingleObject(process, goneWithinMs), WAIT_OBJECT_0)
                << c.name << ": " << pid << " still runs";
            CloseHandle(process);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// cmd.exe comes from the system folder by its full path, never from PATH.
TEST(WindowsPlatform, SystemProgramsComeFromTheSystemFolder) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kestrune-system-program-test";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(buildFolder() / "e2e-fakes" / "cmd.exe", dir / "cmd.exe");
    EnvironmentVariable path(L"PATH", narrow(dir.wstring()));
    const ProgramResult r = runSystemProgram("cmd.exe", {"/d", "/c", "echo", "kestrune"});
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "kestrune\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "cmd.args"));
    EXPECT_FALSE(runSystemProgram("..\\system32\\cmd.exe", {"/d", "/c", "exit"}).ran);
    std::filesystem::remove_all(dir, ignored);
}
