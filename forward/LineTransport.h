#pragma once
#include <string>
struct LineEndpoint {
    std::string url;       // https://host:port or http://127.0.0.1:port (plain only to loopback)
    std::string caFile;    // PEM of the plant's CA; empty: the system's store
    std::string pinSha256; // 64 hex digits, SHA-256 of the server certificate (DER); when set, only the pin is checked
};
struct LineAnswer {
    int status = 0; // HTTP status; 0 when no answer came
    std::string body;
    std::string error; // why no answer: refused, time-out, certificate refused (...)
    bool certificateRefused = false;
};
// POSTs `body` (JSON) to url+path with "Authorization: Bearer token"; the server's
// certificate (CA and host name, or the pin) is checked before the token is sent.
LineAnswer LinePost(const LineEndpoint& at, const std::string& path, const std::string& token, const std::string& body,
                    int timeoutMs);
