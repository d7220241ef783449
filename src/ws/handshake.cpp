#include "ws/handshake.hpp"

#include "async/ascii.hpp"

#include <algorithm>
#include <cctype>

#include "ws/sha1.hpp"

namespace kestrune::ws {

namespace http = boost::beast::http;

std::string acceptFor(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input(key);
    input += guid;
    return base64(sha1(std::as_bytes(std::span(input))));
}

std::string handshakeRequest(const Url& u, std::string_view key) {
    std::string r;
    r.reserve(256);
    r += "GET ";
    r += u.target;
    r += " HTTP/1.1\r\nHost: ";
    r += u.hostHeader();
    r += "\r\nUser-Agent: ";
    r += userAgent;
    r += "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    r += key;
    r += "\r\n\r\n";
    return r;
}

bool headerHasToken(const http::fields& f, http::field name, std::string_view token) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    for (auto [it, end] = f.equal_range(name); it != end; ++it) {
        std::string_view v = it->value();
        while (true) {
            const std::size_t comma = v.find(',');
            if (async::asciiEqualFold(trim(v.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool acceptableUpgrade(const http::response_header<>& reply, std::string_view key) {
    if (reply.result_int() != 101) return false;
    if (!headerHasToken(reply, http::field::connection, "upgrade")) return false;
    if (!headerHasToken(reply, http::field::upgrade, "websocket")) return false;
    if (reply.count(http::field::sec_websocket_protocol) > 0) return false;
    if (reply.count(http::field::sec_websocket_extensions) > 0) return false;
    auto accept = reply.equal_range(http::field::sec_websocket_accept);
    if (std::distance(accept.first, accept.second) != 1) return false;
    return accept.first->value() == acceptFor(key);
}

}  // namespace kestrune::ws
