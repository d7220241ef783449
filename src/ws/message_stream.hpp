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

// The messages that a writer has ready behind the one it writes.
class MoreMessages {
public:
    // The next message that is ready now, valid until the next call; empty
    // when none is.
    virtual std::span<const std::byte> next() = 0;

protected:
    ~MoreMessages() = default;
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
    // first, then the messages that more has ready, in order, as write does
    // each. A stream may send them together and stop asking more early.
    virtual boost::asio::awaitable<void> writeRun(std::stop_token token, MessageType type,
                                                  std::span<const std::byte> first, MoreMessages& more,
                                                  boost::system::error_code& ec) {
        co_await write(token, type, first, ec);
        while (!ec) {
            const std::span<const std::byte> next = more.next();
            if (next.empty()) break;
            co_await write(token, type, next, ec);
        }
    }
    // Closes at once, with no close frame.
    virtual void closeNow() noexcept = 0;
};

}  // namespace kestrune::ws
