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
#include <array>
#include <memory>

namespace kestrune::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t maxHeaderBytes = 64 * 1024;
constexpr std::size_t readChunk = 4096;
constexpr std::chrono::milliseconds firstBackoff{5};
constexpr std::chrono::seconds maxBackoff{1};

// Accept errors after which a server tries again, as the usual HTTP servers do.
bool temporary(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::try_again;
}

std::string_view firstField(const http::fields& f, std::string_view name) {
    const auto it = f.find(name);
    return it == f.end() ? std::string_view{} : std::string_view(it->value());
}

}  // namespace

asio::awaitable<void> HttpServer::serve() {
    const auto ex = co_await asio::this_coro::executor;
    auto backoff = std::chrono::steady_clock::duration(firstBackoff);
    while (!closed_) {
        error_code ec;
        tcp::socket socket = co_await listener_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (closed_ || !temporary(ec)) break;
            asio::steady_timer wait(ex, backoff);
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, maxBackoff);
            continue;
        }
        backoff = firstBackoff;
        asio::co_spawn(ex, serveConnection(std::move(socket)), asio::detached);
    }
}

void HttpServer::close() {
    closed_ = true;
    error_code ignored;
    listener_.close(ignored);
    for (tcp::socket* s : open_) s->close(ignored);
}

asio::awaitable<void> HttpServer::serveConnection(tcp::socket socket) {
    const auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(std::move(socket));
    const auto registered = open_.insert(open_.end(), &stream.socket());
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
        error_code ec;
        if (!first && buffer.size() == 0) {
            // Idle between requests: wait for the next request's first byte.
            stream.expires_after(idleTimeout);
            const std::size_t n = co_await stream.async_read_some(buffer.prepare(readChunk),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            buffer.commit(n);
        }
        first = false;

        http::request_parser<http::buffer_body> parser;
        parser.header_limit(maxHeaderBytes);
        parser.body_limit(boost::none);  // only the first maxStartBody bytes are kept
        stream.expires_after(headerTimeout);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        if (ec) break;

        std::array<char, maxStartBody> body;
        std::size_t got = 0;
        bool bodyArrived = true;
        bool keepAlive = parser.get().keep_alive();
        if (!parser.is_done()) {
            // A deadline that cancels the read but leaves the socket open for the reply.
            // The flag keeps a deadline that fired just as the body completed
            // from touching later operations (or a stream that has gone).
            auto waiting = std::make_shared<bool>(true);
            asio::steady_timer deadline(ex, bodyTimeout);
            deadline.async_wait([&stream, waiting](const error_code& e) {
                if (!e && *waiting) stream.socket().cancel();
            });
            while (!parser.is_done()) {
                parser.get().body().data = body.data() + got;
                parser.get().body().size = body.size() - got;
                co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                got = body.size() - parser.get().body().size;
                if (ec == http::error::need_buffer) ec = {};
                if (ec) {
                    bodyArrived = false;
                    keepAlive = false;
                    break;
                }
                if (got == body.size() && !parser.is_done()) {
                    keepAlive = false;  // the rest is not read; the connection ends after the reply
                    break;
                }
            }
            *waiting = false;
            deadline.cancel();
        }

        const auto& req = parser.get();
        ControlRequest request;
        request.method = req.method_string();
        request.target = req.target();
        request.host = firstField(req, "Host");
        request.origin = firstField(req, "Origin");
        request.marker = firstField(req, markerHeader);
        if (bodyArrived) request.body = std::string_view(body.data(), got);
        const ControlReply reply = handler_(request);

        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        res.body() = reply.body;
        res.keep_alive(keepAlive);
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keepAlive) break;
    }
    open_.erase(registered);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

asio::awaitable<void> runServer(HttpServer& server, std::function<void()> cancelRoot) {
    co_await server.serve();
    cancelRoot();
}

}  // namespace kestrune::host
