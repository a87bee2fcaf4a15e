#pragma once
// Just enough JSON writing for one result object.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
inline size_t Utf8SequenceAt(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    unsigned lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// A JSON string of `s`; bytes that are not UTF-8 (a file name from an old
// disk) become U+FFFD, so that strict parsers take the output.
inline std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = Utf8SequenceAt(s, i);
            if (n == 0) {
                out += "\\ufffd";
                continue;
            }
            out.append(s, i, n);
            i += n - 1;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

class JsonObject {
public:
    JsonObject& Add(const std::string& key, const std::string& value) { return Raw(key, JsonString(value)); }
    JsonObject& Add(const std::string& key, const char* value) { return Raw(key, JsonString(value)); }
    JsonObject& Add(const std::string& key, long long value) { return Raw(key, std::to_string(value)); }
    JsonObject& Add(const std::string& key, int value) { return Raw(key, std::to_string(value)); }
    JsonObject& Add(const std::string& key, bool value) { return Raw(key, value ? "true" : "false"); }
    // Three decimals: times in seconds.
    JsonObject& Add(const std::string& key, double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value);
        return Raw(key, text);
    }
    JsonObject& Raw(const std::string& key, const std::string& json) {
        if (!body.empty()) body += ',';
        keys.push_back(key);
        body += JsonString(key);
        body += ':';
        body += json;
        return *this;
    }
    std::string Str() const { return "{" + body + "}"; }
    bool Has(const std::string& key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
    bool Empty() const { return body.empty(); }

private:
    std::string body;
    std::vector<std::string> keys;
};
