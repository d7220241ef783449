#pragma once
// The few operations that differ between operating systems. The posix_*.cpp
// and windows_*.cpp files implement them, one file per concern (child
// programs, sockets, the system and its text; WinHTTP's proxy answers on
// Windows); nothing else in the program includes system headers or asks
// which system it runs on.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::platform {

// Fills out from the operating system's cryptographically secure random
// source. False when the source cannot deliver; there is no weaker fallback.
[[nodiscard]] bool secureRandom(std::span<std::byte> out);

// Keeps a socket or file (its native handle) from every child process:
// close-on-exec, or not inheritable on Windows. Call it on every socket as
// soon as it is open.
void keepFromChildren(std::uintptr_t nativeHandle);

// Prepares a new UDP socket (its native handle) so that a datagram the peer
// refused does not break it: Windows switches the connection-reset report
// off; elsewhere the refusal surfaces once as "connection refused", which
// callers treat as a lost datagram. Also keeps it from child processes.
// False when either could not be done; the socket is then not to be used.
bool prepareUdpSocket(std::uintptr_t nativeHandle);

// Whether a plain bind of a specific address (127.0.0.1:P) fails while another
// socket holds P on the wildcard address. Linux: it fails (EADDRINUSE), so a
// bind that succeeds proves nobody else receives at that address. Windows: it
// succeeds for a socket of the same user, which then takes that address's
// datagrams from the first ("Sharing Transport Addresses"), so only the
// system's endpoint table can tell.
bool bindRefusesSharedPort();

// True where a bind of a wildcard address (0.0.0.0, [::]) can bring up the
// firewall's question to the user, and leave a rule for the program behind
// whatever the answer: Windows Defender Firewall asks when a program without
// a rule first binds a socket that can receive from the network. Loopback
// addresses never ask.
bool wildcardBindMayAsk();

// One local UDP endpoint of the system's table.
struct UdpEndpoint {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
    std::uint16_t port = 0;
};

// Every process's bound UDP endpoints of one family (IPv6 when v6), as the
// system lists them; nullopt when the table cannot be read, or where this
// program has no reader for it (only Windows needs one).
std::optional<std::vector<UdpEndpoint>> udpEndpoints(bool v6);

// How keepalive's values reached the system: as socket options (Linux;
// Windows 10 1709 and later), through SIO_KEEPALIVE_VALS (earlier Windows),
// or not at all.
enum class KeepAliveWay { options, ioctl, none };

struct KeepAliveOutcome {
    KeepAliveWay via = KeepAliveWay::none;
    bool complete = false;  // every value was taken, the bound on unacknowledged data too
};

// TCP keepalive on a connected socket (its native handle), for a connection
// that may sit idle for long: after idleSeconds without traffic the system
// probes every intervalSeconds and ends the connection after count
// unanswered probes, so that a pending read fails. Data left
// unacknowledged ends it within the same bound (Linux: TCP_USER_TIMEOUT;
// Windows: TCP_MAXRT, in whole seconds). Windows before 10 1709 takes idle
// and interval only and sends its own fixed number of probes (10). What the
// system refused is not complete (Wine 8 refuses TCP_MAXRT); what it took
// stays set. When idle and interval could not be set at all (via none),
// keepalive is left off: the system's own default (2 hours on both) would
// only look like ours.
[[nodiscard]] KeepAliveOutcome keepAlive(std::uintptr_t nativeHandle, int idleSeconds, int intervalSeconds, int count);

// Prepares standard output for writeOutput; call once at start-up.
void prepareConsole();

// Writes UTF-8 text to standard output at once (nothing stays buffered): to
// a console window as the same Unicode characters whatever its code page,
// anywhere else (a pipe, a file) as the exact bytes.
void writeOutput(std::string_view utf8);

// The signals that stand for the console interrupt (Ctrl+C, and Ctrl+Break
// where there is one).
std::vector<int> interruptSignals();

// The absolute path of an executable found through PATH. Entries that are
// empty or relative (which would mean the working folder) are skipped.
std::optional<std::string> findOnPath(std::string_view name);

// Opens url in the default browser without waiting; failures are ignored.
// Leaves no child for the caller to reap. Call it before any thread starts.
void openBrowser(const std::string& url);

// How long runProgram lets a child program run, output and exit together.
// reg.exe and "cmd.exe /d /c chcp" end in a fraction of a second; a first
// start that a virus scanner inspects can take a second or two. Start-up
// waits for reg.exe before it prints anything, so this is also the longest
// that a hung reg.exe keeps the user waiting.
inline constexpr std::chrono::seconds childTimeLimit{5};

struct ProgramResult {
    bool ran = false;      // started and exited normally within childTimeLimit
    // Still running, or its output still open, when childTimeLimit ran out:
    // it was ended then, with everything it started (see runProgram).
    bool timedOut = false;
    int exitCode = -1;
    std::string output;    // standard output as UTF-8 (see runProgram); on a time-out, what came before it
    // Set when the output was not UTF-8 and was read in a code page: that
    // code page; and, when some bytes did not read cleanly in it either,
    // the bytes as the program wrote them.
    unsigned codePage = 0;
    std::string rawOutput;
};

