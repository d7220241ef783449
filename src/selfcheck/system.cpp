// The system and the installed version.
#include <cctype>
#include <optional>

#include "host/detect.hpp"
#include "link/hex.hpp"
#include "platform/platform.hpp"
#include "selfcheck/self_check.hpp"

namespace kestrune::selfcheck {

namespace {

// The code page a child's new console starts in, as chcp prints it (the last
// number of its output), or "timeout"; where there is no cmd.exe, nothing.
// The system's own cmd.exe, never one found on PATH, and with /d: the
// user's AutoRun commands (which could run anything, or never end) stay out.
std::optional<std::string> childConsoleCodePage() {
    const platform::ProgramResult r = platform::runSystemProgram("cmd.exe", {"/d", "/c", "chcp"});
    if (r.timedOut) return "timeout";
    if (!r.ran) return std::nullopt;
    std::string last, current;
    for (char c : r.output) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            current += c;
        } else if (!current.empty()) {
            last = std::move(current);
            current.clear();
        }
    }
    if (!current.empty()) last = current;
    if (last.empty()) return std::nullopt;
    return last;
}

}  // namespace

CheckLine checkSystem(const SelfCheckOptions& options, const std::string& url) {
    CheckLine line("系统", "system");
    for (auto& [k, v] : platform::systemFacts()) line.add(std::move(k), std::move(v));
    if (const auto cp = childConsoleCodePage()) line.add("cp.child", *cp);
    line.add("program", options.version);
    line.add("lobby", url);
    return line;
}

CheckLine checkVersion() {
    CheckLine line("安装版本", "bundle");
    const host::DetectReport r = host::detectReport();
    line.add("version", r.version);
    line.add("where", r.version.empty() ? "none" : r.besideExecutable ? "exe" : "steam");
    if (!r.folder.empty()) line.add("folder", platform::withoutHomeFolder(r.folder));
    line.add("folders.tried", std::to_string(r.foldersTried));
    line.add("reg", r.registryRan ? "ran" : r.registryTimedOut ? "timeout" : "absent");
    if (r.registryRan) line.add("reg.exit", std::to_string(r.registryExit));
    if (!r.steamPath.empty()) line.add("steam.path", platform::withoutHomeFolder(r.steamPath));
    if (r.registryCodePage != 0) line.add("reg.cp", std::to_string(r.registryCodePage));
    // The bytes themselves only when the text could not be read: they hold
    // the path, and with it the account's name, that the line leaves out.
    if (!r.registryRaw.empty()) line.add("reg.raw", link::hexBytes(r.registryRaw));
    return line;
}

}  // namespace kestrune::selfcheck
