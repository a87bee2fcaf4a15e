/*
 * Works out from the package appended to the program which mode it runs in, and supplies the
 * captions, settings file name, window place and numbers for start-up. ReadOwnPackage opens the
 * package, PackageList reduces it to a list of names, and ScanPackageEntries picks the mode from
 * the names alone. The remaining functions keep no state and depend only on their arguments and
 * the two constants.
 */
#include "station/StartupRules.h"

#include "container/Kavex.h"
#include "container/RunValues.h"
#include "platform/Platform.h"

#include <cctype>
#include <charconv>
#include <climits>

namespace {

// Title and Version are part of the settings file's name too, so changing either makes the program
// use another file.
const char* const Title = "Veloxa";
const char* const Version = "2.0";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSmallLetter(char c) { return c >= 'a' && c <= 'z'; }
bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Character i of an entry name, or the terminating zero past its end.
char At(const std::string& s, size_t i) { return i < s.size() ? s[i] : '\0'; }

// Counts 2 for each of six leading digits, 1 for a '@' or small letter after them and 2 for the
// '_' that follows: "123456_a.mot" gets 12 + 2 = 14, "123456b_a.mot" gets 15.
int FirmwareNameScore(const std::string& name) {
    int points = 0;
    for (size_t i = 0; i < 6; ++i)
        if (IsDigit(At(name, i))) points += 2;
    size_t next = 6;
    if (At(name, 6) == '@' || IsSmallLetter(At(name, 6))) {
        points += 1;
        next = 7;
    }
    if (At(name, next) == '_') points += 2;
    return points;
}

// One character cannot be both '@' and a small letter, so 7 is the highest score and takes six
// digits and one of the two, as in "123456a.exe".
int BuildEntryScore(const std::string& name) {
    int points = 0;
    for (size_t i = 0; i < 6; ++i)
        if (IsDigit(At(name, i))) points += 1;
    if (At(name, 6) == '@') points += 1;
    if (IsSmallLetter(At(name, 6))) points += 1;
    return points;
}

// The list a package offers: its root, or the one "KAVEX" folder in it. The
// seal is the package's own, no entry of the list.
std::vector<PackageEntryName> PackageList(const KAVEX_FILE& root) {
    auto entries = [](const KAVEX_FILE& dir) {
        std::vector<const KAVEX_FILE*> list;
        for (const KAVEX_FILE& e : dir.children)
            if (e.IsDirectory() || e.Name() != CKavex::SealName) list.push_back(&e);
        return list;
    };
    // The seal is left out before the count, so a root with the seal and the KAVEX folder still
    // has one entry.
    std::vector<const KAVEX_FILE*> list = entries(root);
    if (list.size() == 1 && list[0]->IsDirectory() && list[0]->Name() == "KAVEX") list = entries(*list[0]);
    std::vector<PackageEntryName> names;
    for (const KAVEX_FILE* e : list) names.push_back({e->Name(), e->IsDirectory()});
    return names;
}

} // namespace

PackageScan ScanPackageEntries(const std::vector<PackageEntryName>& entries) {
    PackageScan scan;
    bool tester = false;
    for (const auto& e : entries) {
        if (e.directory) continue;
        // An ending past the 52nd character is not seen, and hexName holds the shortened name.
        const std::string name = e.name.substr(0, 52);
        if (Contains(name, ".mot") || Contains(name, ".hex")) {
            scan.hexName = name;
            // Asking for 14 makes all six digits and the '_' necessary: five digits reach 13 at
            // most, and so do six without the '_'.
            if (FirmwareNameScore(name) < 14) scan.hexName.clear();
        }
        if (Contains(name, "test2.tst")) tester = true;
        if (Contains(name, ".exe")) {
            scan.buildMark = name.substr(0, 7);
            if (BuildEntryScore(name) < 7) scan.buildMark.clear();
        }
    }
    scan.runMode = tester ? modeTester : modeNormal;
    // Comes after the tester and overrides it: with both names found, the package is an updater
    // even if it holds test2.tst.
    if (!scan.hexName.empty() && !scan.buildMark.empty()) scan.runMode = modeUpdater;
    return scan;
}

