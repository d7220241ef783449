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

}  // namespace kestrune::host
