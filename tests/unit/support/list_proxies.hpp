#pragma once
// Test support: tests/peers/proxy.js --list running, one proxy per way an
// entry of a proxy list behaves, and a stand-in for the system's lookup
// that answers with a script's list.
#include <boost/json/parse.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "dial/dial.hpp"
#include "dial/proxy_rules.hpp"

namespace kestrune::test {

struct ListProxies {
    ListProxies() : process({"node", testsDir() + "/peers/proxy.js", "--list", testCertificates()}) {
        const auto line = process.readLine(std::chrono::seconds(20));
        if (!line) throw std::runtime_error("proxy.js did not start");
        const boost::json::value parsed = boost::json::parse(*line);
        for (const auto& entry : parsed.as_object()) {
            ports[std::string(entry.key())] = "127.0.0.1:" + std::to_string(entry.value().to_number<int>());
        }
    }
    ChildProcess process;
    std::map<std::string, std::string> ports;  // "good", "silent", "407", ... to "127.0.0.1:P"
    // "PROXY 127.0.0.1:P" for the proxy of that name.
    std::string entry(const std::string& name) const { return "PROXY " + ports.at(name); }
    // The names of the proxies that were asked for a tunnel since the last call.
    std::vector<std::string> asked() {
        std::vector<std::string> names;
        for (const auto& line : process.drain(std::chrono::milliseconds(200))) {
            names.push_back(line.substr(0, line.find(' ')));
        }
        return names;
    }
};

// The system's lookup answering with list, a script's answer.
inline dial::SystemProxyLookup scriptLookup(const std::string& list) {
    auto proxies = std::make_shared<std::vector<std::optional<ws::ProxyAddress>>>(dial::scriptProxies(list));
    return [proxies](const ws::Url&, std::stop_token) -> boost::asio::awaitable<dial::SystemProxy> {
        dial::SystemProxy out;
        out.source = dial::ProxySource::pac;
        out.proxy = proxies->front();
        out.fallbacks.assign(proxies->begin() + 1, proxies->end());
        co_return out;
    };
}

}  // namespace kestrune::test