OwnPackage ReadOwnPackage(CKavex& package, const std::string& programPath) {
    package.Clear();
    package.root = KAVEX_FILE{};
    const int opened = package.LoadAttached(platform::FilePath(programPath));
    OwnPackage own;
    if (opened == 2) return own; // no marker: the full tool
    own.scan = ScanPackageEntries(PackageList(package.root));
    // The updater's firmware is taken from the package at each upload; one
    // that cannot be taken now never will be.
    const std::string& entry = own.scan.hexName;
    // Both places are tried because PackageList takes its names from the root or from the KAVEX
    // folder and does not say which.
    const bool firmwareWhole = own.scan.runMode != modeUpdater || package.Extract("", entry).has_value() ||
                               package.Extract("\\KAVEX", entry).has_value();
    // A package that is there but makes neither an updater nor a tester counts as corrupted too.
    own.corrupted = opened != 0 || own.scan.runMode == modeNormal || !firmwareWhole;
    return own;
}

std::string NormalCaption(const std::string& buildMark) {
    return std::string(Title) + " " + Version + " REV " + "      /build:" + buildMark + "/";
}

std::string UpdaterCaption(const std::string& buildMark, const std::string& hexName) {
    return std::string(Title) + " " + Version + "      /build:" + buildMark + "/" + "      (included: " + hexName + ")";
}

std::string TesterCaption(const std::string& buildMark) {
    return std::string(Title) + " FUSE TESTER       /build:" + buildMark + "/";
}

ScreenRect FitRectToMonitors(ScreenRect r, const std::vector<ScreenRect>& monitors) {
    // The excess adds up how far the window sticks out on each side; the monitor with the least
    // wins, the first one on a tie. On 0..1920 a window from 1800 to 2200 sticks out by 280 and
    // moves to 1520..1920.
    long long best = 1000000000;
    const ScreenRect* chosen = nullptr;
    for (const auto& m : monitors) {
        long long excess = 0;
        if (r.left < m.left) excess += m.left - r.left;
        if (r.right > m.right) excess += r.right - m.right;
        if (r.top < m.top) excess += m.top - r.top;
        if (r.bottom > m.bottom) excess += r.bottom - m.bottom;
        if (excess < best) {
            best = excess;
            chosen = &m;
        }
    }
    // Without monitors, or with the window wholly inside one, nothing is moved.
    if (chosen == nullptr || best == 0) return r;
    const ScreenRect& m = *chosen;
    auto shift = [&r](int dx, int dy) {
        r.left += dx;
        r.right += dx;
        r.top += dy;
        r.bottom += dy;
    };
    // Left and top come after right and bottom, so a window too large keeps its top left corner on
    // the monitor and is cut at the far edges: 0..2500 on 0..1920 becomes -580..1920, then
    // 0..2500, then 0..1920.
    if (r.right > m.right) shift(m.right - r.right, 0);
    if (r.bottom > m.bottom) shift(0, m.bottom - r.bottom);
    if (r.left < m.left) shift(m.left - r.left, 0);
    if (r.top < m.top) shift(0, m.top - r.top);
    if (r.right > m.right) r.right = m.right;
    if (r.bottom > m.bottom) r.bottom = m.bottom;
    return r;
}

int SettingNumber(const std::string& text, bool present, int defaultValue) {
    if (!present) return defaultValue;
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    // from_chars takes no '+', so it is skipped by hand, and only before a digit, which keeps
    // "+-5" from being read as -5.
    if (b + 1 < e && text[b] == '+' && IsDigit(text[b + 1])) ++b;
    long long v = 0;
    const char* first = text.data() + b;
    const char* last = text.data() + e;
    auto [end, ec] = std::from_chars(first, last, v, 10);
    // The whole text must be one number: "12a" gives the default. Read as long long, 3000000000
    // parses and is then refused as too large for int.
    if (b == e || ec != std::errc() || end != last || v < INT_MIN || v > INT_MAX) return defaultValue;
    return static_cast<int>(v);
}

std::string SettingsFileName(int runMode) {
    // The updater and the tester share Veloxa_v2.0_included.ini, apart from the full tool's
    // Veloxa_v2.0.ini.
    return std::string(Title) + "_v" + Version + (runMode == modeNormal ? ".ini" : "_included.ini");
}
