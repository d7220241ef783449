/*
 * Runs an HTTP server as coroutines: serve() accepts sockets and starts a detached
 * serveConnection() for each. A connection loops through waiting for a request, reading its
 * header, reading its body, calling the handler and writing the reply, until an error or a reply
 * that ends keep-alive. The connections share open_ and closed_ with close(), without a lock, so
 * close() must run on the thread that runs the coroutines. Closing a socket makes its pending
 * operation fail, and that failure is what ends the loop.
 */
#include "host/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <vector>

#include "platform/platform.hpp"

namespace kestrune::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t readChunk = 4096;
constexpr std::chrono::milliseconds firstBackoff{5};
constexpr std::chrono::seconds maxBackoff{1};
// After refusing an oversized header, what the client still sends is read
// and dropped for a while, so that closing does not reset the connection
// before the client has read the refusal.
constexpr std::chrono::seconds lingerTimeout{2};
constexpr std::size_t lingerBytes = 8 * 1024 * 1024;

using Parser = http::request_parser<http::buffer_body>;

// What readBody() hands on. A body cut at the limit still counts as arrived; only a failed read
// clears that flag.
struct Body {
    std::vector<char> kept;
    bool arrived = true;
    bool keepAlive = true;
};

// Idle between requests: waits for the next request's first byte.
asio::awaitable<bool> awaitNextRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    // Bytes left from the previous read may already begin the next request, as with a pipelining
    // client; waiting for the socket then could stall.
    if (buffer.size() != 0) co_return true;
    stream.expires_after(idleTimeout);
    error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(readChunk), asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec) co_return false;
    // prepare() only reserves room; without the commit the parser would never see these bytes.
    buffer.commit(n);
    co_return true;
}

// Reads the body under its own deadline, keeping the first limit bytes. The
// deadline cancels the read but leaves the socket open for the reply.
asio::awaitable<Body> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                               std::size_t limit) {
    Body body;
    body.keepAlive = parser.get().keep_alive();
    // Sized in full before reading, because the parser writes through a raw pointer into this
    // storage, which must not move meanwhile.
    body.kept.resize(limit);
    std::size_t got = 0;
    if (!parser.is_done()) {
        // The flag keeps a deadline that fired just as the body completed
        // from touching later operations (or a stream that has gone).
        auto waiting = std::make_shared<bool>(true);
        asio::steady_timer deadline(co_await asio::this_coro::executor, bodyTimeout);
        deadline.async_wait([&stream, waiting](const error_code& e) {
            if (!e && *waiting) stream.socket().cancel();
        });
        while (!parser.is_done()) {
            // The parser lowers size as it fills the window, so got is the capacity minus what is
            // left. With a limit of 10 and a 25-byte body, size falls to 0, got becomes 10 and the
            // parser is not done.
            parser.get().body().data = body.kept.data() + got;
            parser.get().body().size = body.kept.size() - got;
            error_code ec;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            got = body.kept.size() - parser.get().body().size;
            // need_buffer only says that the window is full; the test on got below decides what
            // follows.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) {
                body.arrived = false;
                body.keepAlive = false;
                break;
            }
            if (got == body.kept.size() && !parser.is_done()) {
                body.keepAlive = false;  // the rest is not read; the connection ends after the reply
                break;
            }
        }
        *waiting = false;
        deadline.cancel();
    }
    body.kept.resize(got);
    co_return body;
}

HttpRequest toHttpRequest(const http::request<http::buffer_body>& req, const Body& body) {
    HttpRequest request;
    request.method = req.method_string();
    request.target = req.target();
    for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
    // After a failed read the partial bytes are withheld and request.body keeps its default.
    if (body.arrived) request.body = std::string_view(body.kept.data(), body.kept.size());
    return request;
}

asio::awaitable<bool> writeReply(beast::tcp_stream& stream, const HttpReply& reply, unsigned version,
                                 bool keepAlive, bool head) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    // insert() adds a field even if the name is already there, so repeated reply headers all go
    // out.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    // Cleared only after prepare_payload(), so a HEAD reply to a 120-byte page still says
    // Content-Length: 120 but carries no body.
    if (head) res.body().clear();
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Stops sending, then reads and drops what the client still sends, for a while.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once for the whole loop, so a client that keeps trickling bytes does not extend it.
    stream.expires_after(lingerTimeout);
    std::vector<char> scratch(readChunk * 4);
    for (std::size_t dropped = 0; dropped < lingerBytes;) {
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        dropped += n;
    }
    stream.expires_never();
}

}  // namespace

