/*
 * Builds the UnitConfig of a virtual unit, from a table of named profiles or from key=value text
 * that starts with one of them. Each table entry carries a function that makes a new config, which
 * Profile() calls. LoadProfile() reads a file whole and hands it to ParseProfile(), which runs a
 * Parser over it: the base line picks the table entry, later lines change fields of that config,
 * and CheckConfig() judges the result once at the end. Errors in the text leave as
 * std::runtime_error with the origin and the line number.
 */
#include "sim/Profiles.h"

#include "sim/UnitLayout.h"

#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// Production units leave the line locked (LB bits programmed) with the fuses
// their firmware expects; tests that need other values change them.
UnitConfig Atmega128() {
    UnitConfig c; // the defaults describe it
    c.fuses[0] = 0x2E;
    c.fuses[1] = 0xFC;
    c.fuses[3] = 0xC9;
    return c;
}

UnitConfig Atmega328() {
    UnitConfig c;
    c.cpuType = 21;
    c.flashSize = 0x8000;
    c.pageSize = 128;
    c.dataSize = 0x900;
    c.identifyForm = IdentifyForm::TwoByte;
    c.blPages = 8;
    c.fuses[0] = 0xE6;
    c.fuses[1] = 0xFC;
    c.fuses[2] = 0xFC;
    c.fuses[3] = 0xD9;
    // Data-space addresses in the order port, bit rate, data, control, the order the twiRegisters
    // key uses too.
    c.twi = {0x28, 0xB8, 0xBB, 0xBC};
    return c;
}

struct NamedProfile {
    const char* name;
    const char* description;
    // A plain function pointer: the lambdas in the table convert to it only as long as they
    // capture nothing.
    UnitConfig (*make)();
};

// Profile() takes the first entry whose name matches, so a name must occur once; ProfileNames()
// lists the entries in this order.
const NamedProfile Profiles[] = {
    {"avr-m128", "ATMega128, 128 KiB, page 256, TWI EEPROM 16 KiB", Atmega128},
    {"avr-m328", "ATMega328, 32 KiB, page 128, 2-byte identify, TWI EEPROM 16 KiB", Atmega328},
    {"avr-calib", "ATMega328 as avr-m328 with HW key 0x1088",
     [] {
         UnitConfig c = Atmega328();
         c.hwKey = 0x1088;
         return c;
     }},
    {"avr-basic", "ATMega128 with a BASIC bootloader (no fuse read)",
     [] {
         UnitConfig c = Atmega128();
         c.blVersion = 0x05;
         return c;
     }},
    {"avr-unknown", "AVR type 50 without page size in the processor table, 64 KiB, page 128",
     [] {
         UnitConfig c;
         c.cpuType = 50;
         c.flashSize = 0x10000;
         c.pageSize = 128;
         c.blPages = 8;
         c.fuses[0] = 0xFF;
         c.eepromKind = EepromKind::None;
         c.eepromSize = 0;
         return c;
     }},
    {"dspic-4011", "dsPIC30F4011, 48 KiB, page 128, code protected, no EEPROM",
     [] {
         UnitConfig c;
         c.family = Family::Dspic;
         c.cpuType = 114;
         c.cpuVariant = 36;
         c.deviceId = 0x0101;
         c.flashSize = 0xC000;
         c.pageSize = 128;
         c.dataSize = 0x1000;
         c.identifyForm = IdentifyForm::Extended;
         c.blPages = 8;
         c.hwKey = 0x2040;
         // The fill must come first, since it would overwrite byte 10 set below.
         c.fuses.fill(0xFF);
         c.fuses[10] = 0x01; // GCP programmed: code protected
         c.eepromKind = EepromKind::None;
         c.eepromSize = 0;
         return c;
     }},
    {"sh2-7047", "SH-2 sh7047, 256 KiB, page 128, ADVANCED REV, direct EEPROM 32 KiB",
     [] {
         UnitConfig c;
         c.family = Family::Sh2;
         c.cpuType = 130;
         c.cpuVariant = 71;
         c.flashSize = 0x40000;
         c.pageSize = 128;
         c.identifyForm = IdentifyForm::Extended;
         c.blPages = 16;
         c.blVersion = 19;
         c.hwKey = 0x3050;
         c.fuses.fill(0xFF);
         c.fuses[0] = 0x80; // flash writing enabled
         c.eepromKind = EepromKind::Direct;
         c.eepromSize = 0x8000;
         return c;
     }},
};

