// The line's HTTPS through WinHTTP, a DLL of Windows itself.
//
// With the system's store WinHTTP checks the certificate during the
// handshake, before anything is sent. With the plant's CA or a pin WinHTTP is
// told to accept any certificate and the check is ours; then the token and
// the batch go out only on a connection whose certificate passed it:
//  - first a request without any secret (GET /api/v1/health) makes the TLS
//    connection; its certificate is checked when the answer is in, and the
//    answer read to its end, so the connection goes back to the pool;
//  - the batch follows on the connection from the pool. Should WinHTTP open
//    a new one instead, the status callback puts the system's own checks
//    back for it before its handshake, and checks its certificate again when
//    the request is about to be sent, closing the request on a mismatch.
// Closing the request in that callback is Microsoft's way to pin, but Wine
// sends the request anyway: the probe is what keeps a secret from an
// unchecked connection there.

#include "forward/LineTransport.h"

#include "platform/Platform.h"
#include "platform/Sha256.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// A server that answers without end can't fill the memory.
constexpr size_t kMaxAnswerBytes = 16u << 20;
// Requested without a token, by the probe before a batch and by WhyTlsFailed.
constexpr const wchar_t* kProbePath = L"/api/v1/health";

std::wstring Wide(const std::string& utf8) { return platform::WideText(utf8); }
std::string Utf8(const std::wstring& wide) { return platform::Utf8Text(wide); }

// Owns one WinHTTP handle. It can't be copied, because two owners would close the same handle
// twice; for the same reason LinePost sets `h` to null when the status callback has already closed
// the request.
struct InternetHandle {
    HINTERNET h = nullptr;
    InternetHandle() = default;
    explicit InternetHandle(HINTERNET handle) : h(handle) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { Close(); }
    void Close() {
        if (h) WinHttpCloseHandle(h);
        h = nullptr;
    }
    explicit operator bool() const { return h != nullptr; }
};

// The three deleters below let each early return release its store, certificate or chain with the
// call that kind of object needs.
struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct CertFree {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

bool IsLoopback(const std::wstring& host) {
    std::wstring h;
    for (wchar_t c : host) h += static_cast<wchar_t>(towlower(c));
    if (h == L"localhost" || h == L"::1" || h == L"[::1]") return true;
    // 127.0.0.0/8, written as four decimal numbers.
    if (h.rfind(L"127.", 0) != 0) return false;
    int parts = 0;
    size_t i = 0;
    while (i <= h.size()) {
        size_t end = h.find(L'.', i);
        if (end == std::wstring::npos) end = h.size();
        std::wstring part = h.substr(i, end - i);
        // Three characters at most, all digits, keep std::stoi from overflowing or throwing. A
        // host name that merely starts with "127." fails here or at the digit test.
        if (part.empty() || part.size() > 3) return false;
        for (wchar_t c : part)
            if (c < L'0' || c > L'9') return false;
        if (std::stoi(part) > 255) return false;
        ++parts;
        i = end + 1;
    }
    return parts == 4;
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed: std::tolower is undefined for negative char values
    // other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Checks only the form. Upper-case digits pass, since CertificateProblem lowers the pin before it
// compares.
bool IsPin(const std::string& pin) {
    if (pin.size() != 64) return false;
    for (char c : pin)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The plant's CA as a store of its own: every certificate of the PEM file.
Store LoadCaStore(const std::string& caFile, std::string& problem) {
    // Reading stops at about 1 MiB, so a wrong file named by mistake can't fill the memory.
    // Certificates beyond that point are not seen.
    std::string pem;
    if (std::FILE* in = platform::OpenInputFile(platform::FilePath(caFile))) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0 && pem.size() < (1u << 20)) pem.append(buffer, n);
        std::fclose(in);
    } else {
        problem = "cannot read the CA file " + caFile;
        return nullptr;
    }
    // A memory store vanishes when closed: the plant's CA is not added to any store of the system.
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) {
        problem = "cannot make a certificate store";
        return nullptr;
    }
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    int added = 0;
    // Text between the blocks is ignored, and each search starts behind the last END line. A BEGIN
    // without an END, as in a file cut short, ends the scan with what was added so far.
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
        size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        stop += end.size();
        std::string block = pem.substr(at, stop - at);
        at = stop;
        DWORD size = 0;
        // The first call, without a buffer, only asks for the size; the second one decodes. A
        // block that can't be decoded is skipped and the others still count.
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                  &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                             nullptr))
            ++added;
    }
    // Fails here with the file's name, rather than going on with an empty store and blaming the
    // server's certificate later.
    if (added == 0) {
        problem = "no certificate in the CA file " + caFile;
        return nullptr;
    }
    return store;
}

