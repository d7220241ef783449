#pragma once
// The accepted forms of a mod bundle version. Matches exactly what the RE2
// expression versionPattern matches; the tests hold it to RE2.
#include <string_view>

namespace kestrune::link {

inline constexpr std::string_view versionPattern =
    R"(^[0-9]{1,3}(\.[0-9]{1,4}){1,3}([a-zA-Z][-a-zA-Z0-9]{0,6})?$)";

// True when the whole of v matches versionPattern.
bool matchesVersionPattern(std::string_view v);

}  // namespace kestrune::link
