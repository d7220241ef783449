#pragma once
// The one TLS seam of the WebSocket client. tls_openssl.cpp (OpenSSL) and
// tls_schannel_*.cpp (the system's SChannel) implement it; the build picks one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <stop_token>
#include <string>

#include "async/stream.hpp"

namespace kestrune::tls {

// Runs a TLS 1.2-or-later client handshake on a connected socket and returns
// the encrypted stream. The floor is the backend's own, whatever the system
// is configured to allow: OpenSSL's minimum version, and SChannel's
// negotiated protocol read back before anything is sent. host is sent as SNI (when it is a name) and the
// server's certificate must chain to a trusted root and name host (a name or
// an IP address; a wildcard only as a whole label). TLS 1.2 renegotiation is
// refused. Trusted roots, by backend:
//  - OpenSSL (Linux): OpenSSL's defaults. SSL_CERT_FILE names the bundle file
//    in place of the default one, and the system's hashed folder (or the one
//    SSL_CERT_DIR names) stays trusted beside it.
//  - SChannel (Windows): the system's roots and, beside them, the
//    certificates of the PEM file that KESTRUNE_CA_FILE names. SSL_CERT_FILE
//    and SSL_CERT_DIR mean nothing there: other software sets them
//    machine-wide for OpenSSL, and they would replace the system's store.
// A stop of token closes the socket and fails the start at once, the
// certificate check included. On failure ec is set and nullptr returned.
// facts, when given, receives what the backend saw (async::TlsFacts), on failure
// too, as far as the start got; the stream keeps it up to date.
boost::asio::awaitable<std::unique_ptr<async::ByteStream>> startTls(boost::asio::ip::tcp::socket sock, const std::string& host,
                                                             std::stop_token token, boost::system::error_code& ec,
                                                             std::shared_ptr<async::TlsFacts> facts = nullptr);

}  // namespace kestrune::tls
