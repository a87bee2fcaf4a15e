/*
 * Holds the rules for what the web side accepts and returns: query parameters and times, shift
 * lists, session ids, static file names and CSV. The functions keep no state between calls and
 * don't touch the database; the request handlers call them before and after their queries. Parsers
 * report bad input by their return value, so a handler can refuse it before it asks the database.
 * A session id made here is read back from the cookie by a check that knows its exact form, so the
 * two must change together.
 */
#include "line/Web.h"

#include "line/Request.h"

#include <sodium.h>
#include <sys/stat.h>

#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

namespace line {
namespace {

using nlohmann::json;

// The parameters each endpoint takes; others are refused, and the sorted set is also what the
// error message lists. An endpoint added here also needs its query in WebHandler::Api and its
// columns in CsvOf.
const std::map<std::string, std::set<std::string>> kParameters = {
    {"summary", {"from", "to", "station", "hwKey", "firmware", "format"}},
    {"stations", {"format"}},
    {"units", {"serial", "from", "to", "station", "hwKey", "firmware", "format"}},
    {"firmware", {"from", "to", "station", "hwKey", "firmware", "format"}},
};

// The limit is in bytes, so an "é" counts as two. Valid UTF-8 is required because the value may
// end up in a JSON answer, and writing JSON throws on anything else.
bool PlainText(const std::string& v, size_t most) {
    if (v.empty() || v.size() > most || FirstInvalidUtf8(v)) return false;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// A bare "0x" isn't long enough to count as hex and then fails as decimal because of its x. Signs
// and spaces are refused as well.
bool ParseHwKey(const std::string& v, long long& out) {
    const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    const std::string digits = hex ? v.substr(2) : v;
    // Ten digits, even ten hex ones, fit a long long, so strtoll can't overflow. The range is
    // settled at the end: 0x7fffffff passes, 2147483648 doesn't.
    if (digits.empty() || digits.size() > 10) return false;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.find_first_not_of(allowed) != std::string::npos) return false;
    out = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
    return out <= INT_MAX; // the record's HW key is a 32-bit integer
}

// The apostrophe is added before the quoting, so it ends up inside the quotes: the text =A,"b"
// becomes "'=A,""b""". Numbers don't get one, so -1.5 stays a number. Null gives an empty field.
std::string Field(const json& v) {
    if (v.is_null()) return "";
    std::string t = v.is_string() ? v.get<std::string>() : v.dump();
    // A text from the record that a spreadsheet would take for a formula
    // (a serial or an error of "=HYPERLINK(...)") is kept as text.
    if (v.is_string() && !t.empty() && std::string_view("=+-@\t\r").find(t[0]) != std::string_view::npos)
        t.insert(0, "'");
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string q = "\"";
    for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string Lines(const std::vector<std::string>& columns, const std::vector<json>& rows) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + columns[i];
    out += "\r\n";
    for (const auto& r : rows) {
        // A key the row lacks gives an empty field, so each line has as many fields as the header.
        // Without rows the header stands alone.
        for (size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + Field(r.value(columns[i], json()));
        out += "\r\n";
    }
    return out;
}

} // namespace

bool ParseApiTime(const std::string& text, double& epochSeconds) {
    std::string t = text;
    // Fills in what a short form leaves out: "2026-12-19" gets midnight, and
    // "2026-12-19T22:00+01:00" becomes "2026-12-19T22:00:00+01:00", with the seconds put in at
    // position 16, ahead of the offset.
    if (t.size() == 10) t += "T00:00:00";
    else if (t.size() >= 16 && (t.size() == 16 || t[16] != ':')) t.insert(16, ":00");
    // No offset: UTC.
    const size_t tail = t.find_first_of("Zz+-", 19);
    if (t.size() >= 19 && tail == std::string::npos) t += "Z";
    int offset = 0;
    return t.size() <= 40 && ParseIsoTime(t, epochSeconds, offset);
}

bool ParseShifts(const std::string& text, std::vector<std::string>& starts) {
    // Minutes since midnight; the set both sorts them and shows up a repeated time. "22:00,06:00"
    // becomes 1320 and 360 and comes out as 06:00, 22:00.
    std::set<int> minutes;
    size_t at = 0;
    for (;;) {
        // At the last item find gives npos, which min turns into the end of the text. An empty
        // text or a trailing comma leaves an empty item, which the size check refuses.
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string t = text.substr(at, end - at);
        const auto digit = [&t](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
        if (t.size() != 5 || t[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
        const int h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[3] - '0') * 10 + (t[4] - '0');
        if (h > 23 || m > 59 || !minutes.insert(h * 60 + m).second) return false;
        if (end == text.size()) break;
        at = end + 1;
    }
    // Touched only after the whole text has passed, so a refused text leaves the caller's list as
    // it was.
    starts.clear();
    char hhmm[16];
    for (int m : minutes) {
        std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", m / 60, m % 60);
        starts.push_back(hhmm);
    }
    return true;
}

bool ParseApiQuery(const std::string& endpoint, const std::multimap<std::string, std::string>& params, double nowEpoch,
                   ApiQuery& q, std::string& error) {
    const auto known = kParameters.find(endpoint);
    if (known == kParameters.end()) {
        error = "no such API endpoint";
        return false;
    }
    // All names are checked before any value is read, so a misspelled filter is an error instead
    // of an answer without that filter. When the result is false, q may be partly filled.
    for (auto it = params.begin(); it != params.end(); ++it) {
        const std::string& name = it->first;
        if (!known->second.count(name)) {
            // A name that isn't plain text is shown as "?", because invalid UTF-8 in the message
            // would make the JSON answer throw.
            error = "unknown parameter \"" + (PlainText(name, 64) ? name : std::string("?")) +
                    "\" (this endpoint takes: ";
            bool first = true;
            for (const auto& n : known->second) {
                error += (first ? "" : ", ") + n;
                first = false;
            }
            error += ")";
            return false;
        }
        if (params.count(name) > 1) {
            error = name + ": given more than once";
            return false;
        }
    }
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto it = params.find(name);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };
    if (auto f = get("format")) {
        if (*f != "json" && *f != "csv") {
            error = "format: expected json or csv";
            return false;
        }
        q.csv = *f == "csv";
    }
    // The end defaults to now and the start to 24 hours before the end, so the end has to be known
    // first. With only to=2026-12-19T22:00:00Z the range starts at 2026-12-18T22:00:00Z. A start
    // in the future without an end is refused.
    double from = 0, to = nowEpoch;
    const auto fromText = get("from"), toText = get("to");
    if (toText && !ParseApiTime(*toText, to)) {
        error = "to: expected an ISO 8601 date or date-time (2026-12-19, 2026-12-19T22:00:00Z, "
                "2026-12-19T23:00:00+01:00)";
        return false;
    }
    if (fromText && !ParseApiTime(*fromText, from)) {
        error = "from: expected an ISO 8601 date or date-time (2026-12-19, 2026-12-19T22:00:00Z, "
                "2026-12-19T23:00:00+01:00)";
        return false;
    }
    if (!fromText) from = to - 24 * 3600;
    if (from >= to) {
        error = "from: must be before to";
        return false;
    }
    // A unit's history is every attempt unless a range is asked for.
    if (endpoint != "units" || fromText) q.from = UtcText(from);
    if (endpoint != "units" || toText) q.to = UtcText(to);
    if (auto s = get("station")) {
        if (!PlainText(*s, 64)) {
            error = "station: expected a station's name (1 to 64 characters, no control characters)";
            return false;
        }
        q.station = *s;
    }
    if (auto f = get("firmware")) {
        if (!PlainText(*f, 128)) {
            error = "firmware: expected a version mark (1 to 128 characters, no control characters)";
            return false;
        }
        q.firmware = *f;
    }
    if (auto h = get("hwKey")) {
        long long k = 0;
        if (!ParseHwKey(*h, k)) {
            error = "hwKey: expected a decimal or 0x hex number up to 2147483647";
            return false;
        }
        q.hwKey = k;
    }
    if (endpoint == "units") {
        auto s = get("serial");
        // Only this endpoint has serial in its table, so the others have already refused it as
        // unknown.
        if (!s) {
            error = "serial: required (the beginning of a serial number)";
            return false;
        }
        if (!PlainText(*s, 128)) {
            error = "serial: expected 1 to 128 characters without control characters";
            return false;
        }
        q.serial = *s;
    }
    return true;
}

// 32 random bytes are 256 bits, which at six bits a character make 43 characters without padding;
// the buffer has one more for the closing zero. sodium_init must have run.
std::string NewSessionId() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

// Goes through the header part by part, so the name has to start a part: a cookie whose name
// merely ends in it doesn't match. The first match decides, and if its value is malformed, later
// ones aren't looked at.
std::optional<std::string> SessionIdOf(const std::string& header) {
    const std::string name = std::string(kSessionCookie) + "=";
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        size_t b = at;
        while (b < end && header[b] == ' ') ++b;
        const std::string part = header.substr(b, end - b);
        if (part.rfind(name, 0) == 0) {
            std::string v = part.substr(name.size());
            while (!v.empty() && v.back() == ' ') v.pop_back();
            // The exact form that NewSessionId makes. Anything else is dropped here and costs no
            // query.
            if (v.size() != 43 ||
                v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
                    std::string::npos)
                return std::nullopt;
            return v;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<StaticFile> FindStatic(const std::string& dir, const std::string& requestPath) {
    static const std::map<std::string, std::string> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"woff2", "font/woff2"},
    };
    std::string p = requestPath == "/" ? "/index.html" : requestPath;
    if (p.size() < 2 || p[0] != '/' || p.size() > 256) return std::nullopt;
    // Segments of plain letters, digits, '-', '_' and '.', none starting with
    // '.': no "..", no hidden files, no escapes left after decoding.
    size_t at = 1;
    // The <= lets a trailing slash be seen as an empty segment: for "/a/" the last round starts at
    // 3, the end of the text, and is refused.
    while (at <= p.size()) {
        size_t end = p.find('/', at);
        if (end == std::string::npos) end = p.size();
        if (end == at || p[at] == '.') return std::nullopt;
        for (size_t i = at; i < end; ++i) {
            const char c = p[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.'))
                return std::nullopt;
        }
        at = end + 1;
    }
    // The type goes by the ending of the requested name. A dot that belongs to a folder, as in
    // "/a.b/c", doesn't count, and an ending that isn't in the table is refused.
    const size_t dot = p.rfind('.');
    if (dot == std::string::npos || p.find('/', dot) != std::string::npos) return std::nullopt;
    const auto type = kTypes.find(p.substr(dot + 1));
    if (type == kTypes.end()) return std::nullopt;
    // A link inside the folder may point anywhere: the file's real place must
    // be inside the folder's.
    char* realDir = realpath(dir.c_str(), nullptr);
    if (!realDir) return std::nullopt;
    // The closing slash matters for the comparison below: without it, a folder "/srv/page-old"
    // would count as lying inside "/srv/page".
    const std::string base = std::string(realDir) + "/";
    std::free(realDir);
    char* realFile = realpath((base + p.substr(1)).c_str(), nullptr);
    if (!realFile) return std::nullopt;
    const std::string file = realFile;
    std::free(realFile);
    struct stat st {};
    // Folders and pipes are refused as well as places outside. The path returned is the resolved
    // one, so the caller opens the file that was checked.
    if (file.rfind(base, 0) != 0 || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return StaticFile{file, type->second};
}

// The answer must hold the array named after its endpoint, as reading a missing key of a const
// json isn't allowed. Keys that aren't among the columns are left out.
std::string CsvOf(const std::string& endpoint, const json& a) {
    std::vector<json> rows;
    if (endpoint == "summary") {
        for (const auto& s : a["stations"]) rows.push_back(s);
        return Lines({"station", "passed", "failed", "firstPassYield"}, rows);
    }
    if (endpoint == "stations") {
        for (const auto& s : a["stations"]) rows.push_back(s);
        return Lines({"station", "lastSeen", "waiting", "clockOffsetSeconds", "silent", "revoked"}, rows);
    }
    if (endpoint == "firmware") {
        for (const auto& f : a["firmware"]) rows.push_back(f);
        return Lines({"firmware", "hwKey", "units", "uploads", "passed"}, rows);
    }
    // units: one line an attempt.
    for (const auto& u : a["units"])
        for (auto at : u["attempts"]) {
            // at is a copy, so the serial can be added without changing the answer. A unit with
            // three attempts gives three lines with the same serial, and one without attempts
            // gives none.
            at["serial"] = u["serial"];
            rows.push_back(at);
        }
    return Lines({"serial", "station", "host", "time", "received", "operation", "firmware", "markBefore", "sha256",
                  "result", "error"},
                 rows);
}

} // namespace line