// Why the server's certificate is refused, or empty.
std::string CertificateProblem(const CERT_CONTEXT* cert, const LineEndpoint& at, HCERTSTORE ca,
                               const std::wstring& host) {
    if (!cert) return "the server showed no certificate";
    // A pin settles the matter alone, over the certificate's DER bytes: chain, host name and dates
    // are not looked at. A self-signed or expired certificate therefore passes when its digest
    // matches.
    if (!at.pinSha256.empty()) {
        std::string seen = Sha256OfBytes(cert->pbCertEncoded, cert->cbCertEncoded);
        if (seen != Lower(at.pinSha256)) return "its SHA-256 is " + seen + ", not the pinned one";
        return {};
    }
    // The chain from the server's certificate (and what it sent along) up to
    // the plant's CA, which need not be in any store of the system; without
    // one, up to a root of the system's store.
    Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!extra) return "cannot make a certificate store";
    // The collection lets the chain builder search both stores at once, without copying
    // certificates between them.
    if (ca) CertAddStoreToCollection(extra.get(), ca, 0, 0);
    if (cert->hCertStore) CertAddStoreToCollection(extra.get(), cert->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    // Asks for the server authentication usage. A certificate issued only for another purpose gets
    // the usage error that is reported further down.
    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    // A null time means now. The flags of 0 ask for no revocation check, so a CA that publishes no
    // revocation list can still be used.
    if (!CertGetCertificateChain(nullptr, cert, nullptr, extra.get(), &para, 0, nullptr, &built) || !built)
        return "no certificate chain could be built";
    Chain chain(built);
    if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) return "no certificate chain could be built";
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // The last element is the top of what was found. In an incomplete chain that is only the last
    // certificate reached, which is why the partial-chain flag is tested as well.
    const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    bool rootIsCa = !ca;
    // CertEnumCertificatesInStore frees the context passed in as the previous one, so only leaving
    // the loop early needs a free of its own. Without a CA store the loop doesn't run and
    // `rootIsCa` is already true.
    for (const CERT_CONTEXT* c = nullptr; ca && (c = CertEnumCertificatesInStore(ca, c)) != nullptr;)
        if (CertCompareCertificate(X509_ASN_ENCODING, c->pCertInfo, root->pCertInfo)) {
            rootIsCa = true;
            CertFreeCertificateContext(c);
            break;
        }
    // Reached without a CA store when WhyTlsFailed asks. An unknown root is then the very reason
    // looked for, not something to let pass.
    if (!ca && (chain->TrustStatus.dwErrorStatus & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)))
        return "unknown CA";
    if (!rootIsCa || (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN))
        return "it is not signed by the line's CA";
    // The system need not know the plant's CA: that is the one error allowed.
    DWORD errors = chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    // The common errors get words of their own, dates before usage when both are set. Other bits
    // are shown together as a hex number.
    if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return "it is out of its validity period";
    if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "it is not meant for a server";
    if (errors)
        return "its chain is not valid (0x" + [&] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(errors));
            return std::string(hex);
        }() + ")";
    // The host name, as the system checks it for any HTTPS server.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // The root was dealt with above. Without this flag the policy would refuse a plant's CA that
    // the system doesn't know.
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    // The policy structure takes a pointer to non-const text, hence the copy, which must live
    // until the call below is done.
    std::wstring name = host;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // The return value only says whether the check could be made; its verdict is in
    // status.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
        return "its chain could not be checked";
    if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return "it is not for the host " + Utf8(host);
    if (status.dwError != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(status.dwError));
        return "the system refuses it (0x" + std::string(hex) + ")";
    }
    return {};
}

// The query hands over a context that the caller must free, which Cert does. A null result is
// reported by CertificateProblem as a server that showed no certificate.
Cert ServerCertificate(HINTERNET request) {
    const CERT_CONTEXT* cert = nullptr;
    DWORD size = sizeof(cert);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size)) return nullptr;
    return Cert(cert);
}

