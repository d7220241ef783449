#pragma once
// ByteStream over plain TCP and over OpenSSL TLS, with the connect steps that
// make them.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <stop_token>
#include <string>

#include "ws/stream.hpp"

namespace kestrune::ws {

class TcpStream : public ByteStream {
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

class TlsStream : public ByteStream {
public:
    TlsStream(boost::asio::ip::tcp::socket s, std::shared_ptr<boost::asio::ssl::context> ctx);
    // The TLS handshake for host, verified against the context's roots.
    boost::asio::awaitable<void> handshake(const std::string& host, boost::system::error_code& ec);
    boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                                 boost::system::error_code& ec) override;
    boost::asio::awaitable<void> writeAll(std::array<boost::asio::const_buffer, 2> bufs,
                                          boost::system::error_code& ec) override;
    void close() noexcept override;

private:
    std::shared_ptr<boost::asio::ssl::context> ctx_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls_;
};

// A client context: system roots (SSL_CERT_FILE / SSL_CERT_DIR honoured),
// peer verification, TLS 1.2 at least.
std::shared_ptr<boost::asio::ssl::context> makeClientContext(boost::system::error_code& ec);

}  // namespace kestrune::ws
