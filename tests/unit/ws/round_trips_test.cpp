// Our pings and the pongs that answer them, on a clock of the test's own:
// each pong is matched to its ping by its payload, a ping unanswered for 5 s
// is lost, and a pong that names no ping of ours is ignored.
#include "ws/round_trips.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ws = kestrune::ws;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

namespace {

const Clock::time_point t0{1000h};

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// One step of a script: at `at` ms, issue a ping (and hand it over after
// `handAfter` ms, unless it is negative), or a pong with a payload: "#N" is
// the payload of the Nth ping issued (from 1), anything else goes as it is.
struct Step {
    int at;
    enum { ping, pong } what;
    std::string payload = {};
    int handAfter = 0;
};

struct Expect {
    std::optional<int> latest, median, highest;
    std::uint64_t sent, answered, lost, lostInRow;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    int askAt;
    Expect want;
};

std::optional<int> ms(const std::optional<Clock::duration>& d) {
    if (!d) return std::nullopt;
    return static_cast<int>(std::chrono::duration_cast<Ms>(*d).count());
}

}  // namespace

TEST(RoundTrips, PongsMatchTheirOwnPings) {
    const std::vector<Case> cases = {
        {"a pong matched to its ping",
         {{0, Step::ping}, {40, Step::pong, "#1"}, {5000, Step::ping}, {5070, Step::pong, "#2"}},
         5100, {70, 55, 70, 2, 2, 0, 0}},
        {"the round trip starts when the frame is handed over, not when it was queued",
         {{0, Step::ping, "", 300}, {340, Step::pong, "#1"}},
         400, {40, 40, 40, 1, 1, 0, 0}},
        // Ping 1 left late, behind a write under way; its pong comes after ping 2 went out.
        {"a pong for an older ping after a newer one went out",
         {{0, Step::ping, "", 4000}, {5000, Step::ping}, {5200, Step::pong, "#1"}, {5300, Step::pong, "#2"}},
         5400, {300, 750, 1200, 2, 2, 0, 0}},
        // Both out at once: the lobby answers only the newest.
        {"a lobby that answers only the latest ping",
         {{0, Step::ping, "", 4500}, {5000, Step::ping}, {5030, Step::pong, "#2"}},
         9600, {30, 30, 30, 2, 1, 1, 0}},
        {"a lobby that never answers: one lost each 5 s",
         {{0, Step::ping}, {5000, Step::ping}, {10000, Step::ping}, {15000, Step::ping}},
         15001, {std::nullopt, std::nullopt, std::nullopt, 4, 0, 3, 3}},
        {"a pong with a payload we never sent is ignored",
         {{0, Step::ping},
          {10, Step::pong, "kestrune:2"},     // not issued yet
          {20, Step::pong, "kestrune"},       // the silence ping's, which this line never sent
          {30, Step::pong, "kestrune:01"},    // not our form of 1
          {40, Step::pong, "kestrune:1 "},
          {50, Step::pong, "hello"},
          {60, Step::pong, ""}},
         5001, {std::nullopt, std::nullopt, std::nullopt, 1, 0, 1, 1}},
        {"a second pong for the same ping is ignored",
         {{0, Step::ping}, {50, Step::pong, "#1"}, {90, Step::pong, "#1"}},
         100, {50, 50, 50, 1, 1, 0, 0}},
        {"a pong after 5 s finds its ping lost",
         {{0, Step::ping}, {5001, Step::pong, "#1"}},
         5002, {std::nullopt, std::nullopt, std::nullopt, 1, 0, 1, 1}},
        {"a pong at exactly 5 s is in time",
         {{0, Step::ping}, {5000, Step::pong, "#1"}},
         5002, {5000, 5000, 5000, 1, 1, 0, 0}},
        {"a ping not yet handed over when the next is queued was replaced: lost at once",
         {{0, Step::ping, "", -1}, {5000, Step::ping}, {5020, Step::pong, "#2"}},
         5030, {20, 20, 20, 2, 1, 1, 0}},
        {"a ping that never left is lost 5 s after it was queued",
         {{0, Step::ping, "", -1}},
         5001, {std::nullopt, std::nullopt, std::nullopt, 1, 0, 1, 1}},
        {"an answer ends the run of losses",
         {{0, Step::ping}, {5000, Step::ping}, {10000, Step::ping}, {10010, Step::pong, "#3"}},
         10020, {10, 10, 10, 3, 1, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws::RoundTrips line;
        std::vector<ws::RoundTrips::Ping> issued;
        // Hand-overs due, as (time, tag), kept in time order with the steps.
        std::vector<std::pair<int, std::uint64_t>> handOvers;
        const auto handUntil = [&](int at) {
            for (auto it = handOvers.begin(); it != handOvers.end();) {
                if (it->first > at) {
                    ++it;
                    continue;
                }
                line.pingHanded(it->second, t0 + Ms(it->first));
                it = handOvers.erase(it);
            }
        };
        for (const Step& s : c.steps) {
            handUntil(s.at);
            if (s.what == Step::ping) {
                issued.push_back(line.issue(t0 + Ms(s.at)));
                if (s.handAfter >= 0) handOvers.push_back({s.at + s.handAfter, issued.back().tag});
                if (s.handAfter == 0) handUntil(s.at);
            } else {
                const std::string payload =
                    s.payload.starts_with("#") ? issued.at(std::stoul(s.payload.substr(1)) - 1).payload : s.payload;
                line.pongArrived(bytes(payload), t0 + Ms(s.at));
            }
        }
        handUntil(c.askAt);
        const ws::RoundTripFigures f = line.figures(t0 + Ms(c.askAt));
        EXPECT_EQ(ms(f.latest), c.want.latest);
        EXPECT_EQ(ms(f.median), c.want.median);
        EXPECT_EQ(ms(f.highest), c.want.highest);
        EXPECT_EQ(f.sent, c.want.sent);
        EXPECT_EQ(f.answered, c.want.answered);
        EXPECT_EQ(f.lost, c.want.lost);
        EXPECT_EQ(f.lostInRow, c.want.lostInRow);
    }
}

// Each ping names itself, and no two alike.
TEST(RoundTrips, PayloadsNameTheirPings) {
    ws::RoundTrips line;
    const auto a = line.issue(t0);
    line.pingHanded(a.tag, t0);
    const auto b = line.issue(t0 + 1s);
    EXPECT_NE(a.payload, b.payload);
    EXPECT_NE(a.tag, b.tag);
    EXPECT_LE(b.payload.size(), 125u);
    EXPECT_TRUE(a.payload.starts_with("kestrune:")) << a.payload;
}

// The median and the highest cover the last 2 minutes; the latest stays;
// losses count as recent for a minute.
TEST(RoundTrips, TheWindowIsTwoMinutesAndRecentLossesOne) {
    ws::RoundTrips line;
    auto at = t0;
    const auto answer = [&](Clock::duration took) {
        const auto p = line.issue(at);
        line.pingHanded(p.tag, at);
        line.pongArrived(bytes(p.payload), at + took);
        at += 5s;
    };
    answer(900ms);  // the slow one, at t0
    for (int i = 0; i < 10; ++i) answer(30ms);
    const auto lost = line.issue(at);
    line.pingHanded(lost.tag, at);
    at += 5s;
    answer(50ms);

    auto f = line.figures(at);
    EXPECT_EQ(ms(f.highest), 900);
    EXPECT_EQ(ms(f.median), 30);
    EXPECT_EQ(ms(f.latest), 50);
    EXPECT_EQ(f.lostRecently, 1u);
    EXPECT_EQ(f.lostInRow, 0u);

    // 2 minutes on, the slow answer has left the window; the loss has left the minute.
    f = line.figures(t0 + 900ms + 2min + 1ms);
    EXPECT_EQ(ms(f.highest), 50);
    EXPECT_EQ(f.lostRecently, 0u);
    EXPECT_EQ(f.lost, 1u);
    // Long after, nothing is in the window but the latest stays.
    f = line.figures(t0 + 1h);
    EXPECT_EQ(f.median, std::nullopt);
    EXPECT_EQ(f.highest, std::nullopt);
    EXPECT_EQ(ms(f.latest), 50);
}
