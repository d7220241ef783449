#include "ws/url.hpp"

#include <algorithm>

#include "async/ascii.hpp"

namespace kestrune::ws {
namespace {

std::string lower(std::string_view s) { return async::asciiLower(s); }

bool validPort(std::string_view p) {
    // The cap of five digits also bounds the sum below at 99999, so it cannot overflow.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v > 0 && v <= 65535;
}

// Drops "." and ".." segments, as a browser or Go's URL resolution does.
std::string removeDotSegments(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        // The search starts past the current slash, so each segment carries its leading '/' and
        // appending segments rebuilds the path.
        std::size_t next = path.find('/', pos + 1);
        if (next == std::string_view::npos) next = path.size();
        std::string_view seg = path.substr(pos, next - pos);  // begins with '/'
        if (seg == "/." || seg == "/..") {
            if (seg == "/..") {
                // Cuts the last segment kept so far: for "/a/b/../c", out shrinks from "/a/b" to
                // "/a" and ends as "/a/c". At the root nothing is left to cut, so ".." cannot
                // climb above it.
                const std::size_t cut = out.rfind('/');
                out.erase(cut == std::string::npos ? 0 : cut);
            }
            // A dot segment at the end names a directory, so its slash stays: "/a/b/.." gives
            // "/a/".
            if (next == path.size()) out += '/';
        } else {
            out.append(seg);
        }
        pos = next;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::hostHeader() const {
    // The host is stored without brackets; an IPv6 literal needs them back, or its colons would
    // run into the port's.
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return defaultPort ? h : h + ":" + port;
}

std::optional<Url> parseUrl(std::string_view text) {
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(text.substr(0, colon));
    Url u;
    if (scheme == "wss" || scheme == "https") {
        u.secure = true;
    } else if (scheme == "ws" || scheme == "http") {
        u.secure = false;
    } else {
        return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 3);
    // A query or fragment may follow the host with no path between, so '/' alone would not end the
    // authority.
    const std::size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in URLs

    std::string_view host = authority, port;
    // Brackets are handled first because the colons inside them do not start a port: "[::1]:8080"
    // gives host "::1" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    u.host = lower(host);
    if (!port.empty()) {
        if (!validPort(port)) return std::nullopt;
        u.port = std::string(port);
        // Depends on the scheme: 443 is the default for wss but not for ws, where hostHeader then
        // spells it out.
        u.defaultPort = u.port == (u.secure ? "443" : "80");
    } else {
        u.port = u.secure ? "443" : "80";
    }
    if (target.empty() || target.front() == '?') u.target.push_back('/');
    u.target.append(target);
    return u;
}

std::optional<std::string> percentDecode(std::string_view text) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: "%4" at the end of the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<ProxyAddress> parseProxyAddress(std::string_view text) {
    std::string full(text);
    if (full.find("://") == std::string::npos) full = "http://" + full;
    const std::size_t authorityStart = full.find("://") + 3;
    const std::size_t authorityEnd = std::min(full.find_first_of("/?#", authorityStart), full.size());
    // The last '@' within the authority ends the credentials, so an unescaped one in the password
    // stays part of it; one in the path or query is not looked at.
    const std::size_t at = full.rfind('@', authorityEnd - 1);
    ProxyAddress proxy;
    if (at != std::string::npos && at >= authorityStart) {
        const std::string_view userinfo = std::string_view(full).substr(authorityStart, at - authorityStart);
        // Split at the first colon and before decoding, so the password may hold colons and the
        // user an escaped one.
        const std::size_t colon = userinfo.find(':');
        auto user = percentDecode(userinfo.substr(0, colon));
        auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                        : percentDecode(userinfo.substr(colon + 1));
        if (!user || !password) return std::nullopt;
        proxy.user = std::move(*user);
        proxy.password = std::move(*password);
        // parseUrl refuses an authority with '@', so the credentials must go first. userinfo
        // points into full and is not valid after this erase; the decoded copies are already
        // stored.
        full.erase(authorityStart, at + 1 - authorityStart);
    }
    auto url = parseUrl(full);
    if (!url) return std::nullopt;
    proxy.url = std::move(*url);
    return proxy;
}

std::optional<Url> resolveReference(const Url& base, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return parseUrl(location);
    if (location.substr(0, 2) == "//") return parseUrl((base.secure ? "https:" : "http:") + std::string(location));
    Url u = base;
    if (const std::size_t hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
    if (location.empty()) return u;
    if (location.front() == '?') {
        // A reference that is just a query replaces the base's query and keeps its path.
        u.target = base.target.substr(0, base.target.find('?')) + std::string(location);
        return u;
    }
    std::string_view path = location, query;
    if (const std::size_t q = location.find('?'); q != std::string_view::npos) {
        path = location.substr(0, q);
        query = location.substr(q);
    }
    std::string merged;
    // path is not empty here: an empty location and one starting with '?' have already returned.
    if (path.front() == '/') {
        merged = std::string(path);
    } else {
        const std::string basePath = base.target.substr(0, base.target.find('?'));
        // Replaces what follows the base path's last slash: "c" against "/a/b?x=1" gives "/a/c".
        merged = basePath.substr(0, basePath.rfind('/') + 1) + std::string(path);
    }
    // The query joins after the dot segments are gone, so dots and slashes inside it stay as they
    // are.
    u.target = removeDotSegments(merged) + std::string(query);
    return u;
}

}  // namespace kestrune::ws
