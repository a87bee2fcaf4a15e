/*
 * Turns the body of a station's request into a checked Batch, and a Batch into the JSON that
 * line_ingest takes. ReadBatch goes from whole-body checks (size, UTF-8, JSON shape) to the
 * batch's own fields and then to each row; a failed check throws a Refusal, which ReadBatch
 * catches and returns as a status and a text. Reading, hashing and writing a row share one table
 * of text fields, so the three stay in step. No state is kept between calls.
 */
#include "line/Request.h"

#include "platform/Sha256.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <unordered_set>

namespace line {
namespace {

using nlohmann::json;

// Text fields of a row, in the order the protocol lists them.
struct TextField {
    const char* key;
    std::string Row::*member;
};
// ReadRow, ContentHash and IngestJson loop over this table, so a new entry is at once required,
// hashed and sent on. It also needs its key in kRowKeys, or rows that carry it are refused. A
// changed entry changes the hash: a row stored before and sent again would then be judged a
// conflict, not a duplicate.
const TextField kRowText[] = {
    {"host", &Row::host},           {"port", &Row::port},     {"operation", &Row::operation},
    {"processor", &Row::processor}, {"serial", &Row::serial}, {"markBefore", &Row::markBefore},
    {"markAfter", &Row::markAfter}, {"sha256", &Row::sha256}, {"file", &Row::file},
    {"result", &Row::result},       {"error", &Row::error},
};
const std::set<std::string> kRowKeys = {"id",     "time",      "host",   "port",       "operation",
                                        "hwKey",  "processor", "serial", "markBefore", "markAfter",
                                        "sha256", "file",      "result", "error",      "seconds"};
// "station" may be left out of a batch; the other four keys are required by ReadBatch.
const std::set<std::string> kBatchKeys = {"instance", "sent", "waiting", "station", "rows"};
constexpr int kMaxDepth = 4; // {"rows": [ {row} ]} and nothing deeper

// Carries a refusal from any depth of the checks up to ReadBatch. It is not a std::exception, so
// the handlers for the JSON library's errors do not catch it.
struct Refusal {
    int status;
    std::string text;
};

[[noreturn]] void Refuse(const std::string& text, int status = 400) { throw Refusal{status, text}; }

// The words follow "expected ..., got" in the refusals. A JSON number written as 12.0 or 1e3 is a
// float to the parser, so an integer field answers "got a fraction" for it.
const char* TypeName(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_float: return "a fraction";
    default: return "a number";
    }
}

void RefuseUnknownKeys(const json& object, const std::set<std::string>& known, const std::string& where) {
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!known.count(it.key())) {
            // A row's "station" gets a text of its own, because the plain "unknown key" would not
            // tell the sender where the station comes from.
            if (where == "rows[]" || where.rfind("rows[", 0) == 0)
                if (it.key() == "station") Refuse(where + ": rows carry no station: a row's station is its token's");
            std::string key = it.key().size() > 64 ? it.key().substr(0, 64) + "..." : it.key();
            Refuse(where + ": unknown key \"" + key + "\"");
        }
}

const json& Need(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) Refuse(where + ": missing key \"" + key + "\"");
    return *it;
}

std::string NeedText(const json& object, const char* key, const std::string& where) {
    const json& v = Need(object, key, where);
    if (!v.is_string()) Refuse(where + "." + key + ": expected a string, got " + TypeName(v));
    const std::string& s = v.get_ref<const std::string&>();
    // PostgreSQL text cannot hold a NUL character.
    if (s.find('\0') != std::string::npos) Refuse(where + "." + key + ": holds a NUL character (\\u0000)");
    return s;
}

