#pragma once
// The one TLS seam of the WebSocket client. tls_openssl.cpp (OpenSSL) and
// tls_schannel.cpp (the system's SChannel) implement it; the build picks one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <stop_token>
#include <string>

#include "ws/stream.hpp"

namespace kestrune::ws {

// Runs a TLS 1.2-or-later client handshake on a connected socket and returns
// the encrypted stream. host is sent as SNI (when it is a name) and the
// server's certificate must chain to a trusted root and name host (a name or
// an IP address). Trusted roots are the system's, or only the certificates
// of the PEM file named by SSL_CERT_FILE when that is set. A stop of token
// closes the socket and fails the handshake at once. On failure ec is set
// and nullptr returned.
boost::asio::awaitable<std::unique_ptr<ByteStream>> startTls(boost::asio::ip::tcp::socket sock, const std::string& host,
                                                             std::stop_token token, boost::system::error_code& ec);

}  // namespace kestrune::ws
