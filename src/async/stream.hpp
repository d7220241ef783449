#pragma once
// An async byte stream, the one thing the WebSocket framing needs of its
// transport: plain TCP, or TLS from the seam in tls.hpp (OpenSSL or
// SChannel), under one framing code.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::async {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // One read of at least one byte; ec set on failure. One read may be
    // pending together with one write.
    virtual boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                                         boost::system::error_code& ec) = 0;
    // Writes all of both buffers (either may be empty), then returns.
    virtual boost::asio::awaitable<void> writeAll(std::array<boost::asio::const_buffer, 2> bufs,
                                                  boost::system::error_code& ec) = 0;
    // Closes the transport at once, with no goodbye of any layer; pending
    // operations fail promptly. Safe to call more than once.
    virtual void close() noexcept = 0;
};

// What a TLS backend saw of one connection, for the self-check. The backend
// fills what it knows during the start; the post-handshake counts grow while
// the stream is read. Everything is read and written on the loop's thread.
struct TlsFacts {
    std::string backend;   // "openssl" or "schannel"
    std::string protocol;  // "TLS1.2", "TLS1.3"
    std::string cipher;
    struct Certificate {
        std::string subject;
        std::string issuer;
    };
    std::vector<Certificate> chain;  // as verified: the server's certificate first
    bool verified = false;           // the chain and the name were accepted
    std::chrono::microseconds verifyTime{0};
    int certificatesSent = 0;        // by the server
    // Whether the check took a certificate from the network or the system's
    // URL cache: one the server did not send and no local store holds
    // (nullopt: the backend cannot tell; OpenSSL never fetches).
    std::optional<bool> fetched;
    // Post-handshake messages. OpenSSL: session tickets taken. SChannel:
    // each SEC_I_RENEGOTIATE from DecryptMessage, how many of them came with
    // SECBUFFER_EXTRA, and the status of every handshake step that followed.
    int sessionTickets = 0;
    int renegotiations = 0;
    int renegotiationsWithExtra = 0;
    std::vector<long> postHandshakeSteps;
};

// A connection's stream and whether it has been closed, shared by its reader
// and its writer queue, so that whichever side fails first closes it for both.
struct Transport {
    explicit Transport(std::unique_ptr<ByteStream> s) : stream(std::move(s)) {}
    void closeNow() noexcept {
        if (closed) return;
        closed = true;
        stream->close();
    }
    std::unique_ptr<ByteStream> stream;
    bool closed = false;
};

}  // namespace kestrune::async
