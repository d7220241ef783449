/*
 * Renders one check result as a single line of text: a bracketed status, a title, a name and a
 * colon, then the facts as key=value pairs. Title, name and keys go in verbatim; only values pass
 * through formatValue, which decides between bare and quoted form.
 */
#include <cstdio>

#include "host/self_check.hpp"
#include "link/utf8.hpp"

namespace kestrune::host {

namespace {

bool bareByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("._:/+-@,=[]%~").find(static_cast<char>(c)) != std::string_view::npos;
}

void appendHex(std::string& out, unsigned char c) {
    // Five bytes hold the backslash, the x, two digits and the terminator: a line feed becomes
    // \x0A.
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
}

std::string_view statusText(CheckStatus s) {
    switch (s) {
        case CheckStatus::ok: return "ok";
        case CheckStatus::fail: return "fail";
        case CheckStatus::skip: return "skip";
    }
    // Reached only by a value outside the enumerators, which then reads as a failure rather than a
    // pass.
    return "fail";
}

}  // namespace

bool wantsSelfCheck(int argc, const char* const* argv) {
    // The null test must come first, because a string_view cannot be built from a null pointer.
    return argc == 2 && argv[1] != nullptr && std::string_view(argv[1]) == selfCheckArgument;
}

std::string formatValue(std::string_view value) {
    // An empty value does not count as bare, so it is written as a pair of quotes and stays
    // visible after the equals sign.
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
            appendHex(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A well-formed sequence is copied whole. A malformed one yields a single escaped byte
            // and a step of one, so the bytes C3 28 come out as \xC3 followed by an open
            // parenthesis.
            const link::Decoded d = link::decodeUtf8(value.substr(i));
            if (d.valid) {
                out.append(value.substr(i, d.size));
            } else {
                appendHex(out, c);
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

}  // namespace kestrune::host
