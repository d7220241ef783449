#pragma once
// kestrune-host --self-check: a fixed list of checks of this machine and of
// the way to the lobby, one line each, for a player to paste to us. It opens
// no control page, publishes no room and writes no file.
//
// A line is "[STATUS] 中文 name: key=value key=value ...": STATUS is ok,
// fail or skip; name and every key are stable ASCII; a value is bare when it
// is made only of letters, digits and ._:/+-@,=[]%~ and otherwise in double
// quotes, with \" \\ and \xHH (control bytes and bytes that are not UTF-8)
// escaped. Lines that start with "#" are for people only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dial/dial.hpp"

namespace kestrune::selfcheck {

inline constexpr std::string_view selfCheckArgument = "--self-check";

// True for exactly the one argument --self-check; any other command line
// starts the program as always.
bool wantsSelfCheck(int argc, const char* const* argv);

enum class CheckStatus { ok, fail, skip };

struct CheckLine {
    CheckLine() = default;
    CheckLine(std::string_view t, std::string_view n) : title(t), name(n) {}

    CheckStatus status = CheckStatus::ok;
    std::string_view title;  // a short Chinese description
    std::string_view name;   // the stable key of the check
    std::vector<std::pair<std::string, std::string>> facts;

    void add(std::string key, std::string value) { facts.emplace_back(std::move(key), std::move(value)); }
};

// value as the line format writes it (bare or quoted).
std::string formatValue(std::string_view value);

// The whole line, without its line feed.
std::string formatCheckLine(const CheckLine& line);

// For a failed line: what it most likely means and what to try, in Chinese,
// without the leading "# ". Chosen by the line's name and keys.
std::string_view failureHint(const CheckLine& line);

// For a line that passed but shows something the player should know (the
// lobby's round trip high, or pings unanswered): what it means, in Chinese,
// without the leading "# "; empty when there is nothing to say.
std::string_view passNote(const CheckLine& line);

// A lobby round trip from which the lobby line explains itself: above it a
// game feels the delay, whatever the cause.
inline constexpr std::chrono::milliseconds highLobbyRoundTrip{200};

struct SelfCheckOptions {
    std::string version;  // the program's version string
    std::string url;      // empty: the build's lobbyURL
    // How long the lobby connection is held after its handshake, for the
    // messages that come after the TLS handshake.
    std::chrono::milliseconds hold{3000};
};

// Runs every check on a loop of its own, printing each line as it is done.
// Returns the exit status: 0 when every check passed, 1 otherwise.
int selfCheck(const SelfCheckOptions& options);

// The checks, a group to a file; each returns its line, unprinted, unless it
// says otherwise.

// Each step of the network checks gets this long; the whole dial gets the
// real run's connect deadline.
inline constexpr std::chrono::seconds stepTimeout{5};

// Prints the line and, after a failed one, the "#" line with its hint.
void print(const CheckLine& line);
std::string yesNo(bool v);
// Milliseconds with a tenth, as "12.3".
std::string millis(std::chrono::steady_clock::duration d);
// An error as stable text: the WebSocket client's own by name, the system's
// as category and number (the system's message is in its own language and,
// on Windows, code page).
std::string errorText(const boost::system::error_code& ec);

// self_check_system.cpp
CheckLine checkSystem(const SelfCheckOptions& options, const std::string& url);
CheckLine checkVersion();

// self_check_port.cpp
CheckLine checkPortRule(const boost::asio::any_io_executor& loop);
CheckLine checkGame(const boost::asio::any_io_executor& loop);

// self_check_network.cpp: the proxy list walked as the dial walks it, with
// DNS and a TCP connection to each entry's first hop (and its tunnel); true
// when the lobby was reached. lookup: the system's proxy settings; null for
// the program's own (systemProxy).
boost::asio::awaitable<bool> checkNetwork(const std::string& url, CheckLine& line,
                                          dial::SystemProxyLookup lookup = nullptr);
// The real dial to the lobby, held for options.hold and closed with 1000
// before anything is announced. Prints the tls, lobby and keepalive lines;
// false when any failed. With reachable false, prints them as skipped.
boost::asio::awaitable<bool> checkLobby(const SelfCheckOptions& options, const std::string& url, bool reachable);

// self_check_close.cpp
boost::asio::awaitable<CheckLine> checkClose();


}  // namespace kestrune::selfcheck
