#pragma once
// Our own pings on one connection and the pongs that answer them. Each ping
// carries a payload that names it, so a pong is matched to its own ping
// whatever went out between (RFC 6455 lets a peer answer only the latest of
// several). A ping is lost when no pong has named it within pingLostAfter of
// the moment its frame was handed to the stream (or, for one that never left,
// of the moment it was queued; one replaced in the queue before it left is
// lost at once). A pong that names no ping of ours still waiting, a late one
// included, is ignored. The round trip runs from the ping's hand-over to the
// pong's arrival, both on the monotonic clock.
//
// Used on the loop's one thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kestrune::ws {

inline constexpr std::chrono::seconds pingLostAfter{5};
// The round trips that the figures summarise, and the losses counted as recent.
inline constexpr std::chrono::minutes roundTripWindow{2};
inline constexpr std::chrono::minutes recentLossWindow{1};

// What the writer queue and the reader tell about our pings.
class PingObserver {
public:
    virtual ~PingObserver() = default;
    // The frame of the ping queued with tag is being handed to the stream.
    virtual void pingHanded(std::uint64_t tag, std::chrono::steady_clock::time_point at) = 0;
    // A pong arrived with payload.
    virtual void pongArrived(std::span<const std::byte> payload, std::chrono::steady_clock::time_point at) = 0;
};

struct RoundTripFigures {
    using Duration = std::chrono::steady_clock::duration;
    std::optional<Duration> latest;  // the latest pong's, however old; none before the first
    // Over the pongs that arrived within roundTripWindow; none when there were none.
    std::optional<Duration> lowest, median, highest;
    std::uint64_t sent = 0;      // pings issued
    std::uint64_t answered = 0;  // matched pongs
    std::uint64_t lost = 0;
    std::uint64_t lostRecently = 0;  // decided lost within recentLossWindow
    // Pings without an answer in a row, counting back from the newest decided one.
    std::uint64_t lostInRow = 0;
};

class RoundTrips final : public PingObserver {
public:
    explicit RoundTrips(std::chrono::steady_clock::duration lostAfter = pingLostAfter) : lostAfter_(lostAfter) {}

    struct Ping {
        std::uint64_t tag;
        std::string payload;  // at most a control frame's payload
    };

    // A new ping, to be queued with its tag and payload. A ping issued before
    // it that has not yet been handed over was replaced in the queue: lost.
    Ping issue(std::chrono::steady_clock::time_point now);

    void pingHanded(std::uint64_t tag, std::chrono::steady_clock::time_point at) override;
    void pongArrived(std::span<const std::byte> payload, std::chrono::steady_clock::time_point at) override;

    // The figures as of now; decides the pings whose time ran out.
    RoundTripFigures figures(std::chrono::steady_clock::time_point now);

    // When the oldest ping still waiting runs out of time, if one waits.
    std::optional<std::chrono::steady_clock::time_point> nextDecision() const;

private:
    struct Waiting {
        std::uint64_t tag;
        std::chrono::steady_clock::time_point queuedAt;
        std::optional<std::chrono::steady_clock::time_point> handedAt;
        std::chrono::steady_clock::time_point start() const { return handedAt.value_or(queuedAt); }
    };
    struct Answer {
        std::chrono::steady_clock::time_point at;
        std::chrono::steady_clock::duration took;
    };

    void settle(std::chrono::steady_clock::time_point now);
    void lose(std::uint64_t tag, std::chrono::steady_clock::time_point at);
    void decided(std::uint64_t tag, bool answered);
    void prune(std::chrono::steady_clock::time_point now);

    std::chrono::steady_clock::duration lostAfter_;
    std::uint64_t nextTag_ = 1;
    std::deque<Waiting> waiting_;  // in the order issued
    std::deque<Answer> answers_;   // within roundTripWindow
    std::deque<std::chrono::steady_clock::time_point> losses_;  // within recentLossWindow
    // The latest pings decided, by tag: whether each was answered.
    std::deque<std::pair<std::uint64_t, bool>> decided_;
    RoundTripFigures totals_;
};

}  // namespace kestrune::ws
