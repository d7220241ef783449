#pragma once
// The records that cross the lobby boundary. Plain values; field order is the
// order of their JSON forms.
#include <cstdint>
#include <string>

namespace kestrune::link {

// The longest room name, in code points.
inline constexpr std::size_t maxNameRunes = 24;

// A room announcement, also the input of the control page's "start".
struct Create {
    std::string Name;
    std::string Version;
    bool Hidden = false;

    // Normalises Name and Version in place (always, whatever the result) and
    // says whether the announcement may be published. Never touches Hidden.
    bool Clean();
};

// A room as the lobby published it: the announcement plus the lobby's fields,
// all written at one level in JSON.
struct Room : Create {
    std::string Address;
    std::int64_t Created = 0;
};

// The lobby's reply to a Create. An empty Error means the room is published.
struct Welcome {
    Room room;
    std::string Error;
};

}  // namespace kestrune::link
