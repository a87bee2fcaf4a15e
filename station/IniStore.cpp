/*
 * Keeps an INI file as a list of lines, so that changing one value leaves the text of the other
 * lines alone. Load splits the file and notes the section and key of each line; Value and Set find
 * a line by those two, Value decoding what follows the '=' and Set rewriting or inserting the
 * line. Nothing reaches the disk until Save writes the whole list. Unescape undoes Escape, so the
 * two have to change together, along with the letter table they share.
 */
#include "station/IniStore.h"

#include "platform/Platform.h"

#include <cstdio>
#include <fstream>

namespace {

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// The control characters Qt writes as a letter after a backslash.
struct LetterEscape {
    char character, letter;
};
constexpr LetterEscape kLetterEscapes[] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},
                                           {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};

void AppendHexEscape(std::string& out, unsigned char c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%x", c);
    out += hex;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that IsHexDigit accepts. Setting bit 0x20 makes a capital small: 'F' is 0x46,
// becomes 0x66, and 'f' - 'a' + 10 gives 15.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The first byte tells the length and the others carry six bits each: 0xE9 gives 0xC0 | 3 and 0x80
// | 0x29, so C3 A9. What Escape writes as a number is below 0x80 and comes back as one byte.
void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string IniStore::Escape(const std::string& value) {
    // A text that opens with '@' would read as a typed value: doubled.
    const std::string s = !value.empty() && value[0] == '@' ? "@" + value : value;
    std::string out;
    bool quotes = false;
    // Stays set over all the digits that follow a numeric escape: byte 1 and then "ab" become
    // \x1\x61\x62, since a bare 'b' would be read into \x61.
    bool escapeNextIfDigit = false;
    for (const char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ';' || c == ',' || c == '=') quotes = true;
        // A digit after a hex escape would be read as part of it.
        if (escapeNextIfDigit && IsHexDigit(c)) {
            AppendHexEscape(out, u);
            continue;
        }
        escapeNextIfDigit = false;
        const LetterEscape* named = nullptr;
        for (const LetterEscape& e : kLetterEscapes)
            if (e.character == c) named = &e;
        if (named) {
            out += '\\';
            out += named->letter;
            continue;
        }
        switch (c) {
        // Unescape reads this as an octal number, so a digit after it needs the hex form too: a
        // zero byte and '7' become \0\x37.
        case '\0':
            out += "\\0";
            escapeNextIfDigit = true;
            break;
        case '"':
        case '\\':
            out += '\\';
            out += c;
            break;
        default:
            if (u <= 0x1F) {
                AppendHexEscape(out, u);
                escapeNextIfDigit = true;
            } else {
                out += c; // UTF-8 as it is
            }
        }
    }
    // A space at either end would be lost to Trim on reading. Unescape drops these outer quotes
    // again, while a quote inside the value was written with a backslash and survives.
    if (quotes || (!out.empty() && (out.front() == ' ' || out.back() == ' '))) out = "\"" + out + "\"";
    return out;
}

