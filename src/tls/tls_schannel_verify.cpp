// The server's certificate, checked by hand after the handshake on a thread
// of its own: CertGetCertificateChain may fetch an intermediate or a root
// over the network for many seconds, and nothing on the loop may wait for
// that. Trusted are the system's roots, which the user and the enterprise
// manage and Windows keeps up to date, and those of the PEM file that
// KESTRUNE_CA_FILE names, beside them. SSL_CERT_FILE, which other software
// sets machine-wide for OpenSSL, means nothing here.
#include "tls/tls_schannel.hpp"

#include <wincrypt.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "async/cancel.hpp"
#include "async/error.hpp"

namespace kestrune::tls {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace schannel {

namespace {

// The longest the chain engine waits for one URL (a missing intermediate, an
// updated root); the connect deadline bounds the whole start.
constexpr DWORD urlRetrievalTimeoutMs = 8000;

struct Store {
    HCERTSTORE store = nullptr;
    ~Store() {
        if (store != nullptr) CertCloseStore(store, 0);
    }
};
struct Engine {
    HCERTCHAINENGINE engine = nullptr;
    ~Engine() {
        if (engine != nullptr) CertFreeCertificateChainEngine(engine);
    }
};
struct Chain {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~Chain() {
        if (chain != nullptr) CertFreeCertificateChain(chain);
    }
};

std::optional<std::string> readWholeFile(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string data;
    char buf[8192];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ReadFile(f, buf, sizeof buf, &n, nullptr) != 0) && n > 0) data.append(buf, n);
    CloseHandle(f);
    if (!ok) return std::nullopt;
    return data;
}

// The certificates of a PEM file in a memory store; false when the file
// cannot be read or holds none.
bool loadPemRoots(const std::wstring& path, Store& roots) {
    const auto text = readWholeFile(path);
    if (!text) return false;
    roots.store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (roots.store == nullptr) return false;
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    bool any = false;
    for (std::size_t at = text->find(begin); at != std::string::npos; at = text->find(begin, at)) {
        const std::size_t stop = text->find(end, at);
        if (stop == std::string::npos) break;
        const std::size_t size = stop + end.size() - at;
        DWORD derSize = 0;
        if (CryptStringToBinaryA(text->data() + at, static_cast<DWORD>(size), CRYPT_STRING_BASE64HEADER, nullptr,
                                 &derSize, nullptr, nullptr)) {
            std::vector<BYTE> der(derSize);
            if (CryptStringToBinaryA(text->data() + at, static_cast<DWORD>(size), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &derSize, nullptr, nullptr) &&
                CertAddEncodedCertificateToStore(roots.store, X509_ASN_ENCODING, der.data(), derSize,
                                                 CERT_STORE_ADD_ALWAYS, nullptr)) {
                any = true;
            }
        }
        at = stop + end.size();
    }
    return any;
}

std::optional<std::wstring> environmentW(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

// A chain engine that waits at most urlRetrievalTimeoutMs for each URL it
// fetches (a missing intermediate, an updated root). That is the engine's own
// time-out: CERT_CHAIN_PARA's bounds revocation fetches only, and this check
// asks for no revocation check. With roots, they are its only trusted roots;
// without, the system's are, as for the default engine.
bool makeEngine(HCERTSTORE roots, Engine& engine) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The system's roots: the first version of the structure, which every
    // Windows knows. Exclusive roots: up to hExclusiveTrustedPeople only,
    // since the full size is refused where dwExclusiveFlags is unknown (Wine).
    config.cbSize = roots == nullptr ? offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot)
                                     : offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.dwUrlRetrievalTimeout = urlRetrievalTimeoutMs;
    config.hExclusiveRoot = roots;
    return CertCreateCertificateChainEngine(&config, &engine.engine) != FALSE;
}

// Whether the certificate's subject alternative names hold this IP address.
bool namesAddress(PCCERT_CONTEXT cert, const asio::ip::address& ip) {
    const PCERT_EXTENSION ext =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
    if (ext == nullptr) return false;
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
        return false;
    }
    std::vector<unsigned char> want;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        want.assign(b.begin(), b.end());
    } else {
        const auto b = ip.to_v6().to_bytes();
        want.assign(b.begin(), b.end());
    }
    bool found = false;
    for (DWORD i = 0; i < info->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
        found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == want.size() &&
                std::memcmp(e.IPAddress.pbData, want.data(), want.size()) == 0;
    }
    LocalFree(info);
    return found;
}

