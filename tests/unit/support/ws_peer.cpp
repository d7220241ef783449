/*
 * Runs the Node peer script as a child process, takes its three ports from the JSON line it
 * prints, and builds loopback URLs from them.
 */
#include "support/ws_peer.hpp"

#include <boost/json/parse.hpp>
#include <stdexcept>

namespace kestrune::test {

WsPeer::WsPeer() {
    const std::string certs = testCertificates();
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", testsDir() + "/peers/ws_peer.js", certs});
    auto line = process->readLine(std::chrono::seconds(20));
    if (!line) throw std::runtime_error("ws_peer.js did not start");
    const auto ports = boost::json::parse(*line).as_object();
    // A missing or non-integer port throws here, which also destroys the process member already
    // set.
    wss = static_cast<int>(ports.at("wss").as_int64());
    raw = static_cast<int>(ports.at("raw").as_int64());
    proxy = static_cast<int>(ports.at("proxy").as_int64());
}

std::string WsPeer::wssUrl(const std::string& path) const {
    return "wss://127.0.0.1:" + std::to_string(wss) + path;
}

std::string WsPeer::rawUrl(const std::string& name) const {
    return "wss://127.0.0.1:" + std::to_string(raw) + "/raw/" + name;
}

}  // namespace kestrune::test