// Decides certificateRefused, which makes the sender report Refused instead of Unreachable.
// ERROR_WINHTTP_SECURE_CHANNEL_ERROR is left out because it stands for TLS failures of other kinds
// too.
bool IsCertificateError(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return true;
    default: return false;
    }
}

std::string ErrorText(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused or the server is unreachable";
    case ERROR_WINHTTP_TIMEOUT: return "time-out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "host name not found";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not HTTP";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "cancelled";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS failed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "certificate refused";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "certificate refused (unknown CA)";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "certificate refused (not for this host name)";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "certificate refused (out of its validity period)";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "certificate refused (not valid)";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "certificate refused (revoked)";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "certificate refused (revocation unknown)";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "certificate refused (not for a server)";
    default: break;
    }
    char text[48];
    std::snprintf(text, sizeof text, "WinHTTP error %lu", static_cast<unsigned long>(code));
    return text;
}

// The flags that speak of the certificate itself. The general secure-channel flag is not among
// them, so a failed TLS handshake alone isn't called a refused certificate.
constexpr DWORD kCertificateFlags =
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID |
    WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;

// Several flags can be set at once and the first match in this order names the reason: an unknown
// CA together with a wrong host name is reported as an unknown CA. Flags without a line of their
// own end as "not valid".
std::string SecureFailureText(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return ErrorText(ERROR_WINHTTP_SECURE_INVALID_CA);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return ErrorText(ERROR_WINHTTP_SECURE_CERT_CN_INVALID);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return ErrorText(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return ErrorText(ERROR_WINHTTP_SECURE_CERT_REVOKED);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return ErrorText(ERROR_WINHTTP_SECURE_CERT_REV_FAILED);
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return ErrorText(ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE);
    return ErrorText(ERROR_WINHTTP_SECURE_INVALID_CERT);
}

// Why the system's store refuses the server's certificate, found by a
// connection that carries nothing; empty when it does not.
std::string WhyTlsFailed(HINTERNET session, const std::wstring& host, INTERNET_PORT port, const LineEndpoint& at) {
    InternetHandle connection(WinHttpConnect(session, host.c_str(), port, 0));
    // Here and below, an empty result also means that the probe itself failed. The caller then
    // keeps the error it already had.
    if (!connection) return {};
    InternetHandle probe(WinHttpOpenRequest(connection.h, L"GET", kProbePath, nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!probe) return {};
    // With these errors ignored the handshake can finish, which is what makes the certificate
    // available to look at. The request carries neither token nor rows, and its answer is not
    // read.
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(probe.h, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof(ignore));
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(probe.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof(noRedirects));
    if (!WinHttpSendRequest(probe.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) return {};
    Cert cert = ServerCertificate(probe.h);
    // A null CA store makes CertificateProblem judge by the system's roots. LinePost comes here
    // only without a check of its own, so no pin is in play.
    return CertificateProblem(cert.get(), at, nullptr, host);
}

// What the status callback of the batch's request needs.
struct Guard {
    // `at` and `ca` are borrowed from LinePost, which fills the guard before it passes the address
    // to WinHttpSendRequest. `refused`, `newConnection` and `secureFailure` carry the callback's
    // findings back.
    const LineEndpoint* at = nullptr;
    HCERTSTORE ca = nullptr;
    std::wstring host;
    bool ownCheck = false;
    std::string refused; // why, when the callback refused the connection
    bool newConnection = false;
    DWORD secureFailure = 0; // WINHTTP_CALLBACK_STATUS_FLAG_*: why the system refused it
};

void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* guard = reinterpret_cast<Guard*>(context);
    // The context is the guard's address only from WinHttpSendRequest on; until then it is null.
    if (!guard) return;
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info && length >= sizeof(DWORD)) {
        // Gathered with OR, so that a second notification doesn't erase the flags of the first.
        guard->secureFailure |= *static_cast<const DWORD*>(info);
    } else if (!guard->ownCheck) {
        return;
    } else if (status == WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER) {
        // Not the connection the probe checked: the system's checks come
        // back for its handshake.
        guard->newConnection = true;
        // Clears the ignore flags that `open` had set. A plant's CA or a pinned certificate may
        // now fail the handshake, which LinePost answers with one more round through a probe.
        DWORD strict = 0;
        WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &strict, sizeof(strict));
    } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
        Cert cert = ServerCertificate(request);
        std::string problem = CertificateProblem(cert.get(), *guard->at, guard->ca, guard->host);
        if (!problem.empty()) {
            guard->refused = problem;
            // After this the handle is gone. A non-empty `refused` tells LinePost so, and it must
            // not close the handle again.
            WinHttpCloseHandle(request);
        }
    }
}