// The chain that engine builds must end in a root it trusts with no error of
// any kind (a partial chain included), pass the SSL policy for a server, and
// name host.
bool trustedBy(HCERTCHAINENGINE engine, const ServerCertificate& server, const std::string& host) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    Chain chain;
    if (!CertGetCertificateChain(engine, server.get(), nullptr, server->hCertStore, &para, 0, nullptr,
                                 &chain.chain)) {
        return false;
    }
    if (chain.chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) return false;

    error_code notIp;
    const asio::ip::address ip = asio::ip::make_address(host, notIp);
    std::wstring name = notIp ? widen(host) : std::wstring();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = notIp ? name.data() : nullptr;  // an address is compared below
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.chain, &policy, &status) ||
        status.dwError != 0) {
        return false;
    }
    return notIp ? true : namesAddress(server.get(), ip);
}

// Trusted by the system's roots, or by those of caFile (KESTRUNE_CA_FILE)
// when it is set. Runs on the check's own thread: it may wait on the network,
// and it uses nothing but its arguments.
bool verifyServer(const ServerCertificate& server, const std::string& host,
                  const std::optional<std::wstring>& caFile) {
    if (caFile && !caFile->empty()) {
        Store roots;
        Engine engine;
        if (loadPemRoots(*caFile, roots) && makeEngine(roots.store, engine) && trustedBy(engine.engine, server, host)) {
            return true;
        }
    }
    Engine system;
    return makeEngine(nullptr, system) && trustedBy(system.engine, server, host);
}

}  // namespace

std::function<bool()> serverCheck(ServerCertificate server, std::string host) {
    std::function<bool()> check = [server = std::move(server), host = std::move(host),
                                   caFile = environmentW(L"KESTRUNE_CA_FILE")] {
        return verifyServer(server, host, caFile);
    };
#ifdef KESTRUNE_TEST_HOOKS
    // Test builds only: KESTRUNE_TEST_CHAIN_DELAY_MS makes the check take
    // that much longer first, as a fetch over a slow network does.
    if (const auto delay = environmentW(L"KESTRUNE_TEST_CHAIN_DELAY_MS")) {
        const DWORD ms = static_cast<DWORD>(std::wcstoul(delay->c_str(), nullptr, 10));
        check = [ms, real = std::move(check)] {
            Sleep(ms);
            return real();
        };
    }
#endif
    return check;
}

namespace {

// A certificate name as X.500 text, most significant part last (CN=... first).
std::string nameText(const CERT_NAME_BLOB& name) {
    constexpr DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
    auto* blob = const_cast<CERT_NAME_BLOB*>(&name);
    const DWORD n = CertNameToStrW(X509_ASN_ENCODING, blob, type, nullptr, 0);
    if (n <= 1) return {};
    std::wstring w(n, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, blob, type, w.data(), n);
    w.resize(n - 1);
    const int size = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), text.data(), size, nullptr, nullptr);
    return text;
}

// The chain that the system's default engine builds from its stores and its
// URL cache alone, with no network fetch; nullopt when none was built.
struct CachedChain {
    bool partial = false;  // an issuer was found nowhere
    std::vector<async::TlsFacts::Certificate> certificates;
};
std::optional<CachedChain> cachedChain(const ServerCertificate& server) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    Chain chain;
    if (!CertGetCertificateChain(nullptr, server.get(), nullptr, server->hCertStore, &para,
                                 CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain.chain)) {
        return std::nullopt;
    }
    CachedChain out;
    out.partial = (chain.chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) != 0;
    if (chain.chain->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain.chain->rgpChain[0];
        for (DWORD i = 0; i < simple->cElement; ++i) {
            const CERT_INFO* info = simple->rgpElement[i]->pCertContext->pCertInfo;
            out.certificates.push_back({nameText(info->Subject), nameText(info->Issuer)});
        }
    }
    return out;
}

int certificatesIn(HCERTSTORE store) {
    int n = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c)) {
        ++n;
    }
    return n;
}

}  // namespace

std::function<bool()> describedCheck(std::function<bool()> check, ServerCertificate server,
                                     std::shared_ptr<async::TlsFacts> out) {
    return [check = std::move(check), server = std::move(server), out = std::move(out)] {
        const auto before = cachedChain(server);
        const bool ok = check();
        const auto after = cachedChain(server);
        out->certificatesSent = certificatesIn(server->hCertStore);
        if (after) out->chain = after->certificates;
        // What the stores and the cache could not complete before the check
        // and could after it came over the network.
        if (before && after) out->fetched = before->partial && !after->partial;
        return ok;
    };
}

}  // namespace schannel

}  // namespace kestrune::tls
