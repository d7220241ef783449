#pragma once
// The control page as served: src/control/page.html with page.css, panel.js
// and page.js put inline at build time, embedded as bytes.
#include <string_view>

namespace kestrune::control {

extern const std::string_view controlPage;

}  // namespace kestrune::control