// The answer's status and body; false with `code` on failure.
bool ReadAnswer(HINTERNET request, LineAnswer& answer, DWORD& code) {
    // `answer` is filled only once the whole body is in, so a failure half-way leaves its status
    // at 0.
    if (!WinHttpReceiveResponse(request, nullptr)) {
        code = GetLastError();
        return false;
    }
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        code = GetLastError();
        return false;
    }
    std::string body;
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            code = GetLastError();
            return false;
        }
        if (available == 0) break;
        // Tested before the buffer grows, so the announced size can't push it over the limit.
        if (body.size() + available > kMaxAnswerBytes) {
            code = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
            return false;
        }
        size_t old = body.size();
        // Grows by what is announced and then trims to what came: 4096 bytes held, 1000 announced
        // and 600 read give 5096, then 4696.
        body.resize(old + available);
        DWORD got = 0;
        if (!WinHttpReadData(request, body.data() + old, available, &got)) {
            code = GetLastError();
            return false;
        }
        body.resize(old + got);
        if (got == 0) break;
    }
    answer.status = static_cast<int>(status);
    answer.body = std::move(body);
    return true;
}

void SetTimeouts(HINTERNET handle, int timeoutMs) {
    // WinHTTP takes 0 as no time-out at all, so the least value is 1 ms. The same limit goes to
    // each phase: resolving, connecting, sending and receiving.
    int ms = timeoutMs > 0 ? timeoutMs : 1;
    WinHttpSetTimeouts(handle, ms, ms, ms, ms);
}

LineAnswer Failed(const std::string& error, bool certificate = false) {
    LineAnswer answer;
    answer.error = error;
    answer.certificateRefused = certificate;
    return answer;
}

} // namespace

