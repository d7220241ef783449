#include "dial/tcp_stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrune::dial {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<std::size_t> TcpStream::readSome(asio::mutable_buffer into, error_code& ec) {
    co_return co_await sock_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> TcpStream::writeAll(std::array<asio::const_buffer, 2> bufs, error_code& ec) {
    co_await asio::async_write(sock_, bufs, asio::redirect_error(asio::use_awaitable, ec));
}

void TcpStream::close() noexcept {
    error_code ignored;
    // Cancelled first: Wine completes a send that waits for room, and a read
    // beside it, only when they are cancelled before the socket is closed.
    sock_.cancel(ignored);
    sock_.close(ignored);
}

}  // namespace kestrune::dial
