#include "control/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <vector>

#include "async/ascii.hpp"
#include "async/cancel.hpp"
#include "platform/platform.hpp"

namespace kestrune::control {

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

// Keeps the request line, every header field (a field may be far larger than
// Beast's own field storage allows, which is 64 KiB) and the first bytes of
// the body up to a limit.
class RequestParser : public http::basic_parser<true> {
public:
    explicit RequestParser(std::size_t bodyLimit) : bodyLimit_(bodyLimit) {
        header_limit(maxHeaderBytes);
        body_limit(boost::none);  // only the first bodyLimit bytes are kept
    }

    http::verb verb = http::verb::unknown;
    std::string method;
    std::string target;
    unsigned version = 11;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

private:
    void on_request_impl(http::verb v, beast::string_view methodText, beast::string_view targetText, int ver,
                         error_code&) override {
        verb = v;
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = static_cast<unsigned>(ver);
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = http::error::bad_method; }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
        fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view data, error_code& ec) override {
        const std::size_t room = bodyLimit_ - body.size();
        if (data.size() > room) {
            body.append(data.data(), room);
            ec = http::error::body_limit;  // the rest is not read
            return room;
        }
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
        return on_body_impl(data, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t bodyLimit_;
};

struct Body {
    bool arrived = true;
    bool keepAlive = true;
};

// Idle between requests: waits for the next request's first byte.
asio::awaitable<bool> awaitNextRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    if (buffer.size() != 0) co_return true;
    stream.expires_after(idleTimeout);
    error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(buffer.prepare(readChunk), asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
}

// Reads the body under its own deadline; the parser keeps its first bytes. A
// body over the limit is not read further, and the connection ends after the
// reply.
asio::awaitable<Body> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    Body body;
    body.keepAlive = parser.keep_alive();
    if (parser.is_done()) co_return body;
    async::Deadline limit(co_await asio::this_coro::executor, std::stop_token(), bodyTimeout);
    error_code ec;
    {
        // The socket stays open for the reply: the deadline only cancels the read.
        auto guard = async::onStop(limit.token(), [&stream]() noexcept {
            error_code ignored;
            stream.socket().cancel(ignored);
        });
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == http::error::body_limit) {
        body.keepAlive = false;
    } else if (ec) {
        body.arrived = false;
        body.keepAlive = false;
    }
    co_return body;
}

HttpRequest toHttpRequest(const RequestParser& parser, const Body& body) {
    HttpRequest request;
    request.method = parser.method;
    request.target = parser.target;
    for (const auto& [name, value] : parser.fields) request.headers.emplace_back(name, value);
    if (body.arrived) request.body = parser.body;
    return request;
}

asio::awaitable<bool> writeReply(beast::tcp_stream& stream, const HttpReply& reply, unsigned version,
                                 bool keepAlive, bool head) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = reply.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (head) res.body().clear();
    error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Stops sending, then reads and drops what the client still sends, for a while.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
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

std::string_view HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (async::asciiEqualFold(n, name)) return v;
    }
    return {};
}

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
            if (closed_ || !temporaryAcceptError(ec)) break;
            asio::steady_timer wait(ex, backoff);
            co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, maxBackoff);
            continue;
        }
        backoff = firstBackoff;
        platform::keepFromChildren(static_cast<std::uintptr_t>(socket.native_handle()));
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
    beast::tcp_stream stream(std::move(socket));
    // close() reaches every open connection; the entry goes on every way out.
    struct Registration {
        std::list<tcp::socket*>& open;
        std::list<tcp::socket*>::iterator entry;
        ~Registration() { open.erase(entry); }
    } registration{open_, open_.insert(open_.end(), &stream.socket())};
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        if (!first && !co_await awaitNextRequest(stream, buffer)) break;

        RequestParser parser(hooks_.bodyLimit);
        error_code ec;
        stream.expires_after(headerTimeout);
        co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        stream.expires_never();
        if (ec == http::error::header_limit && hooks_.headerTooLarge) {
            if (co_await writeReply(stream, hooks_.headerTooLarge(), 11, false, false)) {
                co_await lingeringClose(stream);
            }
            break;
        }
        if (ec) break;

        const Body body = co_await readBody(stream, buffer, parser);
        const HttpRequest request = toHttpRequest(parser, body);
        const HttpReply reply = co_await hooks_.handler(request);
        if (!co_await writeReply(stream, reply, parser.version, body.keepAlive, parser.verb == http::verb::head) ||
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

}  // namespace kestrune::control
