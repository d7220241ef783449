// The self-check's line format: a value stays bare only when a script can
// split the line on spaces and the first "=" of each pair; everything else
// is quoted so that the line stays one line of valid UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "selfcheck/self_check.hpp"

namespace kestrune::host {
namespace {

TEST(FormatValue, BareOrQuoted) {
    struct Case {
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"TLS1.3", "TLS1.3"},
        {"wss://127.0.0.1:24777/api/host", "wss://127.0.0.1:24777/api/host"},
        {"127.0.0.1,::1", "127.0.0.1,::1"},
        {"[::1]:443", "[::1]:443"},
        {"LANG=C.UTF-8", "LANG=C.UTF-8"},
        {"", "\"\""},
        {"CN=Kestrune test CA", "\"CN=Kestrune test CA\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Games\\Kestrune.exe", "\"C:\\\\Games\\\\Kestrune.exe\""},
        {"a\tb\r\nc", "\"a\\x09b\\x0D\\x0Ac\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"del\x7f", "\"del\\x7F\""},
        // UTF-8 stays as it is, so that a Chinese path reads as itself.
        {"D:\\游戏\\Kestrune Demo", "\"D:\\\\游戏\\\\Kestrune Demo\""},
        {"游戏", "\"游戏\""},
        // Bytes that are not UTF-8 (a path in GBK: 中文) are escaped one by one...
        {"\xd6\xd0\xce\xc4", "\"\\xD6\\xD0\\xCE\\xC4\""},
        // ... sequence by sequence: GBK's 游戏 ends in a pair that is also
        // UTF-8 (U+03F7), which stays as it is.
        {"\xd3\xce\xcf\xb7", "\"\\xD3\\xCE\xcf\xb7\""},
        {"ok\xe6\xb8", "\"ok\\xE6\\xB8\""},
        {"\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},  // a UTF-16 surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(selfcheck::formatValue(c.value), c.written) << c.value;
}

TEST(FormatCheckLine, StatusTitleNameAndPairsInOrder) {
    selfcheck::CheckLine line("加密连接", "tls");
    line.add("protocol", "TLS1.2");
    line.add("chain.0.subject", "CN=localhost, O=Kestrune");
    line.add("verify.fetched", "no");
    EXPECT_EQ(formatCheckLine(line),
              "[ok] 加密连接 tls: protocol=TLS1.2 chain.0.subject=\"CN=localhost, O=Kestrune\" verify.fetched=no");
    line.status = selfcheck::CheckStatus::fail;
    EXPECT_EQ(formatCheckLine(line).substr(0, 7), "[fail] ");
    selfcheck::CheckLine empty("保活", "keepalive");
    empty.status = selfcheck::CheckStatus::skip;
    EXPECT_EQ(formatCheckLine(empty), "[skip] 保活 keepalive:");
}

// Each likely cause of a failed line gets a hint of its own: a line that
// names the cause in a key never falls through to a more general hint.
TEST(FailureHint, EachCauseItsOwn) {
    const auto line = [](std::string_view name, std::vector<std::pair<std::string, std::string>> facts) {
        selfcheck::CheckLine l("", name);
        l.status = selfcheck::CheckStatus::fail;
        l.facts = std::move(facts);
        return l;
    };
    const std::vector<selfcheck::CheckLine> lines = {
        line("network", {{"proxy", "unusable"}, {"proxy.source", "env"}, {"hop", "none"}}),
        line("network", {{"proxy", "none"}, {"dns.error", "system:11001"}, {"hop", "none"}}),
        line("network", {{"proxy.source", "system"}, {"proxy.status", "407"}, {"tunnel.error", "proxy"}, {"hop", "proxy"}}),
        line("network", {{"proxy.source", "pac"}, {"tcp.tried", "127.0.0.1:8080"}, {"hop", "none"}}),
        line("network", {{"proxy.source", "none"}, {"tcp.tried", "[::1]:443"}, {"hop", "none"}}),
        line("tls", {{"verified", "no"}, {"error", "certificate"}}),
        line("tls", {{"error", "system:10054"}}),
        line("lobby", {{"ws.status", "403"}, {"error", "refused"}}),
        line("lobby", {{"close.peer", "none"}}),
        line("keepalive", {{"via", "none"}}),
        // A child program that did not finish in time: the system line's own
        // hint, not the general one that a line without a cause of its own gets.
        line("system", {{"os", "10.0.19045"}, {"cp.child", "timeout"}}),
        line("close", {{"cancel-first.recv", "pending"}, {"cancel-first.send", "pending"}}),
    };
    std::vector<std::string_view> seen;
    for (const selfcheck::CheckLine& l : lines) {
        const std::string_view hint = failureHint(l);
        EXPECT_FALSE(hint.empty()) << formatCheckLine(l);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), hint), 0) << formatCheckLine(l) << "\n" << hint;
        seen.push_back(hint);
    }
}

// A lobby line that passed says what its round trip means only when there is
// something to say: a high one, or pings left unanswered.
TEST(PassNote, TheLobbyLineExplainsAHighRoundTrip) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> facts;
        selfcheck::CheckStatus status;
        std::string note;  // a word the note must hold; empty: no note
    };
    const std::vector<Case> cases = {
        {{{"ping.sent", "5"}, {"ping.answered", "5"}, {"rtt.min.ms", "1.2"}, {"rtt.median.ms", "1.5"},
          {"rtt.max.ms", "3.0"}}, selfcheck::CheckStatus::ok, ""},
        {{{"ping.sent", "5"}, {"ping.answered", "5"}, {"rtt.min.ms", "35.0"}, {"rtt.median.ms", "60.0"},
          {"rtt.max.ms", "199.9"}}, selfcheck::CheckStatus::ok, ""},
        {{{"ping.sent", "5"}, {"ping.answered", "5"}, {"rtt.min.ms", "35.0"}, {"rtt.median.ms", "180.0"},
          {"rtt.max.ms", "200.0"}}, selfcheck::CheckStatus::ok, "上传"},
        {{{"ping.sent", "5"}, {"ping.answered", "5"}, {"rtt.min.ms", "310.5"}, {"rtt.median.ms", "320.0"},
          {"rtt.max.ms", "350.2"}}, selfcheck::CheckStatus::ok, "路程"},
        {{{"ping.sent", "5"}, {"ping.answered", "3"}, {"rtt.min.ms", "1.0"}, {"rtt.median.ms", "1.0"},
          {"rtt.max.ms", "1.0"}}, selfcheck::CheckStatus::ok, "丢包"},
        {{{"ping.sent", "5"}, {"ping.answered", "0"}}, selfcheck::CheckStatus::ok, "丢包"},
        // A failed line has its failure hint instead.
        {{{"ping.sent", "5"}, {"ping.answered", "5"}, {"rtt.max.ms", "900.0"}, {"close.peer", "none"}},
         selfcheck::CheckStatus::fail, ""},
    };
    for (const Case& c : cases) {
        selfcheck::CheckLine l("大厅握手", "lobby");
        l.status = c.status;
        l.facts = c.facts;
        const std::string_view note = selfcheck::passNote(l);
        if (c.note.empty()) {
            EXPECT_TRUE(note.empty()) << formatCheckLine(l) << "\n" << note;
        } else {
            EXPECT_NE(note.find(c.note), std::string_view::npos) << formatCheckLine(l) << "\n" << note;
        }
    }
    selfcheck::CheckLine other("", "network");
    other.facts = {{"rtt.max.ms", "900.0"}};
    EXPECT_TRUE(selfcheck::passNote(other).empty());
}

}  // namespace
}  // namespace kestrune::host
