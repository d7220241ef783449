#pragma once
// ByteStream over a plain TCP socket: the unencrypted ws:// transport, and
// the first leg of a proxy tunnel.
#include <boost/asio/ip/tcp.hpp>

#include "async/stream.hpp"

namespace kestrune::dial {

class TcpStream : public async::ByteStream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket s) : sock_(std::move(s)) {}
    boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                                 boost::system::error_code& ec) override;
    boost::asio::awaitable<void> writeAll(std::array<boost::asio::const_buffer, 2> bufs,
                                          boost::system::error_code& ec) override;
    void close() noexcept override;
    boost::asio::ip::tcp::socket& socket() { return sock_; }

private:
    boost::asio::ip::tcp::socket sock_;
};

}  // namespace kestrune::dial
