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
    w.key("players");
    w.beginArray();
    for (const PlayerTraffic& p : t.players) {
        w.beginObject();
        w.key("number");
        w.integer(p.number);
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
        w.endObject();
    }
    w.endArray();
    w.key("dropped");
    w.integer(count(t.dropped));
    w.endObject();
    return std::move(w).finish();
}

}  // namespace kestrune::host
