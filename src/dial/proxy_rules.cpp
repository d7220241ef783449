#include "dial/proxy_rules.hpp"

#include <string>
#include <vector>

#include "async/ascii.hpp"

namespace kestrune::dial {

namespace {

bool isSeparator(char c, std::string_view separators) { return separators.find(c) != std::string_view::npos; }

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isSeparator(text[pos], separators)) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !isSeparator(text[end], separators)) ++end;
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

constexpr std::string_view whiteSpace = " \t\r\n";

// An address that this client can tunnel through: a plain-HTTP proxy.
std::optional<ws::ProxyAddress> plainHttp(std::string_view address) {
    if (address.empty()) return std::nullopt;
    auto proxy = ws::parseProxyAddress(address);
    if (!proxy || proxy->url.secure || proxy->url.host.empty()) return std::nullopt;
    return proxy;
}

// '*' matches any run of characters, itself included; both sides are lower case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, starAt = std::string_view::npos, resumeAt = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;
            t = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

std::optional<ws::ProxyAddress> manualProxyForHttps(std::string_view list) {
    std::optional<ws::ProxyAddress> forAnyScheme;
    for (const std::string_view entry : split(list, std::string(";") + std::string(whiteSpace))) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            if (!forAnyScheme) forAnyScheme = plainHttp(entry);
            continue;
        }
        // A per-scheme entry for https URLs decides, whatever stands before it.
        if (async::asciiEqualFold(entry.substr(0, eq), "https")) return plainHttp(entry.substr(eq + 1));
    }
    return forAnyScheme;
}

bool bypassedBy(std::string_view bypassList, const ws::Url& u) {
    const std::string host = async::asciiLower(u.host);
    const bool ipv6 = host.find(':') != std::string::npos;
    const std::string bracketed = ipv6 ? "[" + host + "]" : host;
    const std::string authority = bracketed + ":" + u.port;
    for (const std::string_view raw : split(bypassList, std::string(";,") + std::string(whiteSpace))) {
        std::string entry = async::asciiLower(raw);
        if (entry == "<local>") {
            // WinINet's "local": a name with no dot; no IP address is one.
            if (host.find('.') == std::string::npos && !ipv6) return true;
            continue;
        }
        if (const std::size_t scheme = entry.find("://"); scheme != std::string::npos) {
            const std::string_view name = std::string_view(entry).substr(0, scheme);
            const bool sameScheme = u.secure ? (name == "https" || name == "wss") : (name == "http" || name == "ws");
            if (!sameScheme) continue;
            entry.erase(0, scheme + 3);
        }
        if (entry.empty()) continue;
        if (wildcardMatch(entry, host) || wildcardMatch(entry, bracketed) || wildcardMatch(entry, authority)) {
            return true;
        }
    }
    return false;
}

std::vector<std::optional<ws::ProxyAddress>> scriptProxies(std::string_view answer) {
    std::vector<std::optional<ws::ProxyAddress>> out;
    for (const std::string_view entry : split(answer, ";")) {
        const std::vector<std::string_view> words = split(entry, whiteSpace);
        if (words.empty()) continue;
        const std::string keyword = async::asciiLower(words[0]);
        if (keyword == "direct") {
            out.emplace_back(std::nullopt);
            continue;
        }
        if (keyword == "proxy" || keyword == "http") {
            if (words.size() < 2) continue;
            if (auto proxy = plainHttp(words[1])) out.push_back(std::move(proxy));
            continue;
        }
        if (keyword == "https" || keyword.starts_with("socks")) continue;  // not proxies this client speaks
        // WinHTTP's own form: bare addresses, perhaps per scheme.
        for (const std::string_view word : words) {
            const std::size_t eq = word.find('=');
            if (eq != std::string_view::npos && !async::asciiEqualFold(word.substr(0, eq), "https")) continue;
            if (auto proxy = plainHttp(eq == std::string_view::npos ? word : word.substr(eq + 1))) {
                out.push_back(std::move(proxy));
            }
        }
    }
    if (out.empty()) out.emplace_back(std::nullopt);
    return out;
}

}  // namespace kestrune::dial