// Runs a program found on PATH (never in the working folder) with a fixed
// argument list and no shell, and reads its standard output to the end and
// waits for it, both within childTimeLimit together. A program that outlasts
// the limit, or whose output stays open past it (a program it started may
// hold it), is ended with every program it started (Linux: its process
// group; Windows: a job object), and the result says timedOut; nothing of
// it is left running, and none of its handles stay open here. Its standard
// input and error are the null device; it inherits nothing else of ours.
// Output that is valid UTF-8 is kept byte for byte; on Windows, other output
// is read in the system's OEM code page: the child runs with no window in a
// console of its own, which starts in that code page whatever ours uses, and
// console programs such as reg.exe write in it.
ProgramResult runProgram(std::string_view name, const std::vector<std::string>& args);

// As runProgram, for a program of the system's own folder (Windows:
// GetSystemDirectoryW, such as C:\Windows\System32), run by its full path,
// whatever PATH holds. Where there is no such folder of Windows programs
// (everywhere but Windows), nothing runs and the result says so (not ran).
ProgramResult runSystemProgram(std::string_view name, const std::vector<std::string>& args);

// An environment variable; nullopt when it is not set.
std::optional<std::string> environment(const char* name);

// The user's home folder; nullopt when unknown.
std::optional<std::string> homeFolder();

// path with the user's home folder at its start written as "%USERPROFILE%"
// (Windows, where paths compare without regard to case) or "~" (elsewhere),
// so that a report a player pastes does not carry their account's name. Only
// a whole folder counts: C:\Users\Jo does not start C:\Users\Joan\x.
std::string withoutHomeFolder(std::string_view path);

// The folder of the running executable; nullopt when unknown.
std::optional<std::string> executableFolder();

// The path separator: '\\' on Windows, '/' elsewhere.
char pathSeparator();

// What the self-check reports about this system, as key and value pairs in a
// fixed order: the system's name, release and build, and the text encodings
// in force (on Windows the console's input and output code pages, GetACP and
// GetOEMCP; elsewhere the locale variables). Never fails; keys it cannot
// fill are left out.
std::vector<std::pair<std::string, std::string>> systemFacts();

// A local UDP endpoint and the process that holds it, as the system names them.
struct PortOwner {
    std::uint32_t pid = 0;
    std::string executable;  // its full path, UTF-8; empty when the system did not say
    std::string address;     // the local address, as text ("0.0.0.0", "::", "127.0.0.1")
    bool v6 = false;         // found in the IPv6 table
};

// Every UDP endpoint bound to port (either family) with its process, IPv4
// table first. Windows: the endpoint tables with owner ids, then each
// process's image name. Linux: the sockets of /proc/net/udp{,6} found among
// the processes' descriptors (only the processes this user may look into).
// nullopt when the system's table cannot be read.
std::optional<std::vector<PortOwner>> udpPortOwners(std::uint16_t port);

// The keepalive settings the system reports back for a connected TCP socket;
// a value the system does not report stays unset (Windows reports none of
// them before 10 1709, and none of what SIO_KEEPALIVE_VALS set).
struct KeepAliveSettings {
    std::optional<bool> enabled;
    std::optional<int> idleSeconds;
    std::optional<int> intervalSeconds;
    std::optional<int> count;
    std::optional<int> userTimeoutMs;  // Linux: TCP_USER_TIMEOUT
    std::optional<int> maxRetransmitSeconds;  // Windows: TCP_MAXRT
};
KeepAliveSettings keepAliveSettings(std::uintptr_t nativeHandle);

// The current user's proxy setting for the active connection, as Internet
// Options hold it and WinHTTP reads it (WinHttpGetIEProxyConfigForCurrentUser):
// automatic detection, an auto-config script's URL, a manual proxy list
// ("host:port" or "https=host:port;http=...") and its bypass list. nullopt
// where the system has no such setting (everywhere but Windows) or it cannot
// be read.
struct UserProxySettings {
    bool autoDetect = false;
    std::string scriptUrl;
    std::string proxy;
    std::string bypass;
};
std::optional<UserProxySettings> userProxySettings();

// What WinHTTP's automatic proxy resolution (WinHttpGetProxyForUrl) answers
// for url: by auto-detection (WPAD) when autoDetect, else from the script at
// scriptUrl. ok: it answered; proxy is then its proxy list, empty for a
// direct connection. error: the system's error code when it did not.
struct ScriptProxyAnswer {
    bool ok = false;
    std::string proxy;
    unsigned long error = 0;
};
// Blocks, possibly for long (discovery and the script's download take
// network round trips; timeout bounds the download's steps, not discovery):
// call it on a thread of its own. uncached: past the answers that the system
// keeps of earlier resolutions, in the process and in its proxy service.
// Everywhere but Windows: never ok.
ScriptProxyAnswer resolveScriptProxy(const std::string& url, bool autoDetect, const std::string& scriptUrl,
                                     int timeoutMs, bool uncached);

}  // namespace kestrune::platform
