// The proxy the program takes under Windows, from the user's setting as a
// local proxy client writes it: the binary DefaultConnectionSettings value
// of Internet Settings\Connections, which WinHTTP reads. Nothing is dialled:
// the test asks the program's proxy choice for a lobby that is not loopback.
#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/system_proxy.hpp"
#include "ws/cancel.hpp"
#include "ws/dial.hpp"

namespace asio = boost::asio;
namespace ws = kestrune::ws;

namespace {

constexpr wchar_t connectionsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t settingsValue[] = L"DefaultConnectionSettings";

// The flags of the value, as WinINet writes them.
constexpr std::uint32_t flagDirect = 1;
constexpr std::uint32_t flagProxy = 2;
constexpr std::uint32_t settingsVersion = 0x46;

// Little-endian DWORDs: version, a change counter, the flags, then the
// proxy list, the bypass list and the script URL, each as a length and its bytes.
std::vector<BYTE> settingsBlob(std::uint32_t flags, const std::string& proxy, const std::string& bypass) {
    std::vector<BYTE> blob;
    const auto dword = [&blob](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    const auto text = [&](const std::string& s) {
        dword(static_cast<std::uint32_t>(s.size()));
        blob.insert(blob.end(), s.begin(), s.end());
    };
    dword(settingsVersion);
    dword(1);
    dword(flags);
    text(proxy);
    text(bypass);
    text("");
    return blob;
}

// Keeps the prefix's own setting and puts it back afterwards.
class SavedSetting {
public:
    SavedSetting() {
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                         &size) == ERROR_SUCCESS) {
            old_.emplace(size);
            RegGetValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue, RRF_RT_REG_BINARY, nullptr, old_->data(),
                         &size);
            old_->resize(size);
        }
    }
    ~SavedSetting() {
        if (old_) {
            write(*old_);
        } else {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue);
        }
    }
    static bool write(const std::vector<BYTE>& blob) {
        return RegSetKeyValueW(HKEY_CURRENT_USER, connectionsKey, settingsValue, REG_BINARY, blob.data(),
                               static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
    }

private:
    std::optional<std::vector<BYTE>> old_;
};

// HTTPS_PROXY as the C library sees it, where the dial reads it.
void setHttpsProxy(const std::string& value) {
    _putenv(("HTTPS_PROXY=" + value).c_str());
    _putenv("https_proxy=");
}

ws::ProxyChoice choiceFor(const std::string& url) {
    ws::ProxyChoice choice;
    asio::io_context io;
    kestrune::Context root;
    bool done = false;
    asio::co_spawn(io, ws::proxyChoice(url, &kestrune::host::systemProxy, root.token()),
                   [&](std::exception_ptr e, ws::ProxyChoice c) {
                       if (!e) choice = std::move(c);
                       done = true;
                   });
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
    return choice;
}

}  // namespace

TEST(SystemProxy, TakenFromTheUsersSettingUnlessTheEnvironmentNamesOne) {
    const SavedSetting saved;
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::string proxy, bypass, env;
        std::string chosen;  // "host:port", or empty for none
        const char* source;
    };
    const Case cases[] = {
        {"manual proxy", flagDirect | flagProxy, "127.0.0.1:7890", "", "", "127.0.0.1:7890", "system"},
        {"per scheme", flagDirect | flagProxy, "http=127.0.0.1:7891;https=127.0.0.1:7892;socks=127.0.0.1:7893", "",
         "", "127.0.0.1:7892", "system"},
        {"bypass list", flagDirect | flagProxy, "127.0.0.1:7890", "localhost;127.*;*.kestrune.test;<local>", "", "",
         "system"},
        {"SOCKS only", flagDirect | flagProxy, "socks=127.0.0.1:1080", "", "", "", "system"},
        {"no setting", flagDirect, "", "", "", "", "none"},
        {"environment wins", flagDirect | flagProxy, "127.0.0.1:7890", "", "http://127.0.0.1:3128", "127.0.0.1:3128",
         "env"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SavedSetting::write(settingsBlob(c.flags, c.proxy, c.bypass))) << c.name;
        setHttpsProxy(c.env);
        const ws::ProxyChoice choice = choiceFor("wss://lobby.kestrune.test/api/host");
        EXPECT_EQ(choice.proxy, c.chosen) << c.name;
        EXPECT_STREQ(ws::proxySourceName(choice.source), c.source) << c.name;
        EXPECT_FALSE(choice.unusable) << c.name;
    }
    setHttpsProxy("");
    // A loopback lobby is never proxied, whatever the setting.
    ASSERT_TRUE(SavedSetting::write(settingsBlob(flagDirect | flagProxy, "127.0.0.1:7890", "")));
    const ws::ProxyChoice loopback = choiceFor("wss://127.0.0.1:24777/api/host");
    EXPECT_EQ(loopback.proxy, "");
    EXPECT_STREQ(ws::proxySourceName(loopback.source), "none");
}
