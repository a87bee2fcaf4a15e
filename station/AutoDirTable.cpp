#include "station/AutoDirTable.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The released firmware of each unit, as the file server keeps it. Keys are
// those of the hardware table; CDI M128 units keep one folder per customer
// version, and the SH-2 units are released as S-record files.
const AUTO_DIR_ROW BuiltInRows[] = {
    {0x1001, -1, R"(\\fwserver\release\CdiM8\)", "hex"},
    {0x1002, -1, R"(\\fwserver\release\CdiM16\)", "hex"},
    {0x1003, -1, R"(\\fwserver\release\CdiM32\)", "hex"},
    {0x1004, 0, R"(\\fwserver\release\CdiM128\standard\)", "hex"},
    {0x1004, 2, R"(\\fwserver\release\CdiM128\customer2\)", "hex"},
    {0x1004, 3, R"(\\fwserver\release\CdiM128\customer3\)", "hex"},
    {0x1005, -1, R"(\\fwserver\release\CdiM128Twin\)", "hex"},
    {0x1006, -1, R"(\\fwserver\release\CdiCan128\)", "hex"},
    {0x1010, -1, R"(\\fwserver\release\DemoUnit\)", "hex"},
    {0x1011, -1, R"(\\fwserver\release\Ign2000\single\)", "hex"},
    {0x1012, -1, R"(\\fwserver\release\Ign2000\twin\)", "hex"},
    {0x1013, -1, R"(\\fwserver\release\Ign2000\four\)", "hex"},
    {0x1020, -1, R"(\\fwserver\release\TciM64\)", "hex"},
    {0x1021, -1, R"(\\fwserver\release\TciM64Racing\)", "hex"},
    {0x1022, -1, R"(\\fwserver\release\TciM328\)", "hex"},
    {0x1030, -1, R"(\\fwserver\release\KartK1\)", "hex"},
    {0x1040, -1, R"(\\fwserver\release\Outboard4\)", "hex"},
    {0x1041, -1, R"(\\fwserver\release\Outboard6\)", "hex"},
    {0x1080, -1, R"(\\fwserver\release\Quickshifter\)", "hex"},
    {0x1088, -1, R"(\\fwserver\release\CdiM128Calibrated\)", "hex"},
    {0x10A0, -1, R"(\\fwserver\release\Universal1284\)", "hex"},
    {0x2040, -1, R"(\\fwserver\release\DsPicD40\)", "hex"},
    {0x2050, -1, R"(\\fwserver\release\DsPicD50\)", "hex"},
    {0x3050, -1, R"(\\fwserver\release\Sh2R50\)", "mot"},
    {0x3051, -1, R"(\\fwserver\release\Sh2R51\)", "mot"},
    {0x3060, -1, R"(\\fwserver\release\Sh2R60\)", "mot"},
};

// Base 0 lets strtol read the prefix: "0x1010" gives 4112, "16" gives 16 and "010" gives 8. The
// empty token is refused first, as strtol would end on its terminator and pass it off as 0. An
// overflowing number comes back as LONG_MAX and fails the range check.
std::optional<long> ReadNumber(const std::string& token, long max) {
    if (token.empty()) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(token.c_str(), &end, 0);
    if (*end != '\0' || v < 0 || v > max) return std::nullopt;
    return v;
}

} // namespace

std::span<const AUTO_DIR_ROW> BuiltInAutoDirRows() { return BuiltInRows; }

std::string LocalAutoDir(const std::string& directory, const std::filesystem::path& home) {
    std::string d = directory;
    std::replace(d.begin(), d.end(), '\\', '/');
    std::filesystem::path local;
    if (d.rfind("//", 0) == 0) {
        local = home / "network" / d.substr(2);
    } else if (d.size() >= 2 && std::isalpha(static_cast<unsigned char>(d[0])) && d[1] == ':') {
        const std::string drive = "drive_" + std::string(1, static_cast<char>(std::tolower(d[0])));
        // Slashes after the colon are skipped because joining a path with an absolute one discards
        // the left side, and home would be lost. "C:\fw\" gives drive_c/fw/, a bare "C:" gives
        // drive_c/.
        const size_t rest = d.find_first_not_of('/', 2);
        local = home / drive / (rest == std::string::npos ? std::string() : d.substr(rest));
    } else if (!d.empty() && d[0] == '/') {
        local = d;
    } else {
        local = home / d;
    }
    // One kind of separator, the system's: the folder is shown to the operator.
    std::string text = platform::Utf8Name(local.make_preferred());
    // On Windows the preferred separator is a wchar_t, hence the cast before it is compared with
    // narrow text.
    const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    if (text.empty() || text.back() != separator) text += separator;
    return text;
}

