#pragma once
// Test support: an in-memory lobby connection. The test queues messages for
// the reader and inspects what writers sent; reads and writes honour their
// tokens as the real connection does.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "async/cancel.hpp"
#include "ws/message_stream.hpp"

namespace kestrune::test {

class FakeLobby : public ws::MessageStream {
public:
    explicit FakeLobby(boost::asio::any_io_executor ex) : wake_(ex) {}

    boost::asio::awaitable<ws::Message> read(std::stop_token token, boost::system::error_code& ec) override;
    boost::asio::awaitable<void> write(std::stop_token token, ws::MessageType type, std::span<const std::byte> data,
                                       boost::system::error_code& ec) override;
    void closeNow() noexcept override;

    void push(ws::MessageType type, std::vector<std::byte> data);
    void pushFrame(std::uint32_t player, std::string_view datagram);

    struct Sent {
        ws::MessageType type;
        std::vector<std::byte> data;
    };
    // Messages queued for the reader and not yet read.
    std::size_t pending() const { return inbox_.size(); }

    std::vector<Sent> sent;
    bool failWrites = false;
    // The next write fails with this error, or throws when it holds none.
    std::optional<boost::system::error_code> failNextWrite;
    bool closed = false;

private:
    async::Wakeup wake_;
    std::deque<Sent> inbox_;
    Sent current_;
};

}  // namespace kestrune::test