int64_t NeedInteger(const json& object, const char* key, const std::string& where, int64_t min, int64_t max) {
    const json& v = Need(object, key, where);
    if (!v.is_number_integer()) Refuse(where + "." + key + ": expected an integer, got " + TypeName(v));
    // The parser keeps non-negative integers as unsigned. One above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the conversion below, so it is compared while
    // still unsigned.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(max))
        Refuse(where + "." + key + ": out of range");
    const int64_t n = v.get<int64_t>();
    if (n < min || n > max)
        Refuse(where + "." + key + ": out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
    return n;
}

// Checks the 8-4-4-4-12 layout and the digits, not the UUID's version or variant bits. Upper-case
// digits are refused.
bool IsLowerUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Days from 1970-01-01 in the Gregorian calendar. The year is counted from March, so that a leap
// day falls at its end, and split into eras of 400 years, which are 146097 days each. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
// is 0. For 2026-12-19 the result is 20806.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n digits, with no sign or space, and checks the bounds itself. After false, out
// may hold part of the number. The callers ask for at most four digits, so out cannot overflow.
bool Digits(std::string_view t, size_t at, size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

Row ReadRow(const json& v, size_t index) {
    const std::string where = "rows[" + std::to_string(index) + "]";
    if (!v.is_object()) Refuse(where + ": expected an object, got " + TypeName(v));
    RefuseUnknownKeys(v, kRowKeys, where);
    Row r;
    r.id = NeedInteger(v, "id", where, 1, INT64_MAX);
    r.time = NeedText(v, "time", where);
    double epoch;
    if (!ParseIsoTime(r.time, epoch, r.utcOffsetMinutes))
        Refuse(where + ".time: expected ISO 8601 local time with its UTC offset (2026-12-19T22:39:58+01:00)");
    for (const auto& f : kRowText) r.*f.member = NeedText(v, f.key, where);
    const json& hw = Need(v, "hwKey", where);
    // The key must be there even when its value is null; a missing one was refused just above. The
    // upper bound is that of the integer column hw_key.
    if (!hw.is_null()) r.hwKey = NeedInteger(v, "hwKey", where, 0, 0x7fffffff);
    const json& s = Need(v, "seconds", where);
    if (!s.is_number()) Refuse(where + ".seconds: expected a number, got " + TypeName(s));
    r.seconds = s.get<double>();
    // dump() writes NaN and infinity as null, which would spoil both the hash and the value sent
    // to a NOT NULL column.
    if (!std::isfinite(r.seconds)) Refuse(where + ".seconds: not a finite number");
    // Comes last, since the hash covers the fields filled above.
    r.contentHash = ContentHash(r);
    return r;
}

} // namespace

// Checks one sequence at a time by its lead byte. The offset returned is that of the lead byte,
// also when a later byte of the sequence is the bad one: for the bytes 61 c3 28 it is 1, not 2.
std::optional<size_t> FirstInvalidUtf8(std::string_view t) {
    const auto* s = reinterpret_cast<const unsigned char*>(t.data());
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned lo = 0x80, hi = 0xbf; // bounds of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0; // no overlong forms
            if (c == 0xed) hi = 0x9f; // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f; // nothing beyond U+10FFFF
        } else {
            // A continuation byte with no lead, c0 and c1 (which could only start overlong forms),
            // or f5 and above.
            return i;
        }
        // A sequence cut off by the end of the text. This has to come before the reads of s[i + 1]
        // and beyond.
        if (i + len > n) return i;
        if (s[i + 1] < lo || s[i + 1] > hi) return i;
        for (size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xbf) return i;
        i += len;
    }
    return std::nullopt;
}

