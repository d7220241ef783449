#pragma once
// The client side of the RFC 6455 opening handshake, without I/O.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ws/base64.hpp"
#include "ws/url.hpp"

namespace kestrune::ws {

inline constexpr std::string_view userAgent = "kestrune-host/1.0";

// The Sec-WebSocket-Accept value that a server must send for key.
std::string acceptFor(std::string_view key);

// The GET request for u with the handshake headers and nothing else but Host
// and User-Agent.
std::string handshakeRequest(const Url& u, std::string_view key);

// True when the header field holds token in its comma-separated list,
// ignoring letter case; several fields of the name count together.
bool headerHasToken(const boost::beast::http::fields& f, boost::beast::http::field name, std::string_view token);

// True for an acceptable 101 reply to a request made with key.
bool acceptableUpgrade(const boost::beast::http::response_header<>& reply, std::string_view key);

}  // namespace kestrune::ws