std::optional<AUTO_DIR_ROW> ParseAutoDirLine(const std::string& line) {
    std::istringstream in(line);
    std::string key, customer, extension;
    if (!(in >> key >> customer >> extension) || key[0] == '#') return std::nullopt;
    std::string directory;
    // Taking the remainder of the line, not another word, allows folder names with spaces.
    std::getline(in, directory);
    const size_t first = directory.find_first_not_of(" \t");
    const size_t last = directory.find_last_not_of(" \t\r");
    if (first == std::string::npos) return std::nullopt;
    directory = directory.substr(first, last - first + 1);

    AUTO_DIR_ROW row;
    const std::optional<long> k = ReadNumber(key, 0xFFFF);
    if (!k) return std::nullopt;
    row.HwKey = static_cast<uint16_t>(*k);
    // Either wildcard leaves Customer at its default of -1, which no parsed number can equal,
    // since ReadNumber refuses negatives.
    if (customer != "*" && customer != "-") {
        const std::optional<long> c = ReadNumber(customer, 0xFF);
        if (!c) return std::nullopt;
        row.Customer = static_cast<int>(*c);
    }
    if (extension != "hex" && extension != "mot") return std::nullopt;
    row.Extension = extension;
    if (directory.back() != '\\' && directory.back() != '/') directory += '\\';
    row.Directory = directory;
    return row;
}

std::vector<AUTO_DIR_ROW> LoadAutoDirTable(const std::filesystem::path& home) {
    std::vector<AUTO_DIR_ROW> rows;
    std::ifstream file(home / AutoDirFileName);
    // A file that opens but yields no valid row gives an empty table; the built-in rows serve only
    // when it cannot be opened.
    if (file) {
        std::string line;
        while (std::getline(file, line))
            if (std::optional<AUTO_DIR_ROW> row = ParseAutoDirLine(line)) rows.push_back(std::move(*row));
    } else {
        rows.assign(BuiltInRows, BuiltInRows + std::size(BuiltInRows));
    }
    // On a Windows PC the file server's folders are used as written.
    if (platform::PlacesStandIn())
        for (AUTO_DIR_ROW& row : rows) row.Directory = LocalAutoDir(row.Directory, home);
    return rows;
}

namespace {

// tolower is undefined for negative values other than EOF, so a char above 0x7F must pass through
// unsigned char.
char Folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Compares byte by byte and must use up the whole name. "?" or a set takes one byte, so a two-byte
// UTF-8 letter needs two of them.
bool Matches(const char* mask, const char* name) {
    for (;; ++mask, ++name) {
        switch (*mask) {
        case '\0': return *name == '\0';
        case '*':
            while (mask[1] == '*') ++mask;
            // Tries the remaining mask at every tail of the name. For "*.hex" and "A.HEX" the tail
            // "A.HEX" fails and ".HEX" matches. The end test follows the attempt so that the empty
            // tail is tried too, which lets a final "*" match nothing.
            for (const char* rest = name;; ++rest) {
                if (Matches(mask + 1, rest)) return true;
                if (*rest == '\0') return false;
            }
        case '?':
            if (*name == '\0') return false;
            break;
        case '[': {
            if (*name == '\0') return false;
            const char* p = mask + 1;
            const bool negated = *p == '!' || *p == '^';
            if (negated) ++p;
            bool found = false;
            const char c = Folded(*name);
            // A "]" in first position is a member, so "[]a]" accepts "]" or "a". The scan goes on
            // after a hit because p must reach the closing bracket.
            for (bool first = true; *p != '\0' && (first || *p != ']'); first = false) {
                const char low = *p == '\\' && p[1] != '\0' ? *++p : *p;
                ++p;
                char high = low;
                // A "-" right before the closing bracket is no range: "[a-]" accepts "a" or "-".
                if (*p == '-' && p[1] != ']' && p[1] != '\0') {
                    const bool escaped = p[1] == '\\' && p[2] != '\0';
                    high = escaped ? p[2] : p[1];
                    p += escaped ? 3 : 2;
                }
                if (Folded(low) <= c && c <= Folded(high)) found = true;
            }
            if (*p != ']') { // no closing bracket: a literal "["
                if (Folded(*name) != '[') return false;
                // The mask still points at "[", so the loop goes on with the character after it:
                // "[ab" matches the name "[ab".
                break;
            }
            if (found == negated) return false;
            // Leaves the mask on the closing bracket; the loop's increment steps past it.
            mask = p;
            break;
        }
        case '\\':
            // A backslash that ends the mask has nothing to escape and is compared as itself.
            if (mask[1] != '\0') ++mask;
            [[fallthrough]];
        default:
            if (Folded(*mask) != Folded(*name)) return false;
            break;
        }
    }
}

} // namespace

bool MaskMatches(const std::string& mask, const std::string& name) { return Matches(mask.c_str(), name.c_str()); }