// Reads the fixed 19 characters up to the seconds, then an optional fraction, then a required
// zone, and takes the offset away to get Unix time. "2026-12-19T22:39:58+01:00" is day 20806 and
// second 81598, less 3600 for the offset: 1797716398. offsetMinutes may already be written when a
// later check fails, so use the outputs on true alone.
bool ParseIsoTime(std::string_view t, double& epochSeconds, int& offsetMinutes) {
    int y, mo, d, h, mi, s;
    // Twenty characters are the 19 of date and time plus at least a "Z". The length is tested
    // before t[4] and the later characters are read.
    if (!Digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, mo) || t[7] != '-' ||
        !Digits(t, 8, 2, d) || t[10] != 'T' || !Digits(t, 11, 2, h) || t[13] != ':' || !Digits(t, 14, 2, mi) ||
        t[16] != ':' || !Digits(t, 17, 2, s))
        return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February passes with 29 days here; the leap year test follows. Year 0000 and a leap second
    // written as :60 are refused.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return false;
    size_t at = 19;
    double fraction = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        double scale = 0.1;
        const size_t first = at;
        // At most nine digits are taken. A tenth is then found where the zone should be, and the
        // text is refused.
        while (at < t.size() && t[at] >= '0' && t[at] <= '9' && at - first < 9) {
            fraction += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return false;
    }
    if (at >= t.size()) return false;
    if (t[at] == 'Z') {
        offsetMinutes = 0;
        ++at;
    } else if (t[at] == '+' || t[at] == '-') {
        int oh, om;
        if (!Digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !Digits(t, at + 4, 2, om) ||
            oh > 15 || om > 59)
            return false;
        offsetMinutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return false;
    }
    if (at != t.size()) return false;
    const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    epochSeconds = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s - offsetMinutes * 60) + fraction;
    return true;
}

// The time goes in as text, so one instant written with two offsets gives two hashes. seconds is a
// double by now, so 12 and 12.0 in a body both hash as 12.0. line_ingest compares this hash to
// tell a row sent again from one whose content changed under the same id; any change to the form
// here makes stored hashes stop matching.
std::string ContentHash(const Row& r) {
    json j = json::object();
    j["time"] = r.time;
    for (const auto& f : kRowText) j[f.key] = r.*f.member;
    j["hwKey"] = r.hwKey ? json(*r.hwKey) : json(nullptr);
    j["seconds"] = r.seconds;
    // Keys sorted, no spaces, numbers as the shortest text that reads back.
    const std::string canonical = j.dump();
    return Sha256OfBytes(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size());
}

