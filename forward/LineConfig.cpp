/*
 * Checks the settings for reaching the line's server and fetches the token for it.
 * LineConfigProblem returns the first problem as a text for the user, or an empty string when it
 * finds none or the line is not set. LoadLineToken takes the token from the environment or from a
 * file and reports a failure through its result and `problem`. Neither contacts the server.
 */
#include "forward/LineConfig.h"

#include "platform/Platform.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

// The cast matters: isxdigit is undefined for a negative char.
bool HexDigits(const std::string& t, size_t count) {
    if (t.size() != count) return false;
    for (const char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string ConfigLower(std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
}

} // namespace

std::string LineConfig::PageAddress() const {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t path = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, path) + "/";
}

std::string LineConfigProblem(const LineConfig& c) {
    if (!c.Set()) return {};
    const std::string url = ConfigLower(c.url);
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
        return "the line's address must start with https:// (or http:// to this computer's loopback), not '" + c.url +
               "'";
    if (url.rfind("http://", 0) == 0) {
        // The host between the scheme and the port or path.
        std::string host =
            url.substr(7, url.find('/', 7) == std::string::npos ? std::string::npos : url.find('/', 7) - 7);
        // An IPv6 host stands in brackets because it holds colons itself: "[::1]:8080" gives
        // "::1". Other hosts end at the first colon.
        if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
        else host = host.substr(0, host.find(':'));
        unsigned a = 0, b = 0, d = 0, e = 0;
        char rest = 0;
        const bool loopback = host == "::1" ||
                              (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &d, &e, &rest) == 4 && a == 127 &&
                               b < 256 && d < 256 && e < 256);
        if (!loopback)
            return "plain http:// goes only to this computer's loopback (127.0.0.1, ::1); the line wants https://, not '" +
                   c.url + "'";
    }
    if (!c.pin.empty() && !HexDigits(c.pin, 64))
        return "the line's pin must be the SHA-256 of the server's certificate: 64 hex digits";
    if (!c.caFile.empty()) {
        std::error_code ec;
        // The error_code form reports a failed lookup as false instead of throwing.
        if (!std::filesystem::is_regular_file(platform::FilePath(c.caFile), ec))
            return "the line's CA file " + c.caFile + " is not a file that can be read";
    }
    return {};
}

bool LoadLineToken(const LineConfig& c, bool fileNamedOnCommandLine, std::string& token, std::string& problem) {
    token.clear();
    const char* env = std::getenv("VELOXA_LINE_TOKEN");
    // A token file named on the command line outranks the environment, which in turn outranks a
    // file set elsewhere.
    if (env && *env && !fileNamedOnCommandLine) {
        token = env;
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
        // A variable of nothing but whitespace is trimmed to empty and falls through to the file.
        if (!token.empty()) return true;
    }
    if (c.tokenFile.empty()) {
        problem = "the line wants a token: a token file (--line-token-file, LineTokenFile=) or VELOXA_LINE_TOKEN";
        return false;
    }
    const std::filesystem::path path = platform::FilePath(c.tokenFile);
    // Access rights are checked before the file is opened; a file that fails is not read.
    if (const std::string open = platform::OpenToOthersProblem(path); !open.empty()) {
        problem = "the line's token file " + c.tokenFile + " " + open;
        return false;
    }
    platform::Input what = platform::Input::Missing;
    std::FILE* f = platform::OpenInputFile(path, &what);
    if (!f) {
        problem = "can't read the line's token file " + c.tokenFile;
        return false;
    }
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < 4096) text.append(buffer, n);
    std::fclose(f);
    // Only the first line counts, so later lines are ignored, and a blank first line means no
    // token even if text follows.
    const size_t end = text.find_first_of("\r\n");
    token = text.substr(0, end);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.erase(0, 1);
    if (token.empty()) {
        problem = "the line's token file " + c.tokenFile + " holds no token";
        return false;
    }
    return true;
}