// Blanks are what std::isspace accepts, so the carriage return that a Windows line ending can
// leave after std::getline goes too. The casts keep bytes above 0x7F from reaching std::isspace as
// negative numbers, which is undefined. A string of blanks gives an empty one.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Holds what messages and relative paths need while one text is read. The line count is never
// reset, so each text needs a Parser of its own, as ParseProfile() makes it.
class Parser {
public:
    Parser(std::filesystem::path baseDir, std::string origin)
        : baseDir(std::move(baseDir)), origin(std::move(origin)) {}

    UnitConfig Run(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        bool haveBase = false;
        UnitConfig c;
        while (std::getline(in, raw)) {
            // Counted before blank lines and comments are skipped, so that messages give the line
            // number an editor shows.
            ++line;
            const std::string l = Trim(raw);
            if (l.empty() || l[0] == '#') continue;
            // Only the first '=' splits the line; the value may hold more of them, as a firmware
            // path can.
            const size_t eq = l.find('=');
            if (eq == std::string::npos) Fail("expected key=value");
            const std::string key = Trim(l.substr(0, eq));
            const std::string value = Trim(l.substr(eq + 1));
            if (!haveBase) {
                if (key != "base") Fail("the first key must be base");
                try {
                    // Replaces the whole config, which is why base has to come before the keys
                    // that change it. A second base line goes to Apply(), which has no such key
                    // and fails.
                    c = Profile(value);
                } catch (const std::invalid_argument&) {
                    Fail("unknown profile '" + value + "'");
                }
                haveBase = true;
                continue;
            }
            Apply(c, key, value);
        }
        if (!haveBase) Fail("no base profile");
        // Checked only after the last line, so fields that depend on each other can be given in
        // any order and may disagree in between. A failure here carries the number of the last
        // line read, not of the line that caused it.
        if (const std::string problem = CheckConfig(c); !problem.empty()) Fail(problem);
        return c;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error(origin + ":" + std::to_string(line) + ": " + what);
    }

    // Base 0 lets std::stoull pick the base from the prefix: 0x0C is 12, and 010 is octal, so 8.
    // An empty string or a number beyond 64 bits throws there and ends as "not a number".
    uint64_t Number(const std::string& s, uint64_t max) const {
        size_t used = 0;
        uint64_t v = 0;
        try {
            v = std::stoull(s, &used, 0);
        } catch (const std::exception&) {
            Fail("not a number: '" + s + "'");
        }
        // For 12x std::stoull stops after 2 of 3 characters, which shows in used. A minus sign
        // needs its own test because std::stoull accepts it and wraps the value round. s[0] exists
        // here, as an empty string has failed above.
        if (used != s.size() || s[0] == '-') Fail("not a number: '" + s + "'");
        if (v > max) Fail("value too large: " + s);
        return v;
    }

    // Commas become blanks and the stream splits at runs of blanks, so "1,2" and "1, 2" read
    // alike. An empty value gives no bytes, which leaves the caller's field as it was. The limit
    // keeps the callers' copies inside their fixed arrays.
    std::vector<uint8_t> Bytes(const std::string& s, size_t max) const {
        std::string spaced = s;
        for (char& ch : spaced)
            if (ch == ',') ch = ' ';
        std::istringstream in(spaced);
        std::vector<uint8_t> out;
        for (std::string word; in >> word;) out.push_back(static_cast<uint8_t>(Number(word, 0xFF)));
        if (out.size() > max) Fail("more than " + std::to_string(max) + " bytes");
        return out;
    }

