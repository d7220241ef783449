// What the system does with overlapped socket operations that are pending
// when the socket is closed, on a TCP connection whose peer neither reads nor
// sends. Windows documents that closesocket completes them with
// WSA_OPERATION_ABORTED (995); this probe shows what a given system (Wine)
// really does, once through Asio (its IOCP path) and once through bare
// Winsock and a completion port, so that the two can be told apart.
//
// For each way in and each set of pending operations (a receive, a send
// that waits for room, both) it closes the socket, optionally after
// CancelIoEx, and prints for every pending operation when and how it
// completed, or that it was still pending 3 s later.
// Usage: close_pending.exe (no arguments). Exit status 0 always: it reports.
//
// Wine 8.0 on Debian 12, both ways in alike: a receive pending alone
// completes at once with 676 (ERROR_HANDLES_CLOSED); a send that waits for
// room, and a receive pending beside such a send, are still pending 3 s
// later (and, with the peer silent, for good); CancelIoEx before closesocket
// completes both at once with 995.
#include <winsock2.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int peerReceiveBuffer = 4096;  // as a lobby with a 4 KiB window
constexpr std::size_t chunk = 64 * 1024;
constexpr auto stuck = std::chrono::milliseconds(300);  // a send this late waits for room
constexpr auto patience = std::chrono::milliseconds(3000);

struct Case {
    const char* name;
    bool read;
    bool write;
    bool cancelFirst;  // CancelIoEx on the socket before closesocket
};

constexpr Case cases[] = {
    {"pending receive", true, false, false},
    {"pending send", false, true, false},
    {"pending receive and send", true, true, false},
    {"pending receive and send, CancelIoEx first", true, true, true},
};

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void report(const char* api, const Case& c, const char* op, const std::optional<long long>& ms, long code) {
    if (ms) {
        std::printf("%-6s | %-44s | %-7s | completed %4lld ms after close, error %ld\n", api, c.name, op, *ms, code);
    } else {
        std::printf("%-6s | %-44s | %-7s | still pending %lld ms after close\n", api, c.name, op,
                    static_cast<long long>(patience.count()));
    }
    std::fflush(stdout);
}

// A listener whose accepted sockets have a small receive buffer; the
// accepted socket is kept and never read.
struct Peer {
    tcp::acceptor acceptor;
    tcp::socket accepted;
    explicit Peer(asio::io_context& io) : acceptor(io), accepted(io) {
        acceptor.open(tcp::v4());
        acceptor.set_option(asio::socket_base::receive_buffer_size(peerReceiveBuffer));
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen();
    }
};

void probeAsio(const Case& c) {
    // Kept when an operation stays pending: destroying an io_context waits
    // for every operation it started to complete (Asio's IOCP shutdown), and
    // a late completion writes into the buffers and runs the handlers.
    struct State {
        asio::io_context io;
        Peer peer{io};
        tcp::socket sock{io};
        std::vector<char> in = std::vector<char>(16 * 1024), out = std::vector<char>(chunk, 'x');
        Clock::time_point closedAt;
        std::optional<long long> readMs, writeMs;
        long readCode = 0, writeCode = 0;
        bool done = false;
    };
    auto* st = new State;
    st->peer.acceptor.async_accept(st->peer.accepted, [](const boost::system::error_code&) {});
    st->sock.connect(st->peer.acceptor.local_endpoint());
    st->io.run_for(std::chrono::milliseconds(100));

    if (c.read) {
        st->sock.async_read_some(asio::buffer(st->in), [st](const boost::system::error_code& ec, std::size_t) {
            st->readMs = msSince(st->closedAt);
            st->readCode = ec.value();
        });
    }
    bool sendPending = false;
    if (c.write) {
        // Sends until one waits for room.
        for (int i = 0; i < 4096 && !sendPending; ++i) {
            st->done = false;
            asio::async_write(st->sock, asio::buffer(st->out), [st](const boost::system::error_code& ec, std::size_t) {
                st->done = true;
                st->writeMs = msSince(st->closedAt);
                st->writeCode = ec.value();
            });
            const auto t0 = Clock::now();
            while (!st->done && Clock::now() - t0 < stuck) st->io.run_for(std::chrono::milliseconds(10));
            sendPending = !st->done;
        }
        st->writeMs.reset();
    }
    if (c.cancelFirst) ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(st->sock.native_handle())), nullptr);
    st->closedAt = Clock::now();
    boost::system::error_code ignored;
    st->sock.close(ignored);
    auto waiting = [&]() { return (c.read && !st->readMs) || (sendPending && !st->writeMs); };
    while (Clock::now() - st->closedAt < patience && waiting()) st->io.run_for(std::chrono::milliseconds(10));
    if (c.read) report("asio", c, "receive", st->readMs, st->readCode);
    if (c.write) report("asio", c, "send", st->writeMs, st->writeCode);
    st->peer.accepted.close(ignored);
    st->peer.acceptor.close(ignored);
    if (!waiting()) delete st;
}

