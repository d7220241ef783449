#pragma once
// The control page (src/control/page.html), embedded at build time as bytes.
#include <string_view>

namespace kestrune::host {

extern const std::string_view controlPage;

}  // namespace kestrune::host
