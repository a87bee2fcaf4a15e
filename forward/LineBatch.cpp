/*
 * Turns rows into the JSON body of a batch and checks the server's answer against the same rows.
 * BatchBody passes each row's texts through Utf8OrReplacement, because the JSON library's dump
 * throws on invalid UTF-8, and takes the time from RowTimeText. ParseBatchAnswer matches results
 * to rows by position and id, so it needs the rows in the order the body was built from. No state
 * is kept between calls.
 */
#include "forward/LineBatch.h"

#include "platform/Platform.h"

#include <nlohmann/json.hpp>

#include <cstdio>

using nlohmann::json;

std::string Utf8OrReplacement(const std::string& t) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(t.size());
    const auto* s = reinterpret_cast<const unsigned char*>(t.data());
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        // The lead byte sets the length; 80-C1 and F5-FF cannot lead and leave it 0. The narrowed
        // second-byte ranges shut out overlong forms, surrogates and values above U+10FFFF.
        const unsigned char c = s[i];
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the second byte's range
        if (c < 0x80) length = 1;
        else if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c == 0xE0) length = 3, low = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) length = 3;
        else if (c == 0xED) length = 3, high = 0x9F; // no surrogates
        else if (c == 0xF0) length = 4, low = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) length = 4;
        else if (c == 0xF4) length = 4, high = 0x8F;
        // Tested before the loop, so a sequence cut off by the end of the text is not read past
        // it.
        bool valid = length > 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char b = s[i + k];
            valid = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        }
        if (valid) {
            out.append(t, i, length);
            i += length;
        } else {
            // One byte is passed over, not the whole length, so a good character after a broken
            // one survives: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

std::string UtcOffsetText(int minutes) {
    char text[8];
    const int a = minutes < 0 ? -minutes : minutes;
    // The sign is printed apart from the magnitude, so -330 gives "-05:30". The % 100 holds the
    // hours to two digits, which keeps the text within the buffer.
    std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60 % 100, a % 60);
    return text;
}

std::string RowTimeText(const LineRow& row) {
    int offset = row.utcOffsetMinutes;
    // A row without a stored offset gets the local one for its own time, not for now; if none can
    // be found, the time goes out without an offset.
    if (!row.hasOffset && !LocalUtcOffsetMinutes(row.row.time, offset)) return Utf8OrReplacement(row.row.time);
    // 19 characters reach to the seconds of a YYYY-MM-DDTHH:MM:SS time; whatever follows is
    // dropped before the offset is appended.
    return Utf8OrReplacement(row.row.time.substr(0, 19)) + UtcOffsetText(offset);
}

std::string LocalNowText() {
    const auto t = platform::LocalCalendar(platform::NowSeconds());
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    int offset = 0;
    LocalUtcOffsetMinutes(text, offset);
    return text + UtcOffsetText(offset);
}

std::string BatchBody(const std::string& instance, const std::string& sent, long long waiting,
                      const std::vector<LineRow>& rows) {
    json list = json::array();
    for (const LineRow& l : rows) {
        const ProductionRecord& r = l.row;
        json j;
        j["id"] = r.id;
        j["time"] = RowTimeText(l);
        j["host"] = Utf8OrReplacement(r.station);
        j["port"] = Utf8OrReplacement(r.port);
        j["operation"] = Utf8OrReplacement(r.operation);
        // A negative key is sent as null; 0 is still sent as a number.
        j["hwKey"] = r.hwKey >= 0 ? json(r.hwKey) : json(nullptr);
        j["processor"] = Utf8OrReplacement(r.processor);
        j["serial"] = Utf8OrReplacement(r.serial);
        j["markBefore"] = Utf8OrReplacement(r.markBefore);
        j["markAfter"] = Utf8OrReplacement(r.markAfter);
        j["sha256"] = Utf8OrReplacement(r.sha256);
        j["file"] = Utf8OrReplacement(r.file);
        j["result"] = Utf8OrReplacement(r.result);
        j["error"] = Utf8OrReplacement(r.error);
        j["seconds"] = r.seconds;
        list.push_back(std::move(j));
    }
    json body;
    body["instance"] = instance;
    body["sent"] = sent;
    body["waiting"] = waiting;
    body["rows"] = std::move(list);
    return body.dump();
}

bool ParseBatchAnswer(const std::string& text, const std::vector<LineRow>& rows, BatchAnswer& a, std::string& error) {
    // With exceptions turned off, malformed text comes back as a discarded value.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "the server's answer is not JSON";
        return false;
    }
    const auto results = j.find("results");
    // Equal sizes are what make indexing the results by row number valid below.
    if (results == j.end() || !results->is_array() || results->size() != rows.size()) {
        error = "the server's answer does not list every row sent";
        return false;
    }
    a = BatchAnswer{};
    for (size_t i = 0; i < rows.size(); ++i) {
        const json& r = (*results)[i];
        // Each type is checked before its get, which would throw on a mismatch. The id must be
        // that of the row at the same position.
        if (!r.is_object() || !r.contains("id") || !r["id"].is_number_integer() ||
            r["id"].get<long long>() != rows[i].row.id || !r.contains("status") || !r["status"].is_string()) {
            error = "the server's answer does not list the rows in the order sent";
            return false;
        }
        const std::string status = r["status"].get<std::string>();
        // A duplicate counts as delivered: the server already has the row, so a repeated send ends
        // well.
        if (status == "stored" || status == "duplicate") a.states.push_back(LineState::Delivered);
        else if (status == "conflict") a.states.push_back(LineState::Conflict);
        else {
            // One unknown status fails the whole answer. The states of earlier rows may already be
            // filled in, so they count only when the result is true.
            error = "the server answered a row with '" + status + "'";
            return false;
        }
    }
    // Both remaining fields are optional; absent or of another type, they keep their defaults.
    if (const auto r = j.find("received"); r != j.end() && r->is_string()) a.received = r->get<std::string>();
    if (const auto c = j.find("clockOffsetSeconds"); c != j.end() && c->is_number())
        a.clockOffsetSeconds = c->get<double>();
    return true;
}

std::string ServerError(const std::string& body) {
    const json j = json::parse(body, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string())
        return Utf8OrReplacement(j["error"].get<std::string>());
    // The cut is made in bytes, so a character split at the end becomes U+FFFD.
    return Utf8OrReplacement(body.substr(0, 200));
}