LineAnswer LinePost(const LineEndpoint& at, const std::string& path, const std::string& token, const std::string& body,
                    int timeoutMs) {
    // One deadline covers the probe, the batch and a second round. If a probe used 4000 of 15000
    // ms, the batch's request is opened with 11000; past the deadline it gets 1 ms, not 0.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
    auto remaining = [&] {
        ULONGLONG now = GetTickCount64();
        return now >= deadline ? 1 : static_cast<int>(deadline - now);
    };

    std::string full = at.url;
    while (!full.empty() && full.back() == '/') full.pop_back();
    full += path;
    std::wstring url = Wide(full);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // Lengths of -1 ask for pointers into `url` instead of copies. `url` must therefore outlive
    // `parts`, and the pieces are not null-terminated, so the strings below are built with their
    // lengths.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || parts.dwHostNameLength == 0)
        return Failed("not a line URL: " + at.url);
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (!secure && !IsLoopback(host))
        return Failed("plain http:// only to this computer (127.0.0.1, ::1, localhost): " + at.url);
    // Refused before any connection is made, with a message that blames the setting and not the
    // server.
    if (!at.pinSha256.empty() && !IsPin(at.pinSha256)) return Failed("the pin is not a SHA-256 (64 hex digits)");

    // True only for https with a pin or a CA file. With both, the pin wins and the CA file isn't
    // even read; with neither, WinHTTP's own verification decides and no probe is sent.
    const bool ownCheck = secure && (!at.pinSha256.empty() || !at.caFile.empty());
    Store ca;
    if (ownCheck && at.pinSha256.empty()) {
        std::string problem;
        ca = LoadCaStore(at.caFile, problem);
        if (!ca) return Failed(problem);
    }

    // Flags of 0 make the session synchronous, so each call below returns with its result.
    // Session, connection and request are destroyed in reverse order, the request first.
    InternetHandle session(WinHttpOpen(L"veloxa-line", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return Failed(ErrorText(GetLastError()));
    SetTimeouts(session.h, timeoutMs);
    // Opens nothing on the network yet; that happens when a request is sent. Probe and batch use
    // this same handle, so the batch can pick up the probe's connection.
    InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection) return Failed(ErrorText(GetLastError()));

    // Returns a bare handle that the caller must put into an InternetHandle at once. It is null on
    // failure, with the reason still in GetLastError.
    auto open = [&](const wchar_t* verb, const std::wstring& where) {
        HINTERNET request = WinHttpOpenRequest(connection.h, verb, where.c_str(), nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
        if (request) {
            SetTimeouts(request, remaining());
            // A redirect would carry the token somewhere else.
            DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
            WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof(noRedirects));
            if (ownCheck) {
                // Without these flags WinHTTP would refuse a plant's CA during the handshake,
                // before CertificateProblem could look at the certificate.
                DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                               SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
                WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof(ignore));
            }
        }
        return request;
    };

    // A batch whose request had to open a connection of its own met the
    // system's checks there, which the plant's CA or a pinned certificate
    // need not pass: once more through a probe.
    for (int attempt = 0;; ++attempt) {
        if (ownCheck) {
            InternetHandle probe(open(L"GET", kProbePath));
            if (!probe) return Failed(ErrorText(GetLastError()));
            if (!WinHttpSendRequest(probe.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
                DWORD code = GetLastError();
                return Failed(ErrorText(code), IsCertificateError(code));
            }
            // The certificate first: nothing more of a server not checked yet.
            Cert cert = ServerCertificate(probe.h);
            std::string problem = CertificateProblem(cert.get(), at, ca.get(), host);
            if (!problem.empty()) return Failed("certificate refused: " + problem, true);
            // Read to its end, the connection goes back to the pool for the batch.
            LineAnswer ignored;
            DWORD code = 0;
            // The probe's HTTP status is not looked at: even a 404 shows a working connection, and
            // only an answer that can't be read stops the batch.
            if (!ReadAnswer(probe.h, ignored, code)) return Failed(ErrorText(code));
        }

        InternetHandle request(open(L"POST", target));
        if (!request) return Failed(ErrorText(GetLastError()));
        Guard guard;
        guard.at = &at;
        guard.ca = ca.get();
        guard.host = host;
        guard.ownCheck = ownCheck;
        // Set before sending, so that the first connection event is already seen. Only the three
        // kinds of notification that OnStatus handles are asked for.
        if (WinHttpSetStatusCallback(request.h, OnStatus,
                                     WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                         WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return Failed(ErrorText(GetLastError()));
        std::wstring headers = L"Content-Type: application/json\r\nAuthorization: Bearer " + Wide(token);
        BOOL sent = WinHttpSendRequest(request.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                       const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                                       static_cast<DWORD>(body.size()), reinterpret_cast<DWORD_PTR>(&guard));
        // Read at once, because later calls may change the thread's last error.
        DWORD code = sent ? 0 : GetLastError();
        // An ordinary clear of a buffer about to be destroyed could be optimised away;
        // SecureZeroMemory is not.
        SecureZeroMemory(headers.data(), headers.size() * sizeof(wchar_t));
        // Looked at before `sent`, since the handle is already closed whatever the send returned.
        // Setting `h` to null keeps the destructor from closing it a second time.
        if (!guard.refused.empty()) {
            request.h = nullptr; // the callback closed it
            return Failed("certificate refused: " + guard.refused, true);
        }
        if (!sent) {
            const bool certificate = IsCertificateError(code) || (guard.secureFailure & kCertificateFlags);
            // Only the first round may repeat, so there are at most two probes and two batch
            // requests. A second certificate failure on a new connection goes to the caller.
            if (ownCheck && guard.newConnection && certificate && attempt == 0) continue;
            // The flags from the callback say more than the send's error code, which may be just
            // the general secure failure, so they are used first.
            if (guard.secureFailure & kCertificateFlags) return Failed(SecureFailureText(guard.secureFailure), true);
            if (!ownCheck && code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
                // Wine tells a certificate the system refuses only so.
                std::string why = WhyTlsFailed(session.h, host, parts.nPort, at);
                if (!why.empty()) return Failed("certificate refused (" + why + ")", true);
            }
            return Failed(ErrorText(code), certificate);
        }
        LineAnswer answer;
        // Any HTTP status counts as an answer here, 401 and 503 included; the caller decides what
        // it means.
        if (!ReadAnswer(request.h, answer, code)) return Failed(ErrorText(code), IsCertificateError(code));
        return answer;
    }
}
