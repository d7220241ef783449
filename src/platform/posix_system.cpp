// Text, the console, paths and the environment, secure random bytes and the
// facts about the system that the self-check reports; no proxy of the
// user's settings here.
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

#include "platform/platform.hpp"

namespace kestrune::platform {

// Fills the whole span or returns false, in which case the front of it may already be written. An
// empty span succeeds without asking the kernel.
bool secureRandom(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked for, so each round requests only the
        // remainder, starting after what has arrived.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void prepareConsole() {}

void writeOutput(std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    // A stdout that is a pipe or file is fully buffered, so without the flush the text could sit
    // unseen until exit.
    std::fflush(stdout);
}

std::vector<int> interruptSignals() { return {SIGINT}; }

// A variable that is set but empty comes back as an empty string; only an unset one gives nullopt.
std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> homeFolder() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset: as a prefix it would match every path in withoutHomeFolder,
    // turning /etc into ~/etc.
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::string(home);
}

std::string withoutHomeFolder(std::string_view path) {
    std::optional<std::string> home = homeFolder();
    if (!home) return std::string(path);
    while (home->size() > 1 && home->back() == '/') home->pop_back();
    // A home of / would shorten every absolute path, so it is left alone.
    if (*home == "/" || !path.starts_with(*home)) return std::string(path);
    const std::string_view rest = path.substr(home->size());
    // The match must end at a folder boundary: with home /home/u, /home/u/x becomes ~/x, but
    // /home/u2/x stays whole.
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    std::string shown = "~";
    shown.append(rest);
    return shown;
}

std::optional<std::string> executableFolder() {
    std::string path;
#if defined(__APPLE__)
    uint32_t size = 0;
    // With no room given, this call fails but stores the needed size, terminating null included.
    _NSGetExecutablePath(nullptr, &size);
    path.resize(size);
    if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
    path.resize(std::char_traits<char>::length(path.c_str()));
#else
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long target silently, so a completely filled buffer is treated as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    path.assign(buf, static_cast<std::size_t>(n));
#endif
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // For a program directly in the root, the slash itself is kept, so /app gives / and not an
    // empty string.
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
    // Listed in POSIX order of precedence; the first non-empty one is reported and ends the
    // search.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
            facts.emplace_back("locale", std::string(name) + "=" + v);
            break;
        }
    }
    return facts;
}

// Programs here take their proxy from the environment alone.
std::optional<UserProxySettings> userProxySettings() { return std::nullopt; }

ScriptProxyAnswer resolveScriptProxy(const std::string&, bool, const std::string&, int, bool) { return {}; }

}  // namespace kestrune::platform
