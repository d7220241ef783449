#include "dial/bad_proxies.hpp"

#include <utility>

#include "async/ascii.hpp"

namespace kestrune::dial {

namespace {

std::string keyOf(const ws::ProxyAddress& proxy) { return async::asciiLower(proxy.url.host) + ":" + proxy.url.port; }

}  // namespace

void BadProxies::failed(const ws::ProxyAddress& proxy) {
    std::lock_guard lock(mu_);
    failedAt_[keyOf(proxy)] = now_();
}

void BadProxies::carried(const ws::ProxyAddress& proxy) {
    std::lock_guard lock(mu_);
    failedAt_.erase(keyOf(proxy));
}

bool BadProxies::remembered(const ws::ProxyAddress& proxy) const {
    std::lock_guard lock(mu_);
    const auto it = failedAt_.find(keyOf(proxy));
    return it != failedAt_.end() && now_() - it->second < lifetime_;
}

std::vector<std::optional<ws::ProxyAddress>> BadProxies::order(std::vector<std::optional<ws::ProxyAddress>> entries) const {
    std::vector<std::optional<ws::ProxyAddress>> good, bad;
    for (std::optional<ws::ProxyAddress>& entry : entries) {
        (entry && remembered(*entry) ? bad : good).push_back(std::move(entry));
    }
    for (std::optional<ws::ProxyAddress>& entry : bad) good.push_back(std::move(entry));
    return good;
}

BadProxies& badProxies() {
    static BadProxies memory;
    return memory;
}

}  // namespace kestrune::dial
