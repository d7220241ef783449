#pragma once
// The proxies that could not carry a connection lately, remembered as a
// browser remembers them: for badProxyLifetime after it failed, a proxy is
// tried after every other entry of a list, and it is forgotten as soon as it
// carries a connection again. A direct connection is never remembered: its
// failure says nothing about the proxies. Safe to use from any thread.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ws/url.hpp"

namespace kestrune::dial {

// Chromium keeps a bad proxy at the end of later lists for five minutes: long
// enough that a publish and the self-check after it do not pay the dead
// entry's share again, short enough that a proxy that comes back is first
// again soon. A remembered entry is still tried, only later.
inline constexpr std::chrono::minutes badProxyLifetime{5};

class BadProxies {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit BadProxies(Now now = [] { return std::chrono::steady_clock::now(); },
                        std::chrono::steady_clock::duration lifetime = badProxyLifetime)
        : now_(std::move(now)), lifetime_(lifetime) {}

    void failed(const ws::ProxyAddress& proxy);
    void carried(const ws::ProxyAddress& proxy);
    bool remembered(const ws::ProxyAddress& proxy) const;

    // entries in the order to try them: the ones not remembered in their own
    // order, then the remembered ones in theirs.
    std::vector<std::optional<ws::ProxyAddress>> order(std::vector<std::optional<ws::ProxyAddress>> entries) const;

private:
    mutable std::mutex mu_;
    Now now_;
    std::chrono::steady_clock::duration lifetime_;
    std::map<std::string, std::chrono::steady_clock::time_point> failedAt_;  // by "host:port"
};

// The program's memory, which every dial and the self-check's walk share.
BadProxies& badProxies();

}  // namespace kestrune::dial
