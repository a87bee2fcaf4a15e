#pragma once
// The plain rules behind the window's start-up: what a package's entries make
// of the program, the window captions, and moving a window onto a monitor.
// No Qt here, so the rules are checked without a window.

#include <string>
#include <vector>

struct PackageEntryName {
    std::string name;
    bool directory = false;
};

struct PackageScan {
    int runMode = 0; // modeNormal, modeUpdater, modeTester
    std::string hexName;
    std::string buildMark;
};

// Scans the entries of a package's list; the last entry of each kind decides.
PackageScan ScanPackageEntries(const std::vector<PackageEntryName>& entries);

class CKavex;
struct OwnPackage {
    PackageScan scan;
    // A package is there but gives no usable updater or tester: the program
    // must not start, least of all as the full tool.
    bool corrupted = false;
};
// Fills `package` from the program's own file and decides what it makes of
// the program. Only a program without any marker is the full tool.
OwnPackage ReadOwnPackage(CKavex& package, const std::string& programPath);

// Window captions of the three run modes.
std::string NormalCaption(const std::string& buildMark);
std::string UpdaterCaption(const std::string& buildMark, const std::string& hexName);
std::string TesterCaption(const std::string& buildMark);

// Edges as left, top, right, bottom (right and bottom exclusive).
struct ScreenRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const ScreenRect&) const = default;
};

// Moves, and if needed cuts, a window rectangle into the monitor from which
// it sticks out least; the first monitor wins a tie.
ScreenRect FitRectToMonitors(ScreenRect r, const std::vector<ScreenRect>& monitors);

// A settings value as a decimal integer; anything else gives the default.
int SettingNumber(const std::string& text, bool present, int defaultValue);

// Settings file names by run mode.
std::string SettingsFileName(int runMode);
