#include "operations/Naming.h"

#include "platform/Platform.h"

#include "container/RunValues.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

// Only A..Z fold: names are 8-bit text of no particular code page.
std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Two characters of the name read like "%d" would, so "05" reads as 5 and
// "2a" as 2. Every field's range excludes 0, so "0a" fails either way.
bool ReadTwoCharNumber(const std::string& name, size_t at, int& value) {
    std::array<char, 3> chunk{};
    for (size_t i = 0; i < 2 && at + i < name.size(); ++i) chunk[i] = name[at + i];
    const char* start = chunk.data();
    char* end = nullptr;
    long parsed = std::strtol(start, &end, 10);
    if (end == start) return false;
    value = static_cast<int>(parsed);
    return true;
}

// yymmddL or yymmddL+ at the start of the name.
bool MarkOfName(const std::string& name, VERSION_MARK& mark) {
    int year = 0, month = 0, day = 0;
    if (!ReadTwoCharNumber(name, 0, year) || year < 6) return false;
    if (!ReadTwoCharNumber(name, 2, month) || month < 1 || month > 12) return false;
    if (!ReadTwoCharNumber(name, 4, day) || day < 1 || day > 31) return false;
    if (name.size() <= 6) return false;
    uint8_t letter = static_cast<uint8_t>(name[6]);
    if (letter < 0x41) return false;
    if (name.size() > 7 && name[7] == '+') letter |= PlusFlag;
    mark = VERSION_MARK{letter, static_cast<uint8_t>(day), static_cast<uint8_t>(month), static_cast<uint8_t>(year)};
    return true;
}

// The file's last-write date in UTC. A date the year byte cannot hold
// (before 2000 or after 2254) counts as no date rather than wrapping into a
// far-future mark.
bool MarkOfFileDate(const std::string& path, VERSION_MARK& mark) {
    const std::filesystem::path file = platform::FilePath(path);
    // Only a file that opens has a date: a FIFO or a device is not waited on.
    if (platform::InputAt(file) != platform::Input::Regular) return false;
    std::error_code error;
    const auto written = std::filesystem::last_write_time(file, error);
    if (error) return false;
    const auto utc = std::chrono::file_clock::to_sys(written);
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(utc)};
    const int year = static_cast<int>(date.year()) - 2000;
    // Past the unit's own check, the info block would show as corrupted right
    // after a successful upload.
    if (year < 0 || year > MarkYearMax) return false;
    mark = VERSION_MARK{FileDateLetter, static_cast<uint8_t>(static_cast<unsigned>(date.day())),
                        static_cast<uint8_t>(static_cast<unsigned>(date.month())), static_cast<uint8_t>(year)};
    return true;
}

bool PatternAccepted(const std::string& name, std::string_view pattern) {
    const size_t at = name.rfind(pattern);
    if (at == std::string::npos) return false;
    if (at > 0) {
        const char before = name[at - 1];
        if (!IsSeparator(before) && before != '_' && before != '-' && before != '+') return false;
    }
    const size_t after = at + pattern.size();
    if (after >= name.size()) return false;
    const char next = name[after];
    return next == '_' || next == '-' || next == '.';
}

} // namespace

VERSION_MARK MarkFromBytes(const uint8_t* fourBytes) {
    return VERSION_MARK{fourBytes[0], fourBytes[1], fourBytes[2], fourBytes[3]};
}

void MarkToBytes(const VERSION_MARK& mark, uint8_t* fourBytes) {
    fourBytes[0] = mark.letter;
    fourBytes[1] = mark.day;
    fourBytes[2] = mark.month;
    fourBytes[3] = mark.year;
}

std::string LastPathElement(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool IsBootloaderPath(const std::string& path) {
    const std::string folded = FoldCase(path);
    for (const char* marker : {"\\bootloader", "/bootloader", "\\bl128w", "/bl128w"}) {
        if (folded.find(marker) != std::string::npos) return true;
    }
    return false;
}

int MatchHexName(const std::string& name, const char* patterns, int customerVersion) {
    if (patterns == nullptr) return 0;
    const int sub = CustomerSubversion(name);
    const std::string foldedName = FoldCase(name);
    const std::string foldedPatterns = FoldCase(patterns);
    if (IsBootloaderPath(foldedName)) return nameIsBootloader;

    // The first pattern that occurs decides, even when its occurrence is then
    // refused; later patterns are not tried.
    std::string_view rest = foldedPatterns;
    for (;;) {
        const size_t end = rest.find(';');
        const std::string_view pattern = rest.substr(0, end);
        if (foldedName.find(pattern) != std::string::npos) {
            if (!PatternAccepted(foldedName, pattern)) return nameNotForHardware;
            return (sub == -1 || sub == customerVersion) ? 0 : nameCustomerDiffers;
        }
        if (end == std::string_view::npos) return nameNotForHardware;
        rest.remove_prefix(end + 1);
    }
}

int CustomerSubversion(const std::string& name) {
    size_t point = name.rfind('.');
    if (point == std::string::npos) point = name.size();
    if (point < 2 || name[point - 2] != '_') return -1;
    const char c = name[point - 1];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return 200 + (c - 'A');
    if (c >= 'a' && c <= 'z') return 200 + (c - 'a');
    return -1;
}

VERSION_MARK MarkOfFile(const std::string& path, int mode) {
    VERSION_MARK mark;
    if (mode == modeNormal) MarkOfFileDate(path, mark);
    VERSION_MARK named;
    if (MarkOfName(LastPathElement(path), named)) mark = named;
    return mark;
}

int CompareMarks(const VERSION_MARK& a, const VERSION_MARK& b) {
    const std::array<uint8_t, 4> x{a.letter, a.day, a.month, a.year};
    const std::array<uint8_t, 4> y{b.letter, b.day, b.month, b.year};
    for (size_t i = 0; i < 4; ++i) {
        if (x[i] == 0xFF && y[i] != 0xFF) return -1;
        if (x[i] != 0xFF && y[i] == 0xFF) return 1;
    }
    // Most significant first: year, month, day, then the letter with its "+" bit.
    for (size_t i : {3u, 2u, 1u, 0u}) {
        if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
    }
    return 0;
}

std::string FormatMark(const VERSION_MARK& mark) {
    if (mark.year == 0xFF) return "none";
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%02i%02i%02i%c%c", mark.year, mark.month, mark.day,
                  static_cast<char>(mark.letter & 0x7F), (mark.letter & PlusFlag) ? '+' : '_');
    return text.data();
}
