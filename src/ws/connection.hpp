#pragma once
// One client WebSocket connection (RFC 6455) over a ByteStream: one reader
// and any number of writers at a time. Every message goes out as a single
// masked frame with FIN set, through the writer queue (writer_queue.hpp says
// what it guarantees); a close frame queues the same way. A ping is answered
// without holding up the read: its pong goes out ahead of the queued frames,
// between whole frames, or the connection is closed when it cannot within
// controlTimeout. A stop of a pending read, like a stop while a frame is
// going out, closes the connection at once without a close frame.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async/stream.hpp"
#include "ws/message_stream.hpp"
#include "ws/writer_queue.hpp"

namespace kestrune::ws {

// Every close frame we write, reading a control frame's payload, and a pong's
// way out each get this long.
inline constexpr std::chrono::seconds controlTimeout{5};

class Connection : public MessageStream {
public:
    // leftover: bytes that arrived behind the handshake reply.
    Connection(std::unique_ptr<async::ByteStream> stream, RandomSource random, std::span<const std::byte> leftover);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() override;

    // The largest message read whole; a longer one is refused with close 1009.
    void setReadLimit(std::size_t bytes);

    // The next whole data message, answering pings and a close frame on the way.
    boost::asio::awaitable<Message> read(std::stop_token token, boost::system::error_code& ec) override;

    // One whole message as one frame.
    boost::asio::awaitable<void> write(std::stop_token token, MessageType type, std::span<const std::byte> data,
                                       boost::system::error_code& ec) override;
    // first and then what more has ready, in one block of the batch: 32
    // frames at most, and more is asked only while the batch holds less
    // than 16 KiB.
    boost::asio::awaitable<void> writeRun(std::stop_token token, MessageType type, std::span<const std::byte> first,
                                          MoreMessages& more, boost::system::error_code& ec) override;

    // Sends a close frame (unless one was sent), waits at most controlTimeout
    // for the peer's while discarding what else arrives, then closes; closes
    // at once when token stops.
    // REQUIRES: no read is pending.
    boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason, std::stop_token token = {});

    // Closes the transport at once, with no close frame.
    void closeNow() noexcept override;

    // Queues a ping with payload (at most maxControlPayload bytes); it leaves
    // the way a pong does, ahead of the queued frames, and returns at once.
    // A write that fails closes the connection. False when no masking key
    // could be had; the connection is then closed.
    bool ping(const boost::asio::any_io_executor& ex, std::span<const std::byte> payload, std::uint64_t tag = 0);

    // From now on observer learns when each of our pings is handed to the
    // stream (by its tag) and sees every pong that arrives.
    void observePings(std::shared_ptr<PingObserver> observer);

    // Sends a close frame (unless one was sent) and returns once it is out or
    // failed, without reading: for a caller whose pending read then gets the
    // peer's close frame.
    boost::asio::awaitable<void> sendClose(std::uint16_t code, std::string_view reason);

    // What went each way, frames as on the wire (what TLS adds is not
    // counted), and what waits to go out.
    struct Traffic {
        std::uint64_t bytesRead = 0;
        std::uint64_t bytesWritten = 0;
        QueueState queued;
    };
    Traffic traffic() const { return {bytesRead_, writers_->bytesWritten(), writers_->waiting()}; }

    // When bytes last came in from the stream (the handshake's end before
    // the first read): whatever they were, they show the peer is there.
    std::chrono::steady_clock::time_point lastRead() const { return lastRead_; }

    bool isClosed() const { return transport_->closed; }
    // The status and reason of the peer's close frame, once one arrived (1005: no status).
    std::uint16_t peerCloseCode() const { return peerCloseCode_; }
    const std::string& peerCloseReason() const { return peerCloseReason_; }

private:
    struct FrameHeader {
        bool fin, rsv1, rsv2, rsv3, masked;
        std::uint8_t opcode;
        std::uint64_t length;
    };

    boost::asio::awaitable<bool> fill(std::size_t n, boost::system::error_code& ec);
    // A whole final data frame that is already buffered, taken without copying.
    bool takeBufferedMessage(Message& out);
    boost::asio::awaitable<bool> readHeader(FrameHeader& h, boost::system::error_code& ec);
    // Reads n payload bytes into out, or discards them when out is empty.
    boost::asio::awaitable<bool> readPayload(std::size_t n, std::byte* out, boost::system::error_code& ec);
    // The reason to close with 1002 for a header that breaks the framing
    // rules, or nothing. inMessage: a fragmented message is being read.
    static std::optional<std::string> headerError(const FrameHeader& h, bool inMessage);
    static std::optional<std::string> controlFrameError(const FrameHeader& h);
    static std::optional<std::string> dataFrameError(const FrameHeader& h, bool inMessage);
    // Appends a data frame's payload to the message being put together;
    // past the read limit, fails with 1009.
    boost::asio::awaitable<bool> readMessagePart(const FrameHeader& h, boost::system::error_code& ec);
    // Handles a control frame; false when the read must fail.
    boost::asio::awaitable<bool> handleControl(const FrameHeader& h, std::stop_token token,
                                               boost::system::error_code& ec);
    boost::asio::awaitable<void> writeControl(std::uint8_t opcode, std::span<const std::byte> payload,
                                              std::stop_token token, boost::system::error_code& ec);
    boost::asio::awaitable<void> writeClose(std::uint16_t code, std::string_view reason);
    // Sends close code+reason, closes, and sets ec to why.
    boost::asio::awaitable<void> fail(std::uint16_t code, std::string_view reason, boost::system::error_code& ec);

    std::shared_ptr<async::Transport> transport_;
    std::shared_ptr<WriterQueue> writers_;
    std::uint16_t peerCloseCode_ = 0;
    std::string peerCloseReason_;

    std::size_t readLimit_ = 32768;
    std::vector<std::byte> rbuf_;  // raw bytes from the stream
    std::size_t rpos_ = 0, rend_ = 0;
    std::chrono::steady_clock::time_point lastRead_ = std::chrono::steady_clock::now();
    std::uint64_t bytesRead_ = 0;
    std::shared_ptr<PingObserver> pingObserver_;
    std::vector<std::byte> message_;  // the message being put together

};

}  // namespace kestrune::ws
