#include "support/test_platform.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kestrune::test {

namespace {
std::atomic<std::uint16_t> heldPort{0};

bool held(int fd) {
    const std::uint16_t port = heldPort.load();
    if (port == 0) return false;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) return false;
    int type = 0;
    len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM && ntohs(local.sin_port) == port;
}
}  // namespace

std::string wineVersion() { return {}; }

bool holdSendBufferFull(std::uint16_t localPort) {
    heldPort = localPort;
    return true;
}

}  // namespace kestrune::test

// The test program's own send(): the sockets named above find their send
// buffer full; everything else goes to the system as usual.
extern "C" ssize_t send(int fd, const void* data, size_t size, int flags) {
    if (kestrune::test::held(fd)) {
        errno = EAGAIN;
        return -1;
    }
    return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}
