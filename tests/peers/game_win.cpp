// A stand-in for the game as a Windows program, for the end-to-end tests
// under Wine: Wine 10 lists in its UDP endpoint table only the sockets of
// Windows programs (as Windows does), so a Linux stand-in's port looks free
// there. It speaks as game.js does: holds UDP port PORT (24650 by default)
// and answers every datagram with "ack:" and the datagram, except one that
// begins with "noack".
// Usage: game.exe [PORT [BIND [quiet]]], BIND as in game.js: loopback (the
// default), any4, any4-reuse, dual, loopback6.
// Prints "ready PORT PID" (PID: its Windows process id), then
// "got SOURCE_PORT LEN" per datagram unless quiet. Commands on standard
// input: "close" releases the port ("closed"), "open" takes it again,
// "burst PORT MS" sends 2048-byte answers to 127.0.0.1:PORT, five a
// millisecond, for MS milliseconds, then says "burst COUNT". It ends when its standard
// input closes, unless KESTRUNE_PEER_STAY is set.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex outLock;

constexpr unsigned long burstPerMs = 5;

// Whole lines straight to the handle: no text-mode \r, nothing buffered.
void say(const std::string& line) {
    const std::lock_guard<std::mutex> hold(outLock);
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

struct Bind {
    int family;
    const char* address;
    bool reuse;
    bool v6only;
};

bool bindNamed(const std::string& name, Bind& out) {
    if (name == "loopback") out = {AF_INET, "127.0.0.1", false, false};
    else if (name == "any4") out = {AF_INET, "0.0.0.0", false, false};
    else if (name == "any4-reuse") out = {AF_INET, "0.0.0.0", true, false};
    else if (name == "dual") out = {AF_INET6, "::", false, false};
    else if (name == "loopback6") out = {AF_INET6, "::1", false, true};
    else return false;
    return true;
}

class Holder {
public:
    Holder(unsigned short port, Bind bind, bool quiet) : port_(port), bind_(bind), quiet_(quiet) {}
    ~Holder() {
        if (answering_.joinable()) {
            stop_ = true;
            wake();
            answering_.join();
        }
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Takes the port and starts answering; false (and a line saying why) when the port cannot be had.
    bool open() {
        sock_ = WSASocketW(bind_.family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (sock_ == INVALID_SOCKET) return fail();
        const BOOL on = TRUE;
        if (bind_.reuse) setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_storage at{};
        int size = 0;
        if (bind_.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            a->sin_port = htons(port_);
            inet_pton(AF_INET, bind_.address, &a->sin_addr);
            size = sizeof *a;
        } else {
            const DWORD v6only = bind_.v6only ? 1 : 0;
            setsockopt(sock_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port_);
            inet_pton(AF_INET6, bind_.address, &a->sin6_addr);
            size = sizeof *a;
        }
        if (bind(sock_, reinterpret_cast<sockaddr*>(&at), size) != 0) return fail();
        stop_ = false;
        answering_ = std::thread([this] { answer(); });
        say("ready " + std::to_string(port_) + " " + std::to_string(GetCurrentProcessId()));
        return true;
    }

    void close() {
        stop_ = true;
        wake();
        answering_.join();
        closesocket(sock_);
        sock_ = INVALID_SOCKET;
        say("closed");
    }

    bool isOpen() const { return sock_ != INVALID_SOCKET; }

    void burst(unsigned short to, unsigned long ms) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(to);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string answer(2048, 'a');
        unsigned long sent = 0;
        const ULONGLONG start = GetTickCount64();
        // Paced by the clock, not by the sleeps, which last longer than asked
        // on a busy machine: whatever is due goes out at each wake-up.
        for (ULONGLONG now = start; isOpen() && now < start + ms; now = GetTickCount64()) {
            const ULONGLONG due = (now - start) * burstPerMs + burstPerMs;
            for (; sent < due; ++sent) {
                sendto(sock_, answer.data(), static_cast<int>(answer.size()), 0, reinterpret_cast<sockaddr*>(&at),
                       sizeof at);
            }
            Sleep(1);
        }
        say("burst " + std::to_string(sent));
    }

private:
    bool fail() {
        say("error " + std::to_string(WSAGetLastError()));
        return false;
    }

    // Ends the receive that waits in answer() with a datagram of our own:
    // closesocket does not end it under Wine 8, and a receive time-out
    // does not under Wine 10.
    void wake() {
        const SOCKET s = WSASocketW(bind_.family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) return;
        sockaddr_storage to{};
        int size = 0;
        if (bind_.family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&to);
            a->sin_family = AF_INET;
            a->sin_port = htons(port_);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port_);
            a->sin6_addr = in6addr_loopback;
            size = sizeof *a;
        }
        sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&to), size);
        closesocket(s);
    }

    // A plain blocking receive rather than select(): under Wine each
    // select() is a request to the wineserver, which the program under test
    // shares, and a flood of datagrams would then slow the program as much
    // as the game.
    void answer() {
        static char buf[65536];
        while (!stop_) {
            sockaddr_storage from{};
            int fromSize = sizeof from;
            const int n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (stop_) break;
            if (n < 0) continue;  // a refused answer's report: the port stays held
            const unsigned short fromPort = ntohs(from.ss_family == AF_INET6
                                                      ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
            if (!quiet_) say("got " + std::to_string(fromPort) + " " + std::to_string(n));
            if (n >= 5 && std::memcmp(buf, "noack", 5) == 0) continue;
            std::string reply = "ack:";
            reply.append(buf, static_cast<std::size_t>(n));
            sendto(sock_, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from),
                   fromSize);
        }
    }

    unsigned short port_;
    Bind bind_;
    bool quiet_;
    SOCKET sock_ = INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::thread answering_;
};

}  // namespace

int main(int argc, char** argv) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    const unsigned short port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 24650);
    Bind how{};
    if (!bindNamed(argc > 2 ? argv[2] : "loopback", how)) {
        say("error unknown-bind");
        return 2;
    }
    Holder game(port, how, argc > 3 && std::strcmp(argv[3], "quiet") == 0);
    if (!game.open()) return 1;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buf[256];
    DWORD got = 0;
    while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
        pending.append(buf, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "close" && game.isOpen()) game.close();
            if (line == "open" && !game.isOpen() && !game.open()) return 1;
            unsigned to = 0;
            unsigned long ms = 0;
            if (std::sscanf(line.c_str(), "burst %u %lu", &to, &ms) == 2) game.burst(static_cast<unsigned short>(to), ms);
        }
    }
    if (std::getenv("KESTRUNE_PEER_STAY") != nullptr) Sleep(INFINITE);
    return 0;
}
