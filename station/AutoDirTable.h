#pragma once
// The AUTO firmware directories: for each HW key (and, for some keys, each
// customer version) the folder that holds the released firmware files.
//
// The built-in rows in AutoDirTable.cpp name folders on the maker's file
// server in Windows form. An installation points them at its own folders
// without rebuilding by placing "autodirs.txt" in $VELOXA_HOME: when that file
// exists, its rows replace the built-in table as a whole. One row a line:
//
//     # HW key   customer   extension   directory
//     0x1010     *          hex         /srv/firmware/demo/
//     0x1004     2          hex         \\fwserver\release\cdi128\cust2
//
// The key and the customer version are C-style numbers ("*" or "-" for every
// customer version), the extension is "hex" or "mot", and the directory is
// the rest of the line (a missing final separator is added). Blank lines and lines starting with '#' are skipped,
// and so is every line that does not read as a row.
//
// Directories in Windows form are mapped below $VELOXA_HOME as the other
// Windows places are: "\\server\share\dir\" to network/server/share/dir/,
// "X:\dir\" to drive_x/dir/ (drive c:\ is drive_c/ as for the marker files),
// any other relative path to $VELOXA_HOME itself; "/absolute/paths/" stay.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct AUTO_DIR_ROW {
    uint16_t HwKey = 0;
    int Customer = -1;     // -1: the row applies to every customer version
    std::string Directory; // ends in a path separator
    std::string Extension; // "hex" or "mot"
};

inline constexpr const char* AutoDirFileName = "autodirs.txt";

// The rows supplied with the program, directories as written in the table.
std::span<const AUTO_DIR_ROW> BuiltInAutoDirRows();

// The local folder that a table directory stands for, ending in '/'.
std::string LocalAutoDir(const std::string& directory, const std::filesystem::path& home);

// One line of the installation's file; nullopt for comments and for lines
// that are not a row.
std::optional<AUTO_DIR_ROW> ParseAutoDirLine(const std::string& line);

// The table in use: the installation's file in `home` when it exists, else
// the built-in rows; directories already mapped to local folders.
std::vector<AUTO_DIR_ROW> LoadAutoDirTable(const std::filesystem::path& home);

// A file mask against a name, ignoring case as Windows does: "*", "?",
// "[set]" with ranges and "!" negation, "\\x" for a literal x. The same on
// every system.
bool MaskMatches(const std::string& mask, const std::string& name);
