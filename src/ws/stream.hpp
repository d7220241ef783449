#pragma once
// An async byte stream, the one thing the WebSocket framing needs of its
// transport: plain TCP, or TLS from the seam in tls.hpp (OpenSSL or
// SChannel), under one framing code.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <cstddef>
#include <memory>

namespace kestrune::ws {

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

}  // namespace kestrune::ws