std::string IniStore::Unescape(const std::string& rawIn) {
    const std::string raw = Trim(rawIn);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"') continue; // quotes only keep spaces and separators in
        if (c != '\\' || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        const char e = raw[++i];
        const LetterEscape* named = nullptr;
        for (const LetterEscape& l : kLetterEscapes)
            if (l.letter == e) named = &l;
        if (named) {
            out += named->character;
            continue;
        }
        if (e == 'x') {
            unsigned cp = 0;
            // Takes every hex digit that follows, not just two, which is why Escape may not leave
            // a bare digit after a hex escape.
            while (i + 1 < raw.size() && IsHexDigit(raw[i + 1]))
                cp = cp * 16 + static_cast<unsigned>(HexValue(raw[++i]));
            AppendUtf8(out, cp);
        } else if (e >= '0' && e <= '7') {
            unsigned cp = static_cast<unsigned>(e - '0');
            while (i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7')
                cp = cp * 8 + static_cast<unsigned>(raw[++i] - '0');
            AppendUtf8(out, cp);
        } else {
            out += e; // \" \\ \' \? and anything else stand for themselves
        }
    }
    // Undoes the doubling in Escape: "@@a" gives "@a". A single '@' at the start stays.
    if (out.size() >= 2 && out[0] == '@' && out[1] == '@') out.erase(0, 1);
    return out;
}

bool IniStore::LoadFrom(const std::filesystem::path& other) {
    // Read into a store of its own, so a failed read leaves these lines as they were. Only the
    // lines move over: file keeps its path, and a missing other file empties this store.
    IniStore from(other);
    if (!from.Load()) return false;
    lines = std::move(from.lines);
    return true;
}

bool IniStore::Load() {
    // Cleared before any check, so the old settings are gone even when the read fails.
    lines.clear();
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(st)) return true;
    if (!std::filesystem::is_regular_file(st)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string text, section;
    while (std::getline(in, text)) {
        // Binary mode keeps the '\r' of a Windows line end. Left in, it would end up in values and
        // keep "[A]\r" from being seen as a header.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        Line line{text, section, {}};
        const std::string t = Trim(text);
        if (!t.empty() && t.front() == '[' && t.back() == ']') {
            section = t.substr(1, t.size() - 2);
            line.section = section;
        } else if (const size_t eq = t.find('='); !t.empty() && t[0] != ';' && t[0] != '#' && eq != std::string::npos) {
            // A comment line gets no key even if it holds '=', so Value passes over it. Only the
            // key is trimmed, for comparing; the text keeps its spaces.
            line.key = Trim(t.substr(0, eq));
        }
        lines.push_back(std::move(line));
    }
    return !in.bad();
}

std::optional<std::string> IniStore::Value(const std::string& section, const std::string& key) const {
    // For a key written twice the first line counts, here as in Set. The value starts after the
    // first '=', so further ones belong to it.
    for (const Line& l : lines)
        if (!l.key.empty() && l.section == section && l.key == key)
            return Unescape(l.text.substr(l.text.find('=') + 1));
    return std::nullopt;
}

void IniStore::Set(const std::string& section, const std::string& key, const std::string& value) {
    const std::string text = key + "=" + Escape(value);
    size_t lastOfSection = lines.size();
    bool sectionSeen = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        Line& l = lines[i];
        if (l.section != section) continue;
        if (l.key == key) {
            l.text = text;
            return;
        }
        sectionSeen = true;
        // After the section's last key line, not after the blank lines that end it.
        const std::string t = Trim(l.text);
        // With the header at 4, a key at 5 and a blank line at 6 this ends at 5, and the new line
        // goes in at 6, before the blank one.
        if (!l.key.empty() || (!t.empty() && t.front() == '[')) lastOfSection = i;
    }
    if (!sectionSeen) {
        // Sets the new section off with a blank line, unless the file is empty or already ends in
        // one. The blank line counts to the section before it.
        if (!lines.empty() && !Trim(lines.back().text).empty()) lines.push_back({"", lines.back().section, {}});
        lines.push_back({"[" + section + "]", section, {}});
        lines.push_back({text, section, key});
        return;
    }
    lines.insert(lines.begin() + static_cast<long>(lastOfSection) + 1, Line{text, section, key});
}

bool IniStore::Save() const {
    // A fresh installation's first save makes its folder (%APPDATA%\Veloxa,
    // ~/.config/veloxa).
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // Replaced whole: a link is replaced, not followed, and anything but a
    // regular file is left alone.
    return platform::ReplaceFile(file, [this](std::FILE* f) {
               for (const Line& l : lines)
                   if (std::fputs(l.text.c_str(), f) < 0 || std::fputc('\n', f) == EOF) return false;
               return true;
           }) == platform::Replaced::Done;
}
