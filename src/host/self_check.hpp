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
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::host {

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

}  // namespace kestrune::host
