// libFuzzer target for the WebSocket frame reader: the input is what a lobby
// sends after the handshake, fed in pieces; every reply the client writes is
// dropped. Reads run until the connection fails.
// Build (clang 14 miscompiles Asio's coroutines with -g, hence none):
//   clang++ -std=c++20 -O1 -fsanitize=fuzzer,address -Isrc -DBOOST_ASIO_SEPARATE_COMPILATION \
//     -DBOOST_BEAST_SEPARATE_COMPILATION fuzz/frame_reader_fuzz.cpp src/ws/*.cpp -lssl -lcrypto -o frame_reader_fuzz
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "async/cancel.hpp"
#include "ws/connection.hpp"

namespace asio = boost::asio;

namespace {

class MemoryStream : public kestrune::async::ByteStream {
public:
    MemoryStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer into, boost::system::error_code& ec) override {
        if (closed_ || pos_ == size_) {
            ec = asio::error::eof;
            co_return 0;
        }
        // Pieces of varying size, so that frames straddle reads.
        std::size_t n = std::min({into.size(), size_ - pos_, static_cast<std::size_t>(1 + data_[pos_] % 97)});
        std::memcpy(into.data(), data_ + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<void> writeAll(std::array<asio::const_buffer, 2>, boost::system::error_code& ec) override {
        ec = closed_ ? asio::error::broken_pipe : boost::system::error_code{};
        co_return;
    }
    void close() noexcept override { closed_ = true; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool closed_ = false;
};

bool zeros(std::span<std::byte> out) {
    std::memset(out.data(), 0, out.size());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    auto conn = std::make_shared<kestrune::ws::Connection>(
        std::make_unique<MemoryStream>(data, size), &zeros, std::span<const std::byte>{});
    conn->setReadLimit(2052);
    asio::co_spawn(
        io,
        [conn]() -> asio::awaitable<void> {
            kestrune::async::Context ctx;
            boost::system::error_code ec;
            while (!ec) {
                auto m = co_await conn->read(ctx.token(), ec);
                if (!ec && m.data.size() > 2052) __builtin_trap();
            }
        },
        asio::detached);
    io.run();
    return 0;
}
