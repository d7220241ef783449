#pragma once
// A request as the HTTP server hands it over, and the reply it writes back.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::control {

struct HttpRequest {
    std::string_view method;
    std::string_view target;  // as sent: path and query, not yet decoded
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // in order, as sent
    // The first bytes of the body, up to the server's body limit; nullopt
    // when the body did not arrive in time.
    std::optional<std::string_view> body;

    // The value of the first header field called name (letter case ignored),
    // or empty.
    std::string_view header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
};

}  // namespace kestrune::control
