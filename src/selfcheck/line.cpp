#include <charconv>

#include "link/hex.hpp"
#include "link/utf8.hpp"
#include "selfcheck/self_check.hpp"

namespace kestrune::selfcheck {

namespace {

bool bareByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("._:/+-@,=[]%~").find(static_cast<char>(c)) != std::string_view::npos;
}

void appendByteEscape(std::string& out, unsigned char c) {
    out += "\\x";
    link::appendHex(out, c, 2, true);
}

std::string_view statusText(CheckStatus s) {
    switch (s) {
        case CheckStatus::ok: return "ok";
        case CheckStatus::fail: return "fail";
        case CheckStatus::skip: return "skip";
    }
    return "fail";
}

bool has(const CheckLine& line, std::string_view key) {
    for (const auto& [k, v] : line.facts) {
        if (k == key) return true;
    }
    return false;
}

std::string_view value(const CheckLine& line, std::string_view key) {
    for (const auto& [k, v] : line.facts) {
        if (k == key) return v;
    }
    return {};
}

}  // namespace

std::string_view failureHint(const CheckLine& line) {
    const std::string_view name = line.name;
    if (name == "network") {
        if (value(line, "proxy") == "unusable") {
            return "提示：代理设置无法使用。请检查 HTTPS_PROXY 环境变量或系统的代理设置（Internet 选项）。";
        }
        if (has(line, "dns.error")) {
            return "提示：找不到大厅的地址。请检查网络是否已连接、DNS 设置是否正常；如使用代理或加速器，请确认它正在运行。";
        }
        if (has(line, "tunnel.error")) {
            return "提示：代理拒绝了到大厅的连接。请检查代理软件的设置和账号，或换一个节点后重试。";
        }
        if (value(line, "hop") == "none" && has(line, "proxy.source") && value(line, "proxy.source") != "none") {
            return "提示：连不上代理。请确认代理软件正在运行，或在系统的代理设置中关闭代理后重试。";
        }
        return "提示：连不上大厅。请检查网络连接，并确认防火墙或安全软件没有拦截 kestrune-host.exe。";
    }
    if (name == "tls") {
        if (value(line, "error") == "certificate" || value(line, "verified") == "no") {
            return "提示：大厅的证书未通过验证。请检查电脑的日期、时间和时区是否正确；安全软件的 HTTPS 扫描也会造成这种情况。";
        }
        return "提示：加密连接失败。请检查电脑的日期和时间，关闭安全软件的 HTTPS 扫描或代理后重试。";
    }
    if (name == "lobby") {
        if (has(line, "ws.status")) return "提示：大厅拒绝了连接，可能正在维护。请稍后重试，或下载最新版本的助手。";
        return "提示：与大厅的连接中途断开。请稍后重试；如使用代理或加速器，请检查它是否稳定。";
    }
    if (name == "keepalive") {
        return "提示：系统没有接受连接保活设置。助手仍可使用，只是断网后房间要多等一会儿才会下线。";
    }
    if (name == "system") return "提示：无法读取系统信息，可能是安全软件拦截了本程序启动的命令。请把这份报告发给我们。";
    return "提示：这项检查的结果与预期不同。请把这份报告完整复制给我们。";
}

std::string_view passNote(const CheckLine& line) {
    if (line.name != "lobby" || line.status != CheckStatus::ok) return {};
    if (value(line, "ping.answered") != value(line, "ping.sent")) {
        return "提示：有几次测速没有收到大厅的回应（ping.answered 少于 ping.sent）。线路可能在丢包或不稳定，朋友会觉得卡顿或掉线。"
               "如使用代理或加速器，可换一个节点后再自检一次。";
    }
    // Tenths of a millisecond, as millis() writes them.
    double highest = 0;
    const std::string_view max = value(line, "rtt.max.ms");
    const auto [end, ec] = std::from_chars(max.data(), max.data() + max.size(), highest);
    if (ec != std::errc{} || highest < static_cast<double>(highLobbyRoundTrip.count())) return {};
    return "提示：到大厅的往返时间（rtt，单位毫秒）偏高，朋友在游戏里会觉得延迟。rtt.min.ms 大致是到大厅的路程，大厅离得远时本来就高；"
           "rtt.max.ms 比它高出很多，说明线路或上传正忙（下载、看视频、直播、网盘同步等）。请暂停这些程序后再自检一次；"
           "使用加速器时可换一个节点。";
}

bool wantsSelfCheck(int argc, const char* const* argv) {
    return argc == 2 && argv[1] != nullptr && std::string_view(argv[1]) == selfCheckArgument;
}

std::string formatValue(std::string_view value) {
    bool bare = !value.empty();
    for (char c : value) bare = bare && bareByte(static_cast<unsigned char>(c));
    if (bare) return std::string(value);
    std::string out = "\"";
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            appendByteEscape(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const link::Decoded d = link::decodeUtf8(value.substr(i));
            if (d.valid) {
                out.append(value.substr(i, d.size));
            } else {
                appendByteEscape(out, c);
            }
            i += d.size;
        }
    }
    out += '"';
    return out;
}

std::string formatCheckLine(const CheckLine& line) {
    std::string out = "[";
    out += statusText(line.status);
    out += "] ";
    out += line.title;
    out += ' ';
    out += line.name;
    out += ':';
    for (const auto& [key, value] : line.facts) {
        out += ' ';
        out += key;
        out += '=';
        out += formatValue(value);
    }
    return out;
}

}  // namespace kestrune::selfcheck
