#include "host/app.hpp"

#include "link/json_write.hpp"

namespace kestrune::host {

void App::stop(std::string_view text) {
    if (cancel) {
        // Move it out first: the call may run stop callbacks that reach back
        // into whatever owns the function.
        auto c = std::move(cancel);
        cancel = nullptr;
        c();
    }
    ++generation;
    uiState.Active.reset();
    uiState.Busy = false;
    uiState.Error = std::string(text);
}

std::string encodeState(const App& app) {
    const UiState& s = app.uiState;
    link::JsonWriter w;
    w.beginObject();
    w.key("version");
    w.string(s.Version);
    w.key("active");
    if (s.Active) {
        link::writeRoom(w, *s.Active);
    } else {
        w.null();
    }
    w.key("error");
    w.string(s.Error);
    w.key("game");
    w.boolean(s.Game);
    w.key("busy");
    w.boolean(s.Busy);
    w.endObject();
    return std::move(w).finish();
}

std::string encodeRelay(const App& app, std::chrono::steady_clock::time_point now) {
    const bool live = app.uiState.Active != nullptr;
    RelayTraffic t;
    if (live && app.relay) t = app.relay->traffic(now);
    // Counts stay far below 2^63.
    const auto count = [](std::uint64_t n) { return static_cast<std::int64_t>(n); };
    link::JsonWriter w;
    w.beginObject();
    w.key("live");
    w.boolean(live);
    w.key("seconds");
    w.integer(live && app.relay ? std::chrono::floor<std::chrono::seconds>(now - t.liveSince).count() : 0);
    const auto millisOrNull = [&w](const std::optional<std::chrono::milliseconds>& d) {
        if (d) {
            w.integer(d->count());
        } else {
            w.null();
        }
    };
    const LobbyLine& l = t.lobby;
    w.key("lobby");
    w.beginObject();
    w.key("rttMs");
    millisOrNull(l.rtt);
    w.key("rttMedianMs");
    millisOrNull(l.rttMedian);
    w.key("rttMaxMs");
    millisOrNull(l.rttMax);
    for (const auto& [key, n] : {std::pair{"pingsSent", l.pingsSent}, {"pingsLost", l.pingsLost},
                                 {"lostLastMinute", l.lostLastMinute}, {"lostInRow", l.lostInRow},
                                 {"bytesUp", l.bytesUp}, {"bytesDown", l.bytesDown},
                                 {"queuedBytes", l.queuedBytes}}) {
        w.key(key);
        w.integer(count(n));
    }
    w.key("queuedMs");
    w.integer(l.queued.count());
    w.endObject();
    w.key("gameSilent");
    w.boolean(t.gameSilent);
    w.key("players");
    w.beginArray();
    for (const PlayerTraffic& p : t.players) {
        w.beginObject();
        w.key("number");
        w.integer(p.number);
        w.key("order");
        w.integer(count(p.order));
        w.key("toGame");
        w.integer(count(p.toGame));
        w.key("fromGame");
        w.integer(count(p.fromGame));
        w.key("bytesToGame");
        w.integer(count(p.bytesToGame));
        w.key("bytesFromGame");
        w.integer(count(p.bytesFromGame));
        w.key("idleMs");
        w.integer(p.idle.count());
        w.key("gameIdleMs");
        millisOrNull(p.gameIdle);
        w.endObject();
    }
    w.endArray();
    w.key("dropped");
    w.integer(count(t.dropped));
    w.endObject();
    return std::move(w).finish();
}

}  // namespace kestrune::host
