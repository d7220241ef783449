#pragma once
// What a relay needs of a message connection: one reader, many writers, and
// an immediate close. ws::Connection is the real one; tests supply others.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

namespace kestrune::ws {

enum class MessageType : std::uint8_t { text = 1, binary = 2 };

struct Message {
    MessageType type = MessageType::binary;
    // Valid until the next read; lives in the connection's own buffer.
    std::span<const std::byte> data;
};

class MessageStream {
public:
    virtual ~MessageStream() = default;
    // The next whole data message. When token stops while it waits, the
    // connection is closed and the read fails.
    virtual boost::asio::awaitable<Message> read(std::stop_token token, boost::system::error_code& ec) = 0;
    // One whole message. A writer whose token stops while it waits for its
    // turn fails alone; one whose frame is going out closes the connection.
    virtual boost::asio::awaitable<void> write(std::stop_token token, MessageType type,
                                               std::span<const std::byte> data, boost::system::error_code& ec) = 0;
    // Closes at once, with no close frame.
    virtual void closeNow() noexcept = 0;
};

}  // namespace kestrune::ws
