#pragma once
// The proxy settings of a Windows user, read the way WinINet and WinHTTP
// read them: the manual proxy list ("host:port", or per scheme
// "https=host:port;http=...;socks=..."), its bypass list, and the answer of
// an auto-config script. Pure text handling, the same on every system.
#include <optional>
#include <string_view>
#include <vector>

#include "ws/url.hpp"

namespace kestrune::dial {

// The entry of a manual proxy list that serves https URLs: the "https="
// entry, else the first entry that names no scheme. Entries are separated by
// ';' or white space; an address may carry "http://". A list that names only
// other schemes (a SOCKS-only setting) or only addresses that are not
// plain-HTTP proxies gives nullopt: no proxy.
std::optional<ws::ProxyAddress> manualProxyForHttps(std::string_view list);

// Whether the bypass list names u's host: "<local>" stands for every host
// name without a dot; '*' matches any run of characters; letter case does
// not count; an entry with a port matches host:port only; an entry with a
// scheme ("https://*.example.net") matches only URLs of that scheme. Entries
// are separated by ';', ',' or white space.
bool bypassedBy(std::string_view bypassList, const ws::Url& u);

// The proxies of an auto-config script's answer, in the order to try them,
// in the form WinHTTP gives it (a list of "host:port" entries) or in the
// script's own "PROXY host:port; SOCKS host:port; DIRECT" form. nullopt
// stands for DIRECT, a connection without a proxy. Entries this client
// cannot use (SOCKS, HTTPS proxies) are left out; an answer with no usable
// entry, or an empty one, gives DIRECT alone. Never empty.
std::vector<std::optional<ws::ProxyAddress>> scriptProxies(std::string_view answer);

}  // namespace kestrune::dial
