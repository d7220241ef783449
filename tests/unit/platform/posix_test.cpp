// The POSIX platform layer: child programs, each of which ends within the
// time limit, with whatever it started, and leaves no descriptor of ours
// open; and paths shown without the home folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;
using namespace kestrune::platform;

namespace {

// Beyond the limit: the time to end the child and reap it on a busy machine.
constexpr std::chrono::seconds endMargin{2};
// How long a killed process may take to be gone.
constexpr std::chrono::seconds goneWithin{2};

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Gone, or ended and waiting for its new parent to reap it.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

}  // namespace

TEST(PosixPlatform, ChildProgramsEndWithinTheTimeLimit) {
    struct Case {
        const char* name;
        std::string script;  // the child's shell script; "pids" names a file in its folder
        bool timesOut;
        std::string output;
    };
    const Case cases[] = {
        {"exits at once", "printf 'hi\\n'\nexit 3\n", false, "hi\n"},
        {"never exits", "echo $$ >> pids\nprintf 'partial\\n'\nexec sleep 600\n", true, "partial\n"},
        {"closes its output and never exits", "echo $$ >> pids\nexec >/dev/null\nexec sleep 600\n", true, ""},
        {"exits and leaves a grandchild holding its output", "sleep 600 &\necho $! >> pids\nexit 0\n", true, ""},
    };
    const fs::path dir = fs::temp_directory_path() / ("kestrune-posix-test-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "child") << "#!/bin/sh\ncd '" << dir.string() << "'\n" << c.script;
        fs::permissions(dir / "child", fs::perms::owner_all);
        kestrune::test::ScopedEnv env({{"PATH", dir.string() + ":/usr/bin:/bin"}});
        const std::size_t descriptors = openDescriptors();
        const auto t0 = std::chrono::steady_clock::now();
        const ProgramResult r = runProgram("child", {});
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.timedOut, c.timesOut) << c.name;
        EXPECT_EQ(r.ran, !c.timesOut) << c.name;
        EXPECT_EQ(r.output, c.output) << c.name;
        if (!c.timesOut) {
            EXPECT_EQ(r.exitCode, 3) << c.name;
        }
        EXPECT_LT(took, childTimeLimit + endMargin) << c.name;
        if (c.timesOut) {
            EXPECT_GE(took, childTimeLimit) << c.name;
        }
        EXPECT_EQ(openDescriptors(), descriptors) << c.name;
        std::ifstream pids(dir / "pids");
        std::string pid;
        int seen = 0;
        while (std::getline(pids, pid)) {
            ++seen;
            const auto end = std::chrono::steady_clock::now() + goneWithin;
            while (!gone(std::stoi(pid)) && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(gone(std::stoi(pid))) << c.name << ": " << pid << " still runs";
        }
        EXPECT_EQ(seen, c.timesOut ? 1 : 0) << c.name;
    }
    fs::remove_all(dir);
}

// Only Windows has a system folder of Windows programs.
TEST(PosixPlatform, NoSystemProgramRuns) {
    const ProgramResult r = runSystemProgram("sh", {"-c", "exit 0"});
    EXPECT_FALSE(r.ran);
    EXPECT_FALSE(r.timedOut);
}

// A path under the home folder is shown from "~", and only a whole folder of
// it counts.
TEST(WithoutHomeFolder, WholeFoldersOnly) {
    struct Case {
        const char* home;
        const char* path;
        const char* shown;
    };
    const Case cases[] = {
        {"/home/joan", "/home/joan/.steam/steam", "~/.steam/steam"},
        {"/home/joan/", "/home/joan/.steam", "~/.steam"},
        {"/home/joan", "/home/joan", "~"},
        {"/home/jo", "/home/joan/.steam", "/home/joan/.steam"},
        {"/home/joan", "/srv/home/joan/x", "/srv/home/joan/x"},
        {"/home/joan", "/home/Joan/x", "/home/Joan/x"},  // Linux's names are case-sensitive
        {"/", "/usr/games/x", "/usr/games/x"},
        {"", "/home/joan/x", "/home/joan/x"},
    };
    for (const Case& c : cases) {
        kestrune::test::ScopedEnv env({{"HOME", *c.home ? std::optional<std::string>(c.home) : std::nullopt}});
        EXPECT_EQ(withoutHomeFolder(c.path), c.shown) << c.home << " " << c.path;
    }
}
