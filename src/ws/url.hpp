#pragma once
// The little URL handling that dialling needs: absolute ws/wss/http/https
// URLs and the references that a redirect's Location may hold.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::ws {

struct Url {
    bool secure = true;     // wss or https
    std::string host;       // without brackets for IPv6 literals
    std::string port;       // always set: explicit, or 443 / 80
    bool defaultPort = true;
    std::string target;     // path and query, at least "/"

    // The Host header value: host, plus the port when it is not the default.
    std::string hostHeader() const;
};

// Parses an absolute URL; ws and wss read as http and https.
std::optional<Url> parseUrl(std::string_view text);

// Decodes %XX escapes; nullopt for a malformed one.
std::optional<std::string> percentDecode(std::string_view text);

// A proxy address as HTTPS_PROXY gives it: [scheme://][user[:password]@]host[:port][/...],
// with http assumed when the scheme is missing. The credentials come back
// percent-decoded; the URL itself carries none.
struct ProxyAddress {
    Url url;
    std::optional<std::string> user;
    std::string password;
};
std::optional<ProxyAddress> parseProxyAddress(std::string_view text);

// Resolves a Location value against the URL it came from.
std::optional<Url> resolveReference(const Url& base, std::string_view location);

}  // namespace kestrune::ws
