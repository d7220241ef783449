#include "ws/round_trips.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

namespace kestrune::ws {

using Clock = std::chrono::steady_clock;

namespace {

// Names the ping: the prefix and its tag in decimal, as the peer echoes it.
constexpr std::string_view payloadPrefix = "kestrune:";

std::optional<std::uint64_t> tagOf(std::span<const std::byte> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!text.starts_with(payloadPrefix)) return std::nullopt;
    const std::string_view digits = text.substr(payloadPrefix.size());
    // Exactly the form we write: no sign, no leading zero, nothing behind.
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    std::uint64_t tag = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tag);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return tag;
}

}  // namespace

RoundTrips::Ping RoundTrips::issue(Clock::time_point now) {
    settle(now);
    if (!waiting_.empty() && !waiting_.back().handedAt) {
        const std::uint64_t replaced = waiting_.back().tag;
        waiting_.pop_back();
        lose(replaced, now);
    }
    const std::uint64_t tag = nextTag_++;
    waiting_.push_back({tag, now, std::nullopt});
    ++totals_.sent;
    return {tag, std::string(payloadPrefix) + std::to_string(tag)};
}

void RoundTrips::pingHanded(std::uint64_t tag, Clock::time_point at) {
    for (Waiting& w : waiting_) {
        if (w.tag == tag && !w.handedAt) w.handedAt = at;
    }
}

void RoundTrips::pongArrived(std::span<const std::byte> payload, Clock::time_point at) {
    settle(at);
    const std::optional<std::uint64_t> tag = tagOf(payload);
    if (!tag) return;
    // Only a ping that is on the wire can be answered.
    const auto it = std::ranges::find_if(waiting_, [&](const Waiting& w) { return w.tag == *tag && w.handedAt; });
    if (it == waiting_.end()) return;
    const Clock::duration took = at - *it->handedAt;
    waiting_.erase(it);
    answers_.push_back({at, took});
    totals_.latest = took;
    ++totals_.answered;
    decided(*tag, true);
}

void RoundTrips::lose(std::uint64_t tag, Clock::time_point at) {
    ++totals_.lost;
    losses_.push_back(at);
    decided(tag, false);
}

void RoundTrips::decided(std::uint64_t tag, bool answered) {
    // Pings are decided nearly in order: an older one may still be waiting
    // when a newer one is answered.
    constexpr std::size_t kept = 64;
    const auto at = std::ranges::upper_bound(decided_, tag, {}, &std::pair<std::uint64_t, bool>::first);
    decided_.insert(at, {tag, answered});
    if (decided_.size() > kept) decided_.pop_front();
    totals_.lostInRow = 0;
    for (auto it = decided_.rbegin(); it != decided_.rend() && !it->second; ++it) ++totals_.lostInRow;
}

void RoundTrips::settle(Clock::time_point now) {
    // Pings are handed over in the order issued, so their time runs out in that order.
    while (!waiting_.empty() && now - waiting_.front().start() > lostAfter_) {
        const Clock::time_point at = waiting_.front().start() + lostAfter_;
        const std::uint64_t tag = waiting_.front().tag;
        waiting_.pop_front();
        lose(tag, at);
    }
}

void RoundTrips::prune(Clock::time_point now) {
    while (!answers_.empty() && now - answers_.front().at > roundTripWindow) answers_.pop_front();
    while (!losses_.empty() && now - losses_.front() > recentLossWindow) losses_.pop_front();
}

RoundTripFigures RoundTrips::figures(Clock::time_point now) {
    settle(now);
    prune(now);
    RoundTripFigures f = totals_;
    f.lostRecently = losses_.size();
    if (!answers_.empty()) {
        std::vector<Clock::duration> took;
        took.reserve(answers_.size());
        for (const Answer& a : answers_) took.push_back(a.took);
        std::ranges::sort(took);
        f.lowest = took.front();
        f.highest = took.back();
        const std::size_t mid = took.size() / 2;
        f.median = took.size() % 2 == 1 ? took[mid] : (took[mid - 1] + took[mid]) / 2;
    }
    return f;
}

std::optional<Clock::time_point> RoundTrips::nextDecision() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().start() + lostAfter_;
}

}  // namespace kestrune::ws