// Names compare without regard to case and the first match wins. A missing header gives an empty
// view, as does one with an empty value.
std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (beast::iequals(n, name)) return v;
    }
    return {};
}

// Shortages of descriptors or memory, and connections that died before being accepted, may pass;
// any other error ends serve().
bool temporaryAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::try_again;
}

HttpServer::HttpServer(tcp::acceptor& listener, Hooks hooks) : listener_(listener), hooks_(std::move(hooks)) {
    if (!hooks_.accept) {
        hooks_.accept = [](tcp::acceptor& l, error_code& ec) -> asio::awaitable<tcp::socket> {
            co_return co_await l.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        };
    }
}

asio::awaitable<void> HttpServer::serve() {
    const auto ex = co_await asio::this_coro::executor;
    auto backoff = std::chrono::steady_clock::duration(firstBackoff);
    while (!closed_) {
        error_code ec;
        tcp::socket socket = co_await hooks_.accept(listener_, ec);
        if (ec) {
            // close() may have run while the accept was suspended, so closed_ is tested again
            // before the error is judged.
            if (closed_ || !temporaryAcceptError(ec)) break;
            asio::steady_timer wait(ex, backoff);
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Successive failures wait 5, 10, 20 and so on up to 640 ms, then 1 s, as 1280 ms is
            // capped. A close() during a wait is noticed when the timer ends.
            backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, maxBackoff);
            continue;
        }
        backoff = firstBackoff;
        platform::keepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
        // Detached, so connections can outlast serve(); the server object must outlive them, since
        // they use open_ and hooks_.
        asio::co_spawn(ex, serveConnection(std::move(socket)), asio::detached);
    }
}

void HttpServer::close() {
    // Set before the listener closes, so that the aborted accept finds it true. Entries stay in
    // open_ until each connection's own coroutine removes them.
    closed_ = true;
    error_code ignored;
    listener_.close(ignored);
    for (tcp::socket* s : open_) s->close(ignored);
}

asio::awaitable<void> HttpServer::serveConnection(tcp::socket socket) {
    // Declared before the registration and so destroyed after it: the pointer leaves open_ while
    // the socket still exists.
    beast::tcp_stream stream(std::move(socket));
    // close() reaches every open connection; the entry goes on every way out.
    struct Registration {
        std::list<tcp::socket*>& open;
        std::list<tcp::socket*>::iterator entry;
        ~Registration() { open.erase(entry); }
    } registration{open_, open_.insert(open_.end(), &stream.socket())};
    // Lives across requests, because a read can bring in bytes that belong to the next one.
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        // A new connection skips the idle wait, so its first header has to arrive within
        // headerTimeout of the start.
        if (!first && !co_await awaitNextRequest(stream, buffer)) break;

        Parser parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(boost::none);  // only the first bodyLimit bytes are kept
        error_code ec;
        stream.expires_after(headerTimeout);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        if (ec == http::error::header_limit && hooks_.headerTooLarge) {
            // The header was not fully parsed, so the reply assumes version 11 (HTTP/1.1) and ends
            // the connection.
            if (co_await writeReply(stream, hooks_.headerTooLarge(), 11, false, false)) {
                co_await lingeringClose(stream);
            }
            break;
        }
        if (ec) break;

        const Body body = co_await readBody(stream, buffer, parser, hooks_.bodyLimit);
        const auto& req = parser.get();
        // The handler is a plain call, so the loop's thread is held until it returns. It also runs
        // when the body failed to arrive.
        const HttpReply reply = hooks_.handler(toHttpRequest(req, body));
        if (!co_await writeReply(stream, reply, req.version(), body.keepAlive, req.method() == http::verb::head) ||
            !body.keepAlive) {
            break;
        }
    }
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

asio::awaitable<void> runServer(HttpServer& server, std::function<void()> cancelRoot) {
    co_await server.serve();
    cancelRoot();
}

}  // namespace kestrune::host
