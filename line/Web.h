#pragma once
// The supervisor's page: what the server reads from a request (query
// parameters, the session cookie, a static file's name) and how it writes CSV,
// without a database or a network, so that each piece can be tried alone.

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

namespace line {

inline constexpr const char* kSessionCookie = "veloxa_session";
inline constexpr int kSessionSeconds = 12 * 60 * 60;

// The query of one API endpoint ("summary", "stations", "units", "firmware").
struct ApiQuery {
    std::optional<std::string> from, to; // UTC text the database reads; unset only for units without them
    std::optional<std::string> station, firmware, serial;
    std::optional<long long> hwKey;
    bool csv = false;
};

// False with `error` naming the parameter for an unknown one, one given twice
// or a value that does not parse. `nowEpoch` is the default `to`.
bool ParseApiQuery(const std::string& endpoint, const std::multimap<std::string, std::string>& params, double nowEpoch,
                   ApiQuery& query, std::string& error);

// "2026-12-19", "2026-12-19T22:00", "2026-12-19T22:00:00.5+01:00", ...: UTC
// when no offset is given. False for anything else.
bool ParseApiTime(const std::string& text, double& epochSeconds);

// "HH:MM,HH:MM,...": the times of day shifts start, sorted, none twice; false
// for anything else.
bool ParseShifts(const std::string& text, std::vector<std::string>& starts);

// 32 random bytes, base64url without padding (43 characters).
std::string NewSessionId();
// The session id of a Cookie header, if it holds one of the right shape.
std::optional<std::string> SessionIdOf(const std::string& cookieHeader);

// The file a GET path names inside `dir` and its Content-Type; nullopt for a
// path outside it, a hidden or unknown kind of file, or none at all.
struct StaticFile {
    std::string path, contentType;
};
std::optional<StaticFile> FindStatic(const std::string& dir, const std::string& requestPath);

// The rows an endpoint's CSV holds, from its JSON answer, with a header line.
std::string CsvOf(const std::string& endpoint, const nlohmann::json& answer);

} // namespace line
