// Child programs: found on PATH, started with only their standard streams,
// their output read to its end within a time limit, and ended, with their
// process group, when the limit passes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

extern char** environ;

namespace kestrune::platform {

std::optional<std::string> findOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            candidate += '/';
            candidate += name;
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

namespace {

// Spawns path with args; the child's standard input is /dev/null, its
// standard output goes to outFd (or /dev/null when -1), standard error to
// /dev/null. With ownGroup it leads a new process group, which everything it
// starts joins unless it asks otherwise.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, int outFd, bool ownGroup = false) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Every descriptor of ours is close-on-exec already; this also covers
    // any that a library opened without it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

}  // namespace

void openBrowser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    const auto path = findOnPath(opener);
    if (!path) return;
    // The opener is started from a short-lived middle process, so it belongs
    // to init from the start and never lingers as our zombie. Start-up calls
    // this before any thread exists, where fork is safe.
    const pid_t middle = ::fork();
    if (middle < 0) return;
    if (middle == 0) {
        spawn(*path, {url}, -1);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

using ChildClock = std::chrono::steady_clock;

// How often the exit of a child that has closed its output is looked for;
// it usually exits at once, and the first look finds it.
constexpr std::chrono::milliseconds exitPollInterval{10};

int millisecondsLeft(ChildClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ChildClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Reads fd to its end or until deadline; false when the deadline came first.
bool readUntil(int fd, ChildClock::time_point deadline, std::string& out) {
    char buf[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0) return true;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        // A child that writes without pause keeps poll ready whatever the time.
        if (ChildClock::now() >= deadline) return false;
    }
}

enum class ChildState { exited, running, lost };

// Waits until the child pid has exited, without reaping it (so that its
// process group's id cannot be given to anyone else meanwhile): exited, or
// running when deadline came first, or lost when it is no child of ours to
// wait for (someone reaped it: SIGCHLD ignored).
ChildState waitForExit(pid_t pid, ChildClock::time_point deadline) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            if (info.si_pid == pid) return ChildState::exited;
        } else if (errno != EINTR) {
            return ChildState::lost;
        }
        if (ChildClock::now() >= deadline) return ChildState::running;
        ::poll(nullptr, 0, static_cast<int>(exitPollInterval.count()));
    }
}

ProgramResult runAt(const std::string& path, const std::vector<std::string>& args) {
    ProgramResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    const pid_t pid = spawn(path, args, pipeFds[1], true);
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return result;
    }
    const auto deadline = ChildClock::now() + childTimeLimit;
    const bool outputEnded = readUntil(pipeFds[0], deadline, result.output);
    ::close(pipeFds[0]);
    const ChildState state = outputEnded ? waitForExit(pid, deadline) : ChildState::running;
    // Its group's id may belong to someone else by now.
    if (state == ChildState::lost) return result;
    result.timedOut = state == ChildState::running;
    // The child leads its own group, and its id stays taken until it is
    // reaped below: this reaches the child and whatever it started and left
    // behind, and nobody else (POSIX: a process group lives as long as a
    // member or its unreaped leader does).
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (!result.timedOut && WIFEXITED(status)) {
        result.ran = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace

ProgramResult runProgram(std::string_view name, const std::vector<std::string>& args) {
    const auto path = findOnPath(name);
    if (!path) return {};
    return runAt(*path, args);
}

// No system folder of Windows programs here.
ProgramResult runSystemProgram(std::string_view, const std::vector<std::string>&) { return {}; }

}  // namespace kestrune::platform
