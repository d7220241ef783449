#pragma once
// One client WebSocket connection (RFC 6455) over a ByteStream: one reader
// and any number of writers at a time. Every message goes out as a single
// masked frame with FIN set. Frames queue whole, in the order their writers
// asked, and the frames that writers queue in the same turn of the event loop
// leave together in one stream write (but while frames come one at a time,
// each goes at once); pong and close frames queue the same way, so they too
// go out only between whole frames. A writer waits for the write that
// carries its frame under its own token: a stop while the frame is still
// queued takes it out and fails that writer alone; a stop while it is going
// out, like a stop of a pending read, closes the connection at once without
// a close frame.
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

#include "ws/message_stream.hpp"
#include "ws/stream.hpp"

namespace kestrune::ws {

// Fills a buffer from the operating system's secure random source.
using RandomSource = bool (*)(std::span<std::byte>);

// Every close frame we write, and reading a ping together with its pong, get this long.
inline constexpr std::chrono::seconds controlTimeout{5};

class Connection : public MessageStream {
public:
    // leftover: bytes that arrived behind the handshake reply.
    Connection(std::unique_ptr<ByteStream> stream, RandomSource random, std::span<const std::byte> leftover);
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

    bool isClosed() const { return closed_; }
    // The status and reason of the peer's close frame, once one arrived (1005: no status).
    std::uint16_t peerCloseCode() const { return peerCloseCode_; }
    const std::string& peerCloseReason() const { return peerCloseReason_; }

private:
    struct FrameHeader {
        bool fin, rsv1, rsv2, rsv3, masked;
        std::uint8_t opcode;
        std::uint64_t length;
        std::array<std::byte, 4> mask;
    };

    // One writer's frames (one, or a run of them back to back); lives in its
    // writer's coroutine frame until the write returns.
    struct Writer {
        enum class State : std::uint8_t { queued, sending, sent, failed };
        using Wake = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;
        std::size_t offset = 0, size = 0;  // where in the queued batch
        State state = State::queued;
        bool leads = false;    // this writer hands batches to the stream now
        bool stopped = false;  // its token stopped while the frame was going out
        boost::system::error_code ec;
        std::optional<Wake> wake;  // set while it waits
    };
    // Frames laid out back to back for one stream write.
    struct Batch {
        std::vector<std::byte> bytes;
        std::size_t used = 0;
        std::vector<Writer*> writers;
    };

    boost::asio::awaitable<bool> fill(std::size_t n, boost::system::error_code& ec);
    // A whole final data frame that is already buffered, taken without copying.
    bool takeBufferedMessage(Message& out);
    boost::asio::awaitable<bool> readHeader(FrameHeader& h, boost::system::error_code& ec);
    // Reads n payload bytes into out (unmasking), or discards them when out is empty.
    boost::asio::awaitable<bool> readPayload(const FrameHeader& h, std::uint64_t offset, std::size_t n,
                                             std::byte* out, boost::system::error_code& ec);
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
    // Masks one frame onto the end of the queued batch; returns its size.
    std::size_t queueFrame(std::uint8_t opcode, std::span<const std::byte> payload,
                           const std::array<std::byte, 4>& mask);
    // Queues one frame, and the ones that more has ready behind it, and
    // returns once they have gone out, failed, or were taken back because
    // token stopped first.
    boost::asio::awaitable<void> sendFrame(std::uint8_t opcode, std::span<const std::byte> payload,
                                           std::stop_token token, boost::system::error_code& ec,
                                           MoreMessages* more = nullptr);
    // Writes queued batches until me's frame is done, then hands the lead on.
    // REQUIRES: me leads.
    boost::asio::awaitable<void> flush(Writer& me);
    void onWriterStop(Writer& w) noexcept;
    // Records w's outcome and wakes it, unless w is self (the caller).
    void finishWriter(Writer& w, Writer::State state, boost::system::error_code ec, const Writer* self);
    // Resumes w later on the loop if it waits.
    void wakeWriter(Writer& w);
    boost::asio::awaitable<void> writeControl(std::uint8_t opcode, std::span<const std::byte> payload,
                                              std::stop_token token, boost::system::error_code& ec);
    boost::asio::awaitable<void> writeClose(std::uint16_t code, std::string_view reason);
    // Sends close code+reason, closes, and sets ec to why.
    boost::asio::awaitable<void> fail(std::uint16_t code, std::string_view reason, boost::system::error_code& ec);
    bool nextMask(std::array<std::byte, 4>& mask);
    std::size_t putHeader(std::byte* out, std::uint8_t opcode, std::size_t length, const std::array<std::byte, 4>& mask);

    std::unique_ptr<ByteStream> stream_;
    RandomSource random_;
    bool closed_ = false;
    bool closeSent_ = false;
    std::uint16_t peerCloseCode_ = 0;
    std::string peerCloseReason_;

    std::size_t readLimit_ = 32768;
    std::vector<std::byte> rbuf_;  // raw bytes from the stream
    std::size_t rpos_ = 0, rend_ = 0;
    std::vector<std::byte> message_;  // the message being put together

    Batch queued_;   // frames waiting for the next stream write
    Batch sending_;  // frames of the stream write in progress
    bool leading_ = false;  // some writer leads; true whenever queued_ holds a frame
    int soloWaits_ = 0;   // waits for company in a row that found none
    int wentAtOnce_ = 0;  // frames that went at once since the last wait
    std::array<std::byte, 256> randomPool_{};
    std::size_t randomLeft_ = 0;
};

}  // namespace kestrune::ws
