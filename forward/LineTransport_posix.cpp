// The line record's HTTPS through libcurl, certificates checked by OpenSSL.
#include "forward/LineTransport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Lives on LinePost's stack for one transfer. VerifyPin sets `mismatched` during the handshake,
// and LinePost reads it afterwards to tell a wrong pin from other TLS failures.
struct PinCheck {
    std::string wanted; // lower-case hex
    bool mismatched = false;
};

// With a pin the chain and the name are not looked at: the leaf's own
// digest decides, during the handshake, before a byte of the request goes.
int VerifyPin(X509_STORE_CTX* store, void* arg) {
    auto* pin = static_cast<PinCheck*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // No certificate or no digest counts as a mismatch, so the handshake fails rather than going
    // on unchecked.
    if (!leaf || X509_digest(leaf, EVP_sha256(), digest, &length) != 1) {
        pin->mismatched = true;
        return 0;
    }
    std::string hex;
    char two[3];
    // Two digits for each byte, leading zero kept: 0x0a becomes "0a". The 32 bytes give 64
    // lower-case digits, the form of `wanted`.
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    if (hex == pin->wanted) return 1;
    pin->mismatched = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// libcurl calls this with the context it has made for the connection, before the handshake.
// VerifyPin then stands in for OpenSSL's whole chain verification.
CURLcode SetPin(CURL*, void* sslContext, void* arg) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), VerifyPin, arg);
    return CURLE_OK;
}

// May be called many times for one answer. Returning fewer bytes than were given would make
// libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* to) {
    static_cast<std::string*>(to)->append(data, size * count);
    return size * count;
}

bool LoopbackHost(std::string host) {
    // An IPv6 host comes out of a URL in brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "::1") return true;
    unsigned a, b, c, d;
    char rest;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4 && a == 127 && b < 256 && c < 256 &&
           d < 256;
}

std::string UrlLower(std::string t) {
    for (char& ch : t)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return t;
}

// Scheme and host of `url`; false when it is no URL.
bool SchemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
    CURLU* u = curl_url();
    if (!u) return false;
    char *s = nullptr, *h = nullptr;
    // With flags of 0 libcurl neither guesses nor adds a scheme, so an address without one fails
    // here.
    const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
                    curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
    if (ok) {
        scheme = UrlLower(s);
        host = h;
    }
    // curl_free accepts null, so a half-finished parse is cleaned up on the same path.
    curl_free(s);
    curl_free(h);
    curl_url_cleanup(u);
    return ok;
}

} // namespace

LineAnswer LinePost(const LineEndpoint& at, const std::string& path, const std::string& token, const std::string& body,
                    int timeoutMs) {
    static std::once_flag global;
    std::call_once(global, [] {
        // A batch may still be in flight on the sender's thread when the
        // program ends: OpenSSL must not free itself at exit under it.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    LineAnswer a;
    std::string scheme, host;
    if (!SchemeAndHost(at.url, scheme, host)) {
        a.error = "the line's address is no URL: " + at.url;
        return a;
    }
    if (scheme != "https" && !(scheme == "http" && LoopbackHost(host))) {
        a.error = scheme == "http" ? "plain http is refused to any host but this computer's loopback: use https"
                                   : "the line's address must be https:// (" + at.url + ")";
        return a;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        a.error = "the HTTP library could not start";
        return a;
    }
    std::string url = at.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    char message[CURL_ERROR_SIZE] = "";
    PinCheck pin;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string authorization = "Authorization: Bearer " + token;
    headers = curl_slist_append(headers, authorization.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which don't suit a transfer on a background
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so `body` must live until the transfer ends. The explicit
    // size below means the data isn't measured as a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    // Connecting gets at most 5 seconds of the whole time: 15000 allows 5000, and 3000 allows
    // 3000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs < 5000 ? timeoutMs : 5000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    // The loopback is never reached through a proxy of the environment.
    if (scheme == "http") curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Stays on with a pin as well: with peer verification off, a refusal by VerifyPin would not
    // stop the handshake.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (!at.pinSha256.empty()) {
        pin.wanted = UrlLower(at.pinSha256);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SetPin);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &pin);
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!at.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, at.caFile.c_str());
    }
    const CURLcode r = curl_easy_perform(curl);
    // CURLE_OK means an answer came, whatever its status: a 401 or 503 goes to the caller as a
    // status, not an error.
    if (r == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        a.status = static_cast<int>(status);
    } else {
        // Drops what arrived before the failure, so the caller gets status 0 with an empty body.
        a.body.clear();
        const std::string detail = message[0] ? message : curl_easy_strerror(r);
        // Comes first because libcurl's own code for a refused handshake doesn't say that the pin
        // was the reason.
        if (pin.mismatched) {
            a.certificateRefused = true;
            a.error = "certificate refused: the server's certificate is not the pinned one";
        } else if (r == CURLE_PEER_FAILED_VERIFICATION || r == CURLE_SSL_CACERT_BADFILE || r == CURLE_SSL_CERTPROBLEM ||
                   (r == CURLE_SSL_CONNECT_ERROR && std::strstr(detail.c_str(), "certificate"))) {
            a.certificateRefused = true;
            a.error = "certificate refused (" + detail + ")";
        } else if (r == CURLE_OPERATION_TIMEDOUT) {
            a.error = "time-out (" + detail + ")";
        } else if (r == CURLE_COULDNT_CONNECT) {
            a.error = "refused (" + detail + ")";
        } else {
            a.error = detail;
        }
    }
    // The list is freed only after the transfer, since libcurl uses it without copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}
