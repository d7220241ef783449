// The game's port: the rule the program decides by, and the port now.
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "host/game_port.hpp"
#include "platform/platform.hpp"
#include "selfcheck/self_check.hpp"

namespace kestrune::selfcheck {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

struct StandIn {
    const char* key;
    udp::endpoint at;  // port 0: the system picks one
    bool dualStack;
};

}  // namespace

CheckLine checkPortRule(const asio::any_io_executor& loop) {
    CheckLine line("端口规则", "port-rule");
    line.add("rule", platform::bindRefusesSharedPort() ? "bind" : "table");
    const StandIn standIns[] = {
        {"v4any", {asio::ip::address_v4::any(), 0}, false},
        {"v6dual", {asio::ip::address_v6::any(), 0}, true},
        {"v4loop", {asio::ip::address_v4::loopback(), 0}, false},
    };
    // Where a wildcard bind may ask the user about the firewall, only the
    // loopback stand-in runs; the game line shows the addresses the game
    // itself holds.
    const bool loopbackOnly = platform::wildcardBindMayAsk();
    line.add("stand-ins", loopbackOnly ? "loopback" : "all");
    for (const StandIn& s : standIns) {
        if (loopbackOnly && !s.at.address().is_loopback()) continue;
        const std::string key = s.key;
        udp::socket game(loop);
        error_code ec;
        game.open(s.at.protocol(), ec);
        if (!ec) platform::keepFromChildren(static_cast<std::uintptr_t>(game.native_handle()));
        if (!ec && s.dualStack) game.set_option(asio::ip::v6_only(false), ec);
        if (!ec) game.bind(s.at, ec);
        if (ec) {
            // A system without IPv6 has no dual-stack game to model.
            line.add(key, "unavailable:" + errorText(ec));
            if (!s.dualStack) line.status = CheckStatus::fail;
            continue;
        }
        const std::uint16_t port = game.local_endpoint().port();
        line.add(key + ".port", std::to_string(port));
        const bool held = host::gameOpen(loop, port);
        line.add(key + ".held", held ? "taken" : "free");
        // What a plain bind of the loopback address beside the stand-in gets:
        // the system's sharing rule itself, which the decision must not rely on.
        {
            udp::socket beside(loop);
            error_code bindEc;
            beside.open(udp::v4(), bindEc);
            if (!bindEc) platform::keepFromChildren(static_cast<std::uintptr_t>(beside.native_handle()));
            if (!bindEc) beside.bind({asio::ip::address_v4::loopback(), port}, bindEc);
            line.add(key + ".bind127", bindEc ? "refused" : "granted");
        }
        game.close(ec);
        const bool freed = !host::gameOpen(loop, port);
        line.add(key + ".closed", freed ? "free" : "taken");
        if (!held || !freed) line.status = CheckStatus::fail;
    }
    return line;
}

CheckLine checkGame(const asio::any_io_executor& loop) {
    CheckLine line("游戏端口", "game");
    line.add("port", std::to_string(host::gamePort));
    const auto start = std::chrono::steady_clock::now();
    const bool taken = host::gameOpen(loop, host::gamePort);
    line.add("check.ms", millis(std::chrono::steady_clock::now() - start));
    line.add("state", taken ? "taken" : "free");
    const auto owners = platform::udpPortOwners(host::gamePort);
    if (!owners) {
        line.add("owners", "unknown");
        return line;
    }
    line.add("owners", std::to_string(owners->size()));
    for (std::size_t i = 0; i < owners->size(); ++i) {
        const std::string key = "owner." + std::to_string(i);
        line.add(key + ".pid", std::to_string((*owners)[i].pid));
        line.add(key + ".exe", platform::withoutHomeFolder((*owners)[i].executable));
        line.add(key + ".at", (*owners)[i].address);
        line.add(key + ".table", (*owners)[i].v6 ? "v6" : "v4");
    }
    return line;
}

}  // namespace kestrune::selfcheck