// The size limit is applied before the body is scanned or parsed. The UTF-8 check before parsing
// also serves the later dump() calls, which throw on text that is not UTF-8.
ReadResult ReadBatch(std::string_view body, const std::string& tokenStation, const Limits& limits) {
    ReadResult out;
    try {
        if (body.size() > limits.maxBodyBytes)
            Refuse("the body is " + std::to_string(body.size()) + " bytes, more than the limit of " +
                       std::to_string(limits.maxBodyBytes),
                   413);
        if (auto bad = FirstInvalidUtf8(body))
            Refuse("the body is not UTF-8: invalid byte at offset " + std::to_string(*bad));
        // Objects must not name a key twice, and nothing nests deeper than a row.
        std::vector<std::unordered_set<std::string>> keys;
        std::string shapeError;
        auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
            if (!shapeError.empty()) return false;
            if (depth > kMaxDepth) {
                shapeError = "nested deeper than a batch's rows";
                return false;
            }
            switch (event) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                // The top set belongs to the innermost open object, so two rows may both have
                // "id", while one row may not have it twice. Without this the parser would quietly
                // keep one of the two values.
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                    shapeError = "an object names the key \"" + parsed.get<std::string>().substr(0, 64) + "\" twice";
                break;
            default: break;
            }
            return true;
        };
        json doc;
        try {
            doc = json::parse(body.begin(), body.end(), watch);
        } catch (const json::parse_error& e) {
            std::string why = e.what();
            if (auto at = why.find("; last read"); at != std::string::npos) why.erase(at);
            if (auto at = why.find(": "); at != std::string::npos && why.rfind("[json.", 0) == 0) why.erase(0, at + 2);
            Refuse("malformed JSON at byte " + std::to_string(e.byte) + ": " + why);
        } catch (const json::out_of_range&) {
            // A number too large for any type; the message would quote it.
            Refuse("malformed JSON: a number out of range");
        }
        // Has to come before doc is looked at: once watch has returned false, the parser has
        // dropped values, and checks on doc would blame the wrong thing.
        if (!shapeError.empty()) Refuse(shapeError);
        if (!doc.is_object()) Refuse(std::string("the body must be a JSON object, got ") + TypeName(doc));
        RefuseUnknownKeys(doc, kBatchKeys, "batch");
        Batch& b = out.batch;
        b.instance = NeedText(doc, "instance", "batch");
        if (!IsLowerUuid(b.instance)) Refuse("batch.instance: expected a lower-case UUID");
        b.sent = NeedText(doc, "sent", "batch");
        int sentOffset;
        if (!ParseIsoTime(b.sent, b.sentEpochSeconds, sentOffset))
            Refuse("batch.sent: expected ISO 8601 time with its UTC offset (2026-12-19T22:40:01+01:00)");
        b.waiting = NeedInteger(doc, "waiting", "batch", 0, INT64_MAX);
        if (doc.contains("station")) {
            const std::string named = NeedText(doc, "station", "batch");
            // The station is optional, but if given it must agree with the token. 403 sets this
            // apart from a malformed body.
            if (named != tokenStation) Refuse("the batch names another station than its token's", 403);
        }
        const json& rows = Need(doc, "rows", "batch");
        if (!rows.is_array()) Refuse(std::string("batch.rows: expected an array, got ") + TypeName(rows));
        // Counted before the reserve and before any row is read and hashed.
        if (rows.size() > limits.maxRows)
            Refuse("the batch has " + std::to_string(rows.size()) + " rows, more than the limit of " +
                       std::to_string(limits.maxRows),
                   413);
        b.rows.reserve(rows.size());
        // line_ingest reports by id: with the same id twice in a batch, the second row would be
        // skipped by the insert and still be answered "stored", even if its content differed.
        std::unordered_set<int64_t> ids;
        for (size_t i = 0; i < rows.size(); ++i) {
            b.rows.push_back(ReadRow(rows[i], i));
            if (!ids.insert(b.rows.back().id).second)
                Refuse("rows[" + std::to_string(i) + "].id: " + std::to_string(b.rows.back().id) +
                       " is in the batch twice");
        }
    } catch (const Refusal& r) {
        out.status = r.status;
        out.error = r.text;
        // The batch is filled in place, so the part read before the refusal is cleared.
        out.batch = {};
    }
    return out;
}

// The key names are a contract with line_ingest, which picks them out by name; a key it does not
// find reads as NULL and fails on the NOT NULL columns. The station is left out because the
// function takes it from the token's hash.
std::string IngestJson(const Batch& b, const std::string& receivedUtc, double clockOffsetSeconds) {
    json rows = json::array();
    for (const Row& r : b.rows) {
        json j;
        j["id"] = r.id;
        j["time"] = r.time;
        j["utcOffset"] = r.utcOffsetMinutes;
        for (const auto& f : kRowText) j[f.key] = r.*f.member;
        j["hwKey"] = r.hwKey ? json(*r.hwKey) : json(nullptr);
        j["seconds"] = r.seconds;
        j["contentHash"] = r.contentHash;
        rows.push_back(std::move(j));
    }
    json j;
    j["instance"] = b.instance;
    j["sent"] = b.sent;
    j["waiting"] = b.waiting;
    j["received"] = receivedUtc;
    j["clockOffsetSeconds"] = clockOffsetSeconds;
    j["rows"] = std::move(rows);
    return j.dump();
}

std::string UtcText(double epochSeconds) {
    // floor, not a cast, keeps the fraction from going negative before 1970: -0.25 gives whole -1
    // and micros 750000, printed as 1969-12-31T23:59:59.750000Z. Digits past the microsecond are
    // cut, not rounded.
    const auto whole = static_cast<time_t>(std::floor(epochSeconds));
    const int micros = static_cast<int>((epochSeconds - static_cast<double>(whole)) * 1e6);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    return text;
}

} // namespace line
