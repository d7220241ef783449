#pragma once
// Why a WebSocket operation failed, as values for boost::system::error_code.
#include <boost/system/error_code.hpp>
#include <type_traits>

namespace kestrune::async {

enum class Error {
    cancelled = 1,       // the operation's token stopped
    closed,              // the connection was closed (by us, or it broke)
    closing,             // a close frame has gone out or is queued: nothing may follow it
    peerClosed,          // the peer sent a close frame
    protocol,            // the peer broke the protocol; close 1002 was sent
    messageTooBig,       // a message passed the read limit; close 1009 was sent
    badUrl,
    handshake,           // the opening handshake reply was not acceptable
    badStatus,           // the handshake reply had a status other than 101
    proxy,               // no tunnel: the proxy gave no usable reply, a 5xx, or is not one we can use
    random,              // the secure random source failed
    tls,                 // the TLS handshake or a record failed
    certificate,         // the server's certificate was refused
    proxyRefused,        // the proxy answered the tunnel's request and refused it (407, 403, ...)
};

const boost::system::error_category& errorCategory();

inline boost::system::error_code make_error_code(Error e) {
    return {static_cast<int>(e), errorCategory()};
}

}  // namespace kestrune::async

template <>
struct boost::system::is_error_code_enum<kestrune::async::Error> : std::true_type {};
