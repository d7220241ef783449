#include "support/sspi_stub_win.hpp"

#include <cstdlib>
#include <cstring>

namespace sspi_stub {

Model model;

std::string record(char type, std::string_view payload, unsigned char key) {
    std::string r;
    r += type;
    r += static_cast<char>(payload.size() >> 8);
    r += static_cast<char>(payload.size() & 0xff);
    for (char c : payload) r += static_cast<char>(c ^ key);
    r += "\xee\xee";
    return r;
}

std::size_t recordSize(const char* p, std::size_t n) {
    if (n < headerSize) return 0;
    return headerSize + (static_cast<unsigned char>(p[1]) << 8 | static_cast<unsigned char>(p[2])) + trailerSize;
}

std::string describe(const char* p, std::size_t n) {
    std::string kinds;
    for (std::size_t at = 0; at < n;) {
        const std::size_t size = recordSize(p + at, n - at);
        if (size == 0 || size > n - at) return kinds + '+';
        kinds += p[at];
        at += size;
    }
    return kinds;
}

namespace {

// The whole record at the start of n bytes at p, or SEC_E_INCOMPLETE_MESSAGE
// with SECBUFFER_MISSING in missing.
SECURITY_STATUS wholeRecord(const char* p, std::size_t n, std::size_t& total, SecBuffer& missing) {
    total = recordSize(p, n);
    if (total != 0 && n >= total) return SEC_E_OK;
    missing = {static_cast<ULONG>(total == 0 ? headerSize - n : total - n), SECBUFFER_MISSING, nullptr};
    return SEC_E_INCOMPLETE_MESSAGE;
}

SECURITY_STATUS WINAPI stubDecrypt(PCtxtHandle ctx, PSecBufferDesc desc, ULONG, PULONG) {
    if (ctx == nullptr || ctx->dwLower != contextMagic) return SEC_E_INVALID_HANDLE;
    // Nothing is decrypted or encrypted while a post-handshake message waits
    // for InitializeSecurityContextW to complete it.
    if (model.pending != Pending::none) return SEC_E_CONTEXT_EXPIRED;
    SecBuffer* b = desc->pBuffers;
    if (desc->cBuffers != 4 || b[0].BufferType != SECBUFFER_DATA) return SEC_E_INVALID_TOKEN;
    char* p = static_cast<char*>(b[0].pvBuffer);
    const std::size_t n = b[0].cbBuffer;
    std::size_t total = 0;
    if (wholeRecord(p, n, total, b[1]) != SEC_E_OK) {
        ++model.incomplete;
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    const std::size_t len = total - headerSize - trailerSize;
    const bool application = p[0] == 'D';
    for (std::size_t i = 0; i < len; ++i) p[headerSize + i] = static_cast<char>(p[headerSize + i] ^ serverKey);
    b[0] = {headerSize, SECBUFFER_STREAM_HEADER, p};
    b[1] = {static_cast<ULONG>(application ? len : 0), SECBUFFER_DATA, p + headerSize};
    b[2] = {trailerSize, SECBUFFER_STREAM_TRAILER, p + headerSize + len};
    if (n > total) {
        ++model.withExtra;
        b[3] = {static_cast<ULONG>(n - total), SECBUFFER_EXTRA, p + total};
    }
    switch (p[0]) {
        case 'D': return SEC_E_OK;
        case 'C': return SEC_I_CONTEXT_EXPIRED;
        case 'T': model.pending = Pending::ticket; return SEC_I_RENEGOTIATE;
        case 'K': model.pending = Pending::keyUpdate; return SEC_I_RENEGOTIATE;
        case 'F': model.pending = Pending::fragment; return SEC_I_RENEGOTIATE;
        case 'X':
            model.pending = Pending::ticket;
            model.refusePostHandshake = true;
            return SEC_I_RENEGOTIATE;
        default: return SEC_E_DECRYPT_FAILURE;
    }
}

SECURITY_STATUS WINAPI stubEncrypt(PCtxtHandle, ULONG, PSecBufferDesc desc, ULONG) {
    if (model.pending != Pending::none) return SEC_E_CONTEXT_EXPIRED;
    SecBuffer* b = desc->pBuffers;
    if (b[0].BufferType != SECBUFFER_STREAM_HEADER || b[0].cbBuffer != headerSize ||
        b[1].BufferType != SECBUFFER_DATA || b[1].cbBuffer > maxMessage || b[2].BufferType != SECBUFFER_STREAM_TRAILER ||
        b[2].cbBuffer != trailerSize || static_cast<char*>(b[1].pvBuffer) != static_cast<char*>(b[0].pvBuffer) + headerSize) {
        return SEC_E_INVALID_TOKEN;
    }
    const std::string r = record('D', std::string_view(static_cast<const char*>(b[1].pvBuffer), b[1].cbBuffer),
                                 clientKey(model.epoch));
    std::memcpy(b[0].pvBuffer, r.data(), r.size());
    if (++model.encrypted == model.encryptTrigger && model.onEncrypt) model.onEncrypt();
    return SEC_E_OK;
}

// Fills the output buffer of that type (the token or the alert), in memory
// that the caller must free with FreeContextBuffer.
void give(PSecBufferDesc out, const std::string& bytes, ULONG type = SECBUFFER_TOKEN) {
    char* copy = static_cast<char*>(std::malloc(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    ++model.unfreed;
    out->pBuffers[type == SECBUFFER_TOKEN ? 0 : 1] = {static_cast<ULONG>(bytes.size()), type, copy};
}

// What follows the first `used` bytes of the input goes back as SECBUFFER_EXTRA.
void leaveExtra(SecBuffer* in, std::size_t used) {
    if (in[0].cbBuffer > used) in[1] = {static_cast<ULONG>(in[0].cbBuffer - used), SECBUFFER_EXTRA, nullptr};
}

constexpr ULONG establishedAttributes = ISC_RET_SEQUENCE_DETECT | ISC_RET_REPLAY_DETECT | ISC_RET_CONFIDENTIALITY |
                                        ISC_RET_ALLOCATED_MEMORY | ISC_RET_STREAM | ISC_RET_EXTENDED_ERROR |
                                        ISC_RET_MANUAL_CRED_VALIDATION;

SECURITY_STATUS clientHandshake(ULONG flags, SecBuffer* in, PSecBufferDesc out, ULONG& attributes) {
    const char* p = static_cast<const char*>(in[0].pvBuffer);
    const std::size_t n = in[0].cbBuffer;
    std::size_t total = 0;
    if (const SECURITY_STATUS s = wholeRecord(p, n, total, in[1]); s != SEC_E_OK) return s;
    switch (p[0]) {
        case 'S':
        case 'W':
            model.established = true;
            give(out, record('f', "finished"));
            leaveExtra(in, total);
            attributes = p[0] == 'S' ? establishedAttributes : establishedAttributes & ~ULONG{ISC_RET_CONFIDENTIALITY};
            return SEC_E_OK;
        case 'Q':
            if ((flags & ISC_REQ_USE_SUPPLIED_CREDS) == 0) return SEC_I_INCOMPLETE_CREDENTIALS;
            give(out, record('n', "no certificate"));
            leaveExtra(in, total);
            return SEC_I_CONTINUE_NEEDED;
        case 'R': return SEC_I_INCOMPLETE_CREDENTIALS;
        case 'Z': leaveExtra(in, 0); return SEC_I_CONTINUE_NEEDED;
        case 'E': leaveExtra(in, total); return SEC_I_CONTINUE_NEEDED;
        case 'A': give(out, record('a', "bad record"), SECBUFFER_ALERT); return SEC_E_ILLEGAL_MESSAGE;
        default: return SEC_E_INVALID_TOKEN;
    }
}

SECURITY_STATUS postHandshake(SecBuffer* in, PSecBufferDesc out) {
    const Pending pending = model.pending;
    if (model.refusePostHandshake && pending != Pending::none) {
        give(out, record('a', "refused"), SECBUFFER_ALERT);
        return SEC_E_ILLEGAL_MESSAGE;
    }
    switch (pending) {
        case Pending::none: return SEC_E_CONTEXT_EXPIRED;
        case Pending::ticket:
        case Pending::keyUpdate:
            if (pending == Pending::keyUpdate) {
                give(out, record('U', "", clientKey(model.epoch)));
                ++model.epoch;
            }
            model.pending = Pending::none;
            leaveExtra(in, 0);
            return SEC_E_OK;
        case Pending::fragment: {
            const char* p = static_cast<const char*>(in[0].pvBuffer);
            std::size_t total = 0;
            if (const SECURITY_STATUS s = wholeRecord(p, in[0].cbBuffer, total, in[1]); s != SEC_E_OK) return s;
            if (p[0] != 'H') return SEC_E_INVALID_TOKEN;
            model.pending = Pending::none;
            leaveExtra(in, total);
            return SEC_E_OK;
        }
    }
    return SEC_E_INTERNAL_ERROR;
}

SECURITY_STATUS WINAPI stubInitialize(PCredHandle, PCtxtHandle ctx, SEC_WCHAR*, ULONG flags, ULONG, ULONG,
                                      PSecBufferDesc in, ULONG, PCtxtHandle newCtx, PSecBufferDesc out,
                                      PULONG attributes, PTimeStamp) {
    ULONG ignored = 0;
    ULONG& attrs = attributes != nullptr ? *attributes : ignored;
    attrs = 0;
    if (newCtx == nullptr) return SEC_E_INVALID_HANDLE;  // "should always be non-NULL"
    if (out == nullptr || out->cBuffers != 3 || out->pBuffers[0].BufferType != SECBUFFER_TOKEN ||
        out->pBuffers[1].BufferType != SECBUFFER_ALERT || out->pBuffers[2].BufferType != SECBUFFER_EMPTY) {
        return SEC_E_INVALID_TOKEN;
    }
    if (ctx == nullptr) {  // the first call of a handshake: no input, a new context
        if (in != nullptr) return SEC_E_INVALID_TOKEN;
        newCtx->dwLower = contextMagic;
        newCtx->dwUpper = 0;
        model.established = false;
        give(out, record('h', "hello"));
        return SEC_I_CONTINUE_NEEDED;
    }
    if (ctx->dwLower != contextMagic || newCtx != ctx) return SEC_E_INVALID_HANDLE;
    if (in == nullptr || in->cBuffers != 2 || in->pBuffers[0].BufferType != SECBUFFER_TOKEN ||
        in->pBuffers[1].BufferType != SECBUFFER_EMPTY) {
        return SEC_E_INVALID_TOKEN;
    }
    const SecBuffer& token = in->pBuffers[0];
    model.handshakeInputs.push_back(describe(static_cast<const char*>(token.pvBuffer), token.cbBuffer));
    return model.established ? postHandshake(in->pBuffers, out) : clientHandshake(flags, in->pBuffers, out, attrs);
}

}  // namespace

SECURITY_STATUS WINAPI stubQuery(PCtxtHandle, ULONG attribute, void* into) {
    if (attribute == SECPKG_ATTR_STREAM_SIZES) {
        *static_cast<SecPkgContext_StreamSizes*>(into) = {headerSize, trailerSize, maxMessage, 4, 16};
        return SEC_E_OK;
    }
    if (attribute == SECPKG_ATTR_CONNECTION_INFO) {
        if (model.pending != Pending::none) return SEC_E_CONTEXT_EXPIRED;
        *static_cast<SecPkgContext_ConnectionInfo*>(into) = {model.protocol, CALG_AES_256, 256, CALG_SHA_384, 0,
                                                             CALG_ECDH_EPHEM, 256};
        return SEC_E_OK;
    }
    return SEC_E_UNSUPPORTED_FUNCTION;
}

namespace {

SECURITY_STATUS WINAPI stubFree(void* p) {
    --model.unfreed;
    std::free(p);
    return SEC_E_OK;
}
SECURITY_STATUS WINAPI stubAcquire(LPWSTR, LPWSTR, unsigned long, void*, void* authData, SEC_GET_KEY_FN, void*,
                                   PCredHandle, PTimeStamp) {
    const DWORD version = *static_cast<const DWORD*>(authData);
    if (version == SCH_CREDENTIALS_VERSION) {
        const auto* c = static_cast<const SCH_CREDENTIALS*>(authData);
        model.credentialsTried.emplace_back(version, c->cTlsParameters == 1 ? c->pTlsParameters->grbitDisabledProtocols : 0);
        if (model.refuseSchCredentials) return SEC_E_UNKNOWN_CREDENTIALS;
    } else {
        model.credentialsTried.emplace_back(version, static_cast<const SCHANNEL_CRED*>(authData)->grbitEnabledProtocols);
    }
    return model.refuseAllCredentials ? SEC_E_UNKNOWN_CREDENTIALS : SEC_E_OK;
}
SECURITY_STATUS WINAPI stubDelete(PCtxtHandle) { return SEC_E_OK; }
SECURITY_STATUS WINAPI stubFreeCredentials(PCredHandle) { return SEC_E_OK; }

}  // namespace

kestrune::tls::schannel::Sspi stubSspi() {
    kestrune::tls::schannel::Sspi s;
    s.acquire = &stubAcquire;
    s.decrypt = &stubDecrypt;
    s.encrypt = &stubEncrypt;
    s.initialize = &stubInitialize;
    s.query = &stubQuery;
    s.freeBuffer = &stubFree;
    s.deleteContext = &stubDelete;
    s.freeCredentials = &stubFreeCredentials;
    return s;
}

Written decodeClient(const std::string& wire) {
    Written w;
    unsigned epoch = 0;
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t size = recordSize(wire.data() + at, wire.size() - at);
        if (size == 0 || size > wire.size() - at) {
            w.broken = true;
            break;
        }
        const char type = wire[at];
        if (type == 'D') {
            for (std::size_t i = headerSize; i < size - trailerSize; ++i) {
                w.text += static_cast<char>(wire[at + i] ^ clientKey(epoch));
            }
        } else {
            w.tokens += type;
            if (type == 'U') ++epoch;
        }
        at += size;
    }
    return w;
}

}  // namespace sspi_stub