// The same through bare Winsock: an overlapped socket on a completion port.
void probeWinsock(const Case& c) {
    asio::io_context io;
    Peer peer(io);
    peer.acceptor.async_accept(peer.accepted, [](const boost::system::error_code&) {});
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer.acceptor.local_endpoint().port());
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::printf("winsock: connect failed %d\n", ::WSAGetLastError());
        return;
    }
    io.run_for(std::chrono::milliseconds(100));
    HANDLE port = ::CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), nullptr, 1, 0);

    // Kept when an operation stays pending: a late completion writes into them.
    auto* in = new std::vector<char>(16 * 1024);
    auto* out = new std::vector<char>(chunk, 'x');
    auto* ovs = new OVERLAPPED[2]{};
    OVERLAPPED& readOv = ovs[0];
    OVERLAPPED& writeOv = ovs[1];
    DWORD flags = 0, n = 0;
    if (c.read) {
        WSABUF b{static_cast<ULONG>(in->size()), in->data()};
        if (::WSARecv(s, &b, 1, nullptr, &flags, &readOv, nullptr) != SOCKET_ERROR ||
            ::WSAGetLastError() != WSA_IO_PENDING) {
            std::printf("winsock: the receive did not stay pending\n");
        }
    }
    bool sendPending = false;
    if (c.write) {
        for (int i = 0; i < 4096 && !sendPending; ++i) {
            writeOv = OVERLAPPED{};
            WSABUF b{static_cast<ULONG>(out->size()), out->data()};
            ::WSASend(s, &b, 1, nullptr, 0, &writeOv, nullptr);
            // Every send, done at once or not, reports on the port.
            ULONG_PTR key = 0;
            OVERLAPPED* ov = nullptr;
            const BOOL ok = ::GetQueuedCompletionStatus(port, &n, &key, &ov,
                                                        static_cast<DWORD>(stuck.count()));
            sendPending = !ok && ov == nullptr;
        }
    }
    if (c.cancelFirst) ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    const auto closedAt = Clock::now();
    ::closesocket(s);
    std::optional<long long> readMs, writeMs;
    long readCode = 0, writeCode = 0;
    while (Clock::now() - closedAt < patience && ((c.read && !readMs) || (sendPending && !writeMs))) {
        ULONG_PTR key = 0;
        OVERLAPPED* ov = nullptr;
        const BOOL ok = ::GetQueuedCompletionStatus(port, &n, &key, &ov, 50);
        if (ov == nullptr) continue;
        const long code = ok ? 0 : static_cast<long>(::GetLastError());
        if (ov == &readOv) {
            readMs = msSince(closedAt);
            readCode = code;
        } else if (ov == &writeOv) {
            writeMs = msSince(closedAt);
            writeCode = code;
        }
    }
    if (c.read) report("winsock", c, "receive", readMs, readCode);
    if (c.write) report("winsock", c, "send", writeMs, writeCode);
    if ((c.read && !readMs) || (sendPending && !writeMs)) return;
    delete in;
    delete out;
    delete[] ovs;
}

}  // namespace

int main() {
    for (const Case& c : cases) probeAsio(c);
    for (const Case& c : cases) probeWinsock(c);
    return 0;
}
