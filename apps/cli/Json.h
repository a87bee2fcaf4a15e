#pragma once
// Just enough JSON writing for one result object.

#include <cstdio>
#include <string>

inline std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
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
        body += JsonString(key);
        body += ':';
        body += json;
        return *this;
    }
    std::string Str() const { return "{" + body + "}"; }
    bool Empty() const { return body.empty(); }

private:
    std::string body;
};
