#include "host/detect.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "link/unicode.hpp"
#include "platform/platform.hpp"

namespace kestrune::host {

namespace {

constexpr std::string_view versionPrefix = "const BUNDLE_VERSION";

// \s in the patterns: space, tab, line feed, carriage return, form feed.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isPatternSpace(s[i])) ++i;
    return i;
}

// At i: a double-quoted value of at least one character without a quote.
// Returns the value and sets end past the closing quote.
std::optional<std::string_view> quotedValue(std::string_view s, std::size_t i, std::size_t& end) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const std::size_t close = s.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    end = close + 1;
    return s.substr(i + 1, close - i - 1);
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> findBundleVersion(std::string_view text) {
    for (std::size_t line = 0; line <= text.size();) {
        if (text.substr(line).starts_with(versionPrefix)) {
            std::size_t i = skipSpace(text, line + versionPrefix.size());
            if (i < text.size() && text[i] == ':') ++i;
            if (i < text.size() && text[i] == '=') {
                std::size_t end;
                if (auto v = quotedValue(text, skipSpace(text, i + 1), end)) return std::string(*v);
            }
        }
        const std::size_t nl = text.find('\n', line);
        if (nl == std::string_view::npos) break;
        line = nl + 1;
    }
    return std::nullopt;
}

std::vector<std::string> findLibraryPaths(std::string_view vdf) {
    std::vector<std::string> out;
    auto keyAt = [&](std::size_t i) {
        static constexpr std::string_view key = "path";
        if (i + key.size() + 2 > vdf.size() || vdf[i] != '"' || vdf[i + key.size() + 1] != '"') return false;
        for (std::size_t k = 0; k < key.size(); ++k) {
            const char c = vdf[i + 1 + k];
            if (c != key[k] && c != key[k] - ('a' - 'A')) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < vdf.size();) {
        std::size_t end;
        if (keyAt(i)) {
            if (auto v = quotedValue(vdf, skipSpace(vdf, i + 6), end)) {
                std::string path;
                for (std::size_t k = 0; k < v->size(); ++k) {
                    path += (*v)[k];
                    if ((*v)[k] == '\\' && k + 1 < v->size() && (*v)[k + 1] == '\\') ++k;
                }
                out.push_back(std::move(path));
                i = end;
                continue;
            }
        }
        ++i;
    }
    return out;
}

std::optional<std::string> registryRoot(std::string_view output) {
    static constexpr std::string_view marker = "REG_SZ";
    const std::size_t at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(link::trimWhiteSpace(output.substr(at + marker.size())));
}

std::string joinPath(std::initializer_list<std::string_view> parts, char sep) {
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += sep;
        joined += p;
    }
    if (joined.empty()) return {};
    for (char& c : joined) {
        if (c == '/') c = sep;
    }
    // A drive letter stays in front of everything (Windows paths).
    std::string volume;
    if (sep == '\\' && joined.size() >= 2 && joined[1] == ':') {
        volume = joined.substr(0, 2);
        joined.erase(0, 2);
    }
    const bool rooted = !joined.empty() && joined.front() == sep;
    std::vector<std::string_view> elems;
    std::string_view rest(joined);
    while (!rest.empty()) {
        const std::size_t cut = rest.find(sep);
        const std::string_view e = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (!elems.empty() && elems.back() != "..") {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);
            }
            continue;
        }
        elems.push_back(e);
    }
    std::string out = volume;
    if (rooted) out += sep;
    for (std::size_t i = 0; i < elems.size(); ++i) {
        if (i > 0) out += sep;
        out += elems[i];
    }
    if (out.empty()) out.push_back('.');
    return out;
}

std::string detect() { return detectReport().version; }

DetectReport detectReport() {
    DetectReport report;
    const char sep = platform::pathSeparator();
    std::vector<std::string> roots;
    roots.push_back(joinPath({platform::homeFolder().value_or(""), "Library/Application Support/Steam"}, sep));
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
        const auto value = platform::environment(var);
        if (value && !value->empty()) roots.push_back(joinPath({*value, "Steam"}, sep));
    }
    const platform::ProgramResult reg =
        platform::runProgram("reg.exe", {"query", "HKCU\\Software\\Valve\\Steam", "/v", "SteamPath"});
    report.registryRan = reg.ran;
    report.registryTimedOut = reg.timedOut;
    report.registryExit = reg.exitCode;
    report.registryCodePage = reg.codePage;
    report.registryRaw = reg.rawOutput;
    if (reg.ran && reg.exitCode == 0) {
        if (auto root = registryRoot(reg.output)) {
            report.steamPath = *root;
            roots.push_back(std::move(*root));
        }
    }

    const std::size_t fixedRoots = roots.size();
    for (std::size_t r = 0; r < fixedRoots; ++r) {
        const auto vdf = readWhole(joinPath({roots[r], "steamapps", "libraryfolders.vdf"}, sep));
        if (!vdf) continue;
        for (auto& path : findLibraryPaths(*vdf)) roots.push_back(std::move(path));
    }

    std::vector<std::string> candidates;
    candidates.push_back(platform::executableFolder().value_or(""));
    for (const auto& root : roots) {
        const std::string game = joinPath({root, "steamapps", "common", "Kestrune Demo"}, sep);
        candidates.push_back(game);
        candidates.push_back(joinPath({game, "Kestrune.app", "Contents", "MacOS"}, sep));
    }

    report.foldersTried = candidates.size();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto script = readWhole(joinPath({candidates[i], "mods", "kestrune_lan", "main.gd"}, sep));
        if (!script) continue;
        if (auto version = findBundleVersion(*script)) {
            report.version = std::move(*version);
            report.folder = candidates[i];
            report.besideExecutable = i == 0;
            return report;
        }
    }
    return report;
}

}  // namespace kestrune::host
