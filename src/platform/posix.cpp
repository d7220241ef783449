#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/platform.hpp"

extern char** environ;

namespace kestrune::platform {

bool secureRandom(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void keepFromChildren(std::uintptr_t nativeHandle) {
    const int fd = static_cast<int>(nativeHandle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool prepareUdpSocket(std::uintptr_t nativeHandle) {
    keepFromChildren(nativeHandle);
    const int flags = ::fcntl(static_cast<int>(nativeHandle), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

KeepAliveOutcome keepAlive(std::uintptr_t nativeHandle, int idleSeconds, int intervalSeconds, int count) {
    const int fd = static_cast<int>(nativeHandle);
    const auto set = [fd](int level, int name, auto value) {
        return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
    };
    KeepAliveOutcome out;
    if (!set(SOL_SOCKET, SO_KEEPALIVE, 1)) return out;
    if (!set(IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) || !set(IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds)) {
        set(SOL_SOCKET, SO_KEEPALIVE, 0);
        return out;
    }
    out.via = KeepAliveWay::options;
    out.complete = set(IPPROTO_TCP, TCP_KEEPCNT, count);
#if defined(TCP_USER_TIMEOUT)
    // Keepalive probes wait while data is unacknowledged; without this the
    // kernel retransmits for about 15 minutes (tcp_retries2) before it gives up.
    const unsigned int bound = static_cast<unsigned int>(idleSeconds + intervalSeconds * count) * 1000U;
    out.complete = set(IPPROTO_TCP, TCP_USER_TIMEOUT, bound) && out.complete;
#endif
    return out;
}

// Linux's rule (inet_bind_conflict): a bind of 127.0.0.1:P conflicts with a
// socket on 0.0.0.0:P, 127.0.0.1:P or a dual-stack [::]:P unless both set
// SO_REUSEADDR (or both SO_REUSEPORT, same user); the probe sets neither.
bool bindRefusesSharedPort() { return true; }

// Linux has no firewall that asks the user.
bool wildcardBindMayAsk() { return false; }

std::optional<std::vector<UdpEndpoint>> udpEndpoints(bool) { return std::nullopt; }

void prepareConsole() {}

void writeOutput(std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

std::vector<int> interruptSignals() { return {SIGINT}; }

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

std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> homeFolder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::string(home);
}

std::string withoutHomeFolder(std::string_view path) {
    std::optional<std::string> home = homeFolder();
    if (!home) return std::string(path);
    while (home->size() > 1 && home->back() == '/') home->pop_back();
    if (*home == "/" || !path.starts_with(*home)) return std::string(path);
    const std::string_view rest = path.substr(home->size());
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    std::string shown = "~";
    shown.append(rest);
    return shown;
}

std::optional<std::string> executableFolder() {
    std::string path;
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    path.resize(size);
    if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
    path.resize(std::char_traits<char>::length(path.c_str()));
#else
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    path.assign(buf, static_cast<std::size_t>(n));
#endif
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return path.substr(0, slash == 0 ? 1 : slash);
}

char pathSeparator() { return '/'; }

std::vector<std::pair<std::string, std::string>> systemFacts() {
    std::vector<std::pair<std::string, std::string>> facts;
    struct utsname u {};
    if (::uname(&u) == 0) {
        facts.emplace_back("os", u.sysname);
        facts.emplace_back("os.release", u.release);
        facts.emplace_back("os.build", u.version);
        facts.emplace_back("os.machine", u.machine);
    }
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            facts.emplace_back("locale", std::string(name) + "=" + v);
            break;
        }
    }
    return facts;
}

namespace {

// A local address as /proc/net/udp{,6} writes it: the address's 32-bit
// words, each in hex in the kernel's byte order (little-endian here).
std::string procAddress(std::string_view hex, bool v6) {
    unsigned char bytes[16] = {};
    const std::size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) return {};
    for (std::size_t w = 0; w < words; ++w) {
        const std::string digits(hex.substr(w * 8, 8));
        const auto word = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        std::memcpy(bytes + w * 4, &word, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return {};
    return text;
}

struct ProcEndpoint {
    std::string address;
    bool v6 = false;
};

// The sockets in one /proc/net/udp table whose local port is port, by inode.
void udpInodes(const char* table, bool v6, std::uint16_t port, std::multimap<std::string, ProcEndpoint>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        inodes.emplace(inode, ProcEndpoint{procAddress(std::string_view(local).substr(0, colon), v6), v6});
    }
}

std::string readLink(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::optional<std::vector<PortOwner>> udpPortOwners(std::uint16_t port) {
    if (::access("/proc/net/udp", R_OK) != 0) return std::nullopt;
    std::multimap<std::string, ProcEndpoint> inodes;
    udpInodes("/proc/net/udp", false, port, inodes);
    udpInodes("/proc/net/udp6", true, port, inodes);
    std::vector<PortOwner> owners;
    if (inodes.empty()) return owners;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return owners;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        DIR* fds = ::opendir((base + "/fd").c_str());
        if (fds == nullptr) continue;  // another user's process
        std::vector<ProcEndpoint> held;
        while (const dirent* f = ::readdir(fds)) {
            const std::string target = readLink(base + "/fd/" + f->d_name);
            if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
            const auto [first, last] = inodes.equal_range(target.substr(8, target.size() - 9));
            for (auto it = first; it != last; ++it) held.push_back(it->second);
        }
        ::closedir(fds);
        if (held.empty()) continue;
        const std::string exe = readLink(base + "/exe");
        for (ProcEndpoint& e : held) owners.push_back({static_cast<std::uint32_t>(pid), exe, std::move(e.address), e.v6});
    }
    ::closedir(proc);
    // The IPv4 table's endpoints first, as on Windows.
    std::stable_sort(owners.begin(), owners.end(), [](const PortOwner& a, const PortOwner& b) { return !a.v6 && b.v6; });
    return owners;
}

KeepAliveSettings keepAliveSettings(std::uintptr_t nativeHandle) {
    const int fd = static_cast<int>(nativeHandle);
    const auto get = [fd](int level, int name) -> std::optional<int> {
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd, level, name, &value, &size) != 0) return std::nullopt;
        return value;
    };
    KeepAliveSettings s;
    if (const auto on = get(SOL_SOCKET, SO_KEEPALIVE)) s.enabled = *on != 0;
    s.idleSeconds = get(IPPROTO_TCP, TCP_KEEPIDLE);
    s.intervalSeconds = get(IPPROTO_TCP, TCP_KEEPINTVL);
    s.count = get(IPPROTO_TCP, TCP_KEEPCNT);
#if defined(TCP_USER_TIMEOUT)
    s.userTimeoutMs = get(IPPROTO_TCP, TCP_USER_TIMEOUT);
#endif
    return s;
}

// Programs here take their proxy from the environment alone.
std::optional<UserProxySettings> userProxySettings() { return std::nullopt; }

ScriptProxyAnswer resolveScriptProxy(const std::string&, bool, const std::string&, int) { return {}; }

}  // namespace kestrune::platform