    void Apply(UnitConfig& c, const std::string& key, const std::string& value) {
        // The range is tested before the cast, so 256 fails for a one-byte field and does not
        // become 0.
        auto u8 = [&] { return static_cast<uint8_t>(Number(value, 0xFF)); };
        auto u16 = [&] { return static_cast<uint16_t>(Number(value, 0xFFFF)); };
        auto u32 = [&] { return static_cast<uint32_t>(Number(value, 0xFFFFFFFF)); };
        auto ms = [&] { return static_cast<int>(Number(value, 60000)); };
        // Built anew on each call because the entries refer to this call's c and value. Only the
        // entry that is picked runs, so the value is converted just for the type its key needs.
        const std::map<std::string, std::function<void()>> keys = {
            {"family",
             [&] {
                 static const std::map<std::string, Family> names = {{"avr", Family::Avr},     {"0", Family::Avr},
                                                                     {"dspic", Family::Dspic}, {"1", Family::Dspic},
                                                                     {"sh2", Family::Sh2},     {"2", Family::Sh2}};
                 auto it = names.find(value);
                 if (it == names.end()) Fail("family must be avr, dspic or sh2");
                 c.family = it->second;
             }},
            {"cpuType", [&] { c.cpuType = u8(); }},
            {"cpuVariant", [&] { c.cpuVariant = u8(); }},
            {"deviceId", [&] { c.deviceId = u16(); }},
            {"flashSize", [&] { c.flashSize = u32(); }},
            {"pageSize", [&] { c.pageSize = u32(); }},
            {"dataSize", [&] { c.dataSize = u32(); }},
            {"blPages", [&] { c.blPages = u8(); }},
            {"blVersion", [&] { c.blVersion = u8(); }},
            {"hwKey", [&] { c.hwKey = u16(); }},
            {"customerVersion", [&] { c.customerVersion = u8(); }},
            {"identifyForm",
             [&] {
                 const uint64_t form = Number(value, 14);
                 if (form == 1) c.identifyForm = IdentifyForm::OneByte;
                 else if (form == 2) c.identifyForm = IdentifyForm::TwoByte;
                 else if (form == 14) c.identifyForm = IdentifyForm::Extended;
                 else Fail("identifyForm must be 1, 2 or 14");
             }},
            {"descriptor",
             [&] {
                 if (value != "present" && value != "empty") Fail("descriptor must be present or empty");
                 c.descriptorPresent = value == "present";
             }},
            {"fuses",
             [&] {
                 const auto b = Bytes(value, FuseCount);
                 std::copy(b.begin(), b.end(), c.fuses.begin());
             }},
            {"info",
             [&] {
                 const auto b = Bytes(value, InfoSize);
                 std::copy(b.begin(), b.end(), c.info.begin());
             }},
            {"firmware",
             [&] {
                 std::filesystem::path p = value;
                 if (p.is_relative()) p = baseDir / p;
                 std::ifstream f(p, std::ios::binary);
                 if (!f) Fail("cannot read firmware " + p.string());
                 // Read at once as raw bytes: the config holds the content and not the path, and a
                 // later firmware line replaces it whole.
                 c.firmware.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
             }},
            {"eeprom",
             [&] {
                 if (value == "none") c.eepromKind = EepromKind::None;
                 else if (value == "twi") c.eepromKind = EepromKind::Twi;
                 else if (value == "direct") c.eepromKind = EepromKind::Direct;
                 else Fail("eeprom must be none, twi or direct");
             }},
            {"eepromSize", [&] { c.eepromSize = u32(); }},
            {"twiRegisters",
             [&] {
                 std::string spaced = value;
                 for (char& ch : spaced)
                     if (ch == ',') ch = ' ';
                 std::istringstream in(spaced);
                 std::vector<uint16_t> r;
                 for (std::string word; in >> word;) r.push_back(static_cast<uint16_t>(Number(word, 0xFFFF)));
                 if (r.size() != 4) Fail("twiRegisters needs port, bit rate, data and control");
                 c.twi = {r[0], r[1], r[2], r[3]};
             }},
            {"pageProgramMs", [&] { c.pageProgramMs = ms(); }},
            {"commitMs", [&] { c.commitMs = ms(); }},
            {"beacons", [&] { c.beacons = Number(value, 1) == 1; }},
            {"beaconPeriodMs", [&] { c.beaconPeriodMs = ms(); }},
            {"bootWaitMs", [&] { c.bootWaitMs = ms(); }},
            {"frameGapMs", [&] { c.frameGapMs = ms(); }},
        };
        if (auto it = keys.find(key); it != keys.end()) {
            it->second();
            return;
        }
        // fuse.N and info.N
        for (const auto& [prefix, count] : {std::pair<std::string, size_t>{"fuse.", FuseCount}, {"info.", InfoSize}}) {
            if (key.rfind(prefix, 0) != 0) continue;
            // The limit is the last index, so fuse.15 is the highest fuse key and fuse.16 fails
            // before it can index the array. A key without N fails as not a number.
            const uint64_t n = Number(key.substr(prefix.size()), count - 1);
            (prefix == "fuse." ? c.fuses[n] : c.info[n]) = u8();
            return;
        }
        Fail("unknown key '" + key + "'");
    }

    std::filesystem::path baseDir;
    std::string origin;
    int line = 0;
};

} // namespace

std::vector<ProfileEntry> ProfileNames() {
    std::vector<ProfileEntry> out;
    for (const auto& p : Profiles) out.push_back({p.name, p.description});
    return out;
}

UnitConfig Profile(const std::string& name) {
    for (const auto& p : Profiles)
        if (name == p.name) return p.make();
    throw std::invalid_argument("unknown unit profile '" + name + "'");
}

UnitConfig ParseProfile(const std::string& text, const std::filesystem::path& baseDir, const std::string& origin) {
    return Parser(baseDir, origin).Run(text);
}

UnitConfig LoadProfile(const std::filesystem::path& path) {
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot read profile " + path.string());
    const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // For a path without a folder parent_path() is empty, and a relative firmware path then counts
    // from the current directory.
    return ParseProfile(text, path.parent_path(), path.string());
}

} // namespace sim
