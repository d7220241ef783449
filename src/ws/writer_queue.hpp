#pragma once
// The write side of a client WebSocket connection: any number of writers at
// a time, each masking its frames (one, or a run of them) into one queue.
//
// - Whole frames: the stream only ever gets whole frames, and a writer's run
//   stays one block; a pong goes out only between whole frames too.
// - Order: frames leave in the order their writers queued them. The
//   exceptions are the pong and our own ping, which go ahead of every queued
//   frame, in the next stream write.
// - Who leads: the first writer that finds nobody leading writes batches
//   until its own frames are out, then hands the lead to the oldest queued
//   writer. Writers of one turn of the event loop leave in one stream write
//   (while frames come one at a time, each goes at once).
// - What a stop takes back: a writer whose token stops while its frames are
//   still queued gets them taken out and fails alone; one whose frames are
//   going out closes the transport, since part of a frame may be on the wire.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "async/stream.hpp"
#include "ws/message_stream.hpp"
#include "ws/round_trips.hpp"

namespace kestrune::ws {

// Fills a buffer from the operating system's secure random source.
using RandomSource = bool (*)(std::span<std::byte>);

inline constexpr std::size_t maxControlPayload = 125;

// What waits to be taken by the stream: frames queued, and those of a stream
// write that has not yet returned.
struct QueueState {
    std::size_t bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> oldest;  // when the oldest of them was queued
};

// Lives in a shared_ptr: a pong's write may outlast the connection's owner.
class WriterQueue : public std::enable_shared_from_this<WriterQueue> {
public:
    WriterQueue(std::shared_ptr<async::Transport> transport, RandomSource random);
    WriterQueue(const WriterQueue&) = delete;
    WriterQueue& operator=(const WriterQueue&) = delete;

    // Queues one frame, and the ones that more has ready behind it (32 at
    // most, asked for only while the batch holds less than 16 KiB), and
    // returns once they have gone out, failed, or were taken back because
    // token stopped first. Fails with Error::closing once a close frame is
    // queued: nothing may follow it.
    boost::asio::awaitable<void> send(std::uint8_t opcode, std::span<const std::byte> payload, std::stop_token token,
                                      boost::system::error_code& ec, MoreMessages* more = nullptr);

    // Queues the pong for the latest ping (payload: at most
    // maxControlPayload bytes), in place of one that has not yet gone out,
    // and returns at once: the current leader takes it along, or a task of
    // its own on ex writes it. When no pong has gone out within limit of the
    // first ping that is still unanswered, the transport is closed. Nothing
    // is queued once a close frame is. False when no masking key could be
    // had; the transport is then closed.
    bool queuePong(const boost::asio::any_io_executor& ex, std::span<const std::byte> payload,
                   std::chrono::steady_clock::duration limit);

    // Queues a ping of ours (payload: at most maxControlPayload bytes) the
    // way a pong goes: ahead of the queued frames, between whole frames, in
    // place of one of ours that has not yet gone out; returns at once. A
    // failed write closes the transport, as for any frame. Nothing is queued
    // once a close frame is. False when no masking key could be had; the
    // transport is then closed. The observer, if any, learns when the ping
    // with tag is handed to the stream.
    bool queuePing(const boost::asio::any_io_executor& ex, std::span<const std::byte> payload,
                   std::uint64_t tag = 0);
    void observePings(std::shared_ptr<PingObserver> observer) { pingObserver_ = std::move(observer); }

    bool closeQueued() const { return closeQueued_; }

    // Bytes of frames that the stream has taken whole, since the start.
    std::uint64_t bytesWritten() const { return bytesWritten_; }
    QueueState waiting() const;

private:
    // One writer's frames; lives in its writer's coroutine frame until send returns.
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
        std::chrono::steady_clock::time_point since;  // when its first writer queued
    };
    static constexpr std::size_t maxHeader = 14;
    // A masked control frame.
    struct ControlFrame {
        std::array<std::byte, 2 + 4 + maxControlPayload> bytes;
        std::size_t size = 0;
    };

    // Masks one frame onto the end of the queued batch; returns its size.
    std::size_t queueFrame(std::uint8_t opcode, std::span<const std::byte> payload,
                           const std::array<std::byte, 4>& mask);
    // Writes batches until me's frames are done (me: none for the control
    // frames' own task, which writes while only they wait), then hands the
    // lead on.
    // REQUIRES: the caller leads.
    boost::asio::awaitable<void> flush(Writer* me);
    static boost::asio::awaitable<void> leadControl(std::shared_ptr<WriterQueue> self);
    // Takes the lead for a task that writes the queued pong and ping.
    // REQUIRES: nobody leads.
    void startControlLeader();
    bool controlWaiting() const { return pongQueued_.size > 0 || pingQueued_.size > 0; }
    // Masks a control frame into slot; false when no masking key could be had.
    bool putControl(ControlFrame& slot, std::uint8_t opcode, std::span<const std::byte> payload);
    // The time limit for the queued pong, or none when no pong waits.
    void armPongLimit();
    void onWriterStop(Writer& w) noexcept;
    // Records w's outcome and wakes it, unless w is self (the caller).
    void finishWriter(Writer& w, Writer::State state, boost::system::error_code ec, const Writer* self);
    // Resumes w later on the loop if it waits.
    void wakeWriter(Writer& w);
    bool nextMask(std::array<std::byte, 4>& mask);

    std::shared_ptr<async::Transport> transport_;
    RandomSource random_;
    Batch queued_;   // frames waiting for the next stream write
    Batch sending_;  // frames of the stream write in progress
    ControlFrame pongQueued_;  // size 0: no pong waits
    ControlFrame pingQueued_;  // size 0: no ping of ours waits
    // The pong and the ping of the stream write in progress, back to back.
    std::array<std::byte, 2 * sizeof(ControlFrame::bytes)> controlSending_;
    bool pongSending_ = false;
    std::chrono::steady_clock::time_point pongQueuedAt_;
    std::chrono::steady_clock::time_point pingQueuedAt_;
    std::uint64_t pingQueuedTag_ = 0;
    std::shared_ptr<PingObserver> pingObserver_;
    // The stream write in progress, if any: its bytes and its oldest frame's queue time.
    bool writing_ = false;
    std::size_t writingBytes_ = 0;
    std::chrono::steady_clock::time_point writingSince_;
    std::uint64_t bytesWritten_ = 0;
    std::chrono::steady_clock::duration pongLimitAfter_{};
    std::optional<boost::asio::any_io_executor> executor_;
    std::optional<boost::asio::steady_timer> pongLimit_;
    std::uint64_t pongLimitRuns_ = 0;  // names the latest wait; an earlier one's completion is stale
    bool leading_ = false;  // some writer leads; true whenever queued_ holds a frame
    bool closeQueued_ = false;
    int soloWaits_ = 0;   // waits for company in a row that found none, up to the count that matters
    int wentAtOnce_ = 0;  // frames that went at once since the last wait
    std::array<std::byte, 256> randomPool_{};
    std::size_t randomLeft_ = 0;
};

}  // namespace kestrune::ws
