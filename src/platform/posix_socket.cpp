// Sockets: kept from child programs, TCP keepalive and its bound, Linux's
// rules for binding a shared port, and the owners of a UDP port from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/platform.hpp"

namespace kestrune::platform {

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

}  // namespace kestrune::platform
