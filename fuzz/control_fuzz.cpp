// libFuzzer target for the control endpoint as a whole: the input is the raw
// bytes a local client sends on one connection to the loopback HTTP server,
// which hands every request to serveControl over an in-memory app. The client
// then half-closes and reads until the server closes.
//
// Fails on: a crash, a sanitizer report, a leak, a connection the server does
// not end (libFuzzer's -timeout), a reply that is not complete HTTP, a status
// other than 200, 403, 404 and 431, a reply without the four security headers, the
// app lock still held afterwards, or the app's invariants broken.
//
// The server compares Host with a fixed address text (listenerAddr below)
// rather than its real ephemeral port, so that a corpus stays valid from run
// to run. A start that passes every check runs a real session whose dial
// fails at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "control/control.hpp"
#include "control/http_server.hpp"
#include "host/app.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using namespace kestrune;

namespace {

constexpr std::string_view listenerAddr = "127.0.0.1:24999";
constexpr std::string_view controlPath = "/0123456789abcdef0123456789abcdef0123/";
constexpr std::string_view page = "<!doctype html><title>control</title>";
constexpr std::chrono::seconds lockWait{2};

// Stands in for the game: holds a UDP port for the whole run, so that a
// start may find the game's port taken.
std::uint16_t heldGamePort() {
    static asio::io_context io;
    static udp::socket game(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return game.local_endpoint().port();
}

// Names the failed check, then stops the run the way libFuzzer expects.
// (Clang 14 has no std::source_location.)
void checkAt(bool ok, const char* what, int line) {
    if (ok) return;
    std::fprintf(stderr, "check failed, line %d: %s\n", line, what);
    __builtin_trap();
}
#define check(c) checkAt((c), #c, __LINE__)

// A HEAD request is answered with the header alone; its status is always a
// refusal, whose body text is known, so a missing body tells it apart.
void checkReplies(std::string_view bytes) {
    static constexpr std::string_view leading[] = {"Cache-Control", "Referrer-Policy", "X-Frame-Options",
                                                   "Content-Security-Policy"};
    while (!bytes.empty()) {
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        check(!ec && parser.is_header_done());  // every reply arrives whole
        bytes.remove_prefix(used);
        const auto& res = parser.get();
        const unsigned status = res.result_int();
        check(status == 200 || status == 403 || status == 404 || status == 431);
        auto it = res.begin();
        for (std::string_view name : leading) {
            check(it != res.end() && it->name_string() == name);
            ++it;
        }
        const std::string_view type = res[http::field::content_type];
        const std::size_t length = std::stoul(std::string(res[http::field::content_length]));
        if (status == 200) {
            check(bytes.size() >= length);
            const std::string_view body = bytes.substr(0, length);
            bytes.remove_prefix(length);
            if (type == "application/json") {
                // The state reply or the relay panel's counts.
                check((body.starts_with("{\"version\":") || body.starts_with("{\"live\":")) && body.ends_with("}\n"));
            } else {
                check(type == "text/html; charset=utf-8" && body == page);
            }
        } else {
            check(type == "text/plain; charset=utf-8");
            const std::string_view text = status == 404   ? "404 page not found\n"
                                          : status == 403 ? "forbidden\n"
                                                          : "431 Request Header Fields Too Large\n";
            check(length == text.size());
            if (bytes.starts_with(text)) bytes.remove_prefix(text.size());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t gamePort = heldGamePort();
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const tcp::endpoint serverAt = listener.local_endpoint();

    host::App app;
    async::Context root;
    int exits = 0;
    control::ControlEnv env;
    env.listenerAddress = std::string(listenerAddr);
    env.controlPath = std::string(controlPath);
    env.baseURL = "http://" + env.listenerAddress;
    env.app = &app;
    env.root = root.token();
    env.cancelRoot = [&exits] { ++exits; };
    env.executor = io.get_executor();
    env.page = page;
    env.portCheck = std::make_shared<host::GamePortCheck>(io.get_executor(), root.token(), gamePort);
    env.session.dial = [](std::string_view, std::stop_token, ws::RandomSource) -> asio::awaitable<dial::DialResult> {
        dial::DialResult r;
        r.ec = asio::error::connection_refused;
        co_return r;
    };
    control::HttpServer server(listener, {.handler = [&env](const control::HttpRequest& r) { return control::serveControl(env, r); },
                                       .headerTooLarge = control::headerTooLarge,
                                       .bodyLimit = control::maxStartBody,
                                       .accept = {}});
    asio::co_spawn(io, server.serve(), asio::detached);

    bool done = false;
    std::string replies;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tcp::socket client(io);
            error_code ec;
            co_await client.async_connect(serverAt, asio::redirect_error(asio::use_awaitable, ec));
            check(!ec);
            // The server may close before it has read everything; that is fine.
            co_await asio::async_write(client, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
            client.shutdown(tcp::socket::shutdown_send, ec);
            char buf[4096];
            for (;;) {
                const std::size_t n =
                    co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                replies.append(buf, n);
                if (ec) break;
            }
            // A reset leaves no TIME_WAIT behind, so that millions of runs do
            // not run out of ports.
            client.set_option(asio::socket_base::linger(true, 0), ec);
            client.close(ec);
            done = true;
        },
        asio::detached);
    while (!done && io.run_one()) {
    }
    check(done);
    server.close();
    // Let every session the requests started run to its end; only the exit
    // timers remain, and they are dropped with the io_context.
    while (io.poll() > 0) {
    }

    checkReplies(replies);

    // The lock is free: another thread can take it at once.
    auto taken = std::async(std::launch::async, [&app] { host::AppLock lock(app); });
    check(taken.wait_for(lockWait) == std::future_status::ready);

    host::AppLock lock(app);
    const host::UiState s = app.uiState;  // a copy, taken under the lock
    check(!(s.Busy && s.Active));
    check(static_cast<bool>(app.cancel) == (s.Busy || s.Active != nullptr));
    check(app.generation >= 0);
    check(s.Error.empty() || s.Error == control::badRecordText || s.Error == control::portFreeText ||
          s.Error == room::endTextDefault);
    return 0;
}
