#pragma once
// How firmware file names tie firmware to hardware: the version mark at the
// start of a name, device patterns, the customer subversion before the
// extension, and bootloader images.

#include <cstdint>
#include <string>

// A firmware version: yymmdd plus a letter, optionally "+" (bit 7 of the
// letter). Byte order as stored in the unit: letter, day, month, year - 2000.
// A byte 0xFF has no value; all four 0xFF is no mark.
struct VERSION_MARK {
    uint8_t letter = 0xFF, day = 0xFF, month = 0xFF, year = 0xFF;

    bool IsNone() const { return letter == 0xFF && day == 0xFF && month == 0xFF && year == 0xFF; }
    bool operator==(const VERSION_MARK&) const = default;
};

// The mark as kept in a unit's info block, and back.
VERSION_MARK MarkFromBytes(const uint8_t* fourBytes);
void MarkToBytes(const VERSION_MARK& mark, uint8_t* fourBytes);

// The years (after 2000) a unit's info-block check accepts in a firmware mark.
constexpr int MarkYearMin = 6, MarkYearMax = 100;

// Letter byte of a mark taken from a file's date rather than its name.
constexpr uint8_t FileDateLetter = 0x40;
constexpr uint8_t PlusFlag = 0x80;

// Result bits of a name check.
enum NameCheckBits : int {
    nameOlder = 1,
    nameCustomerDiffers = 2,
    nameNotForHardware = 4,
    nameIsBootloader = 8,
};

// The part of a path after its last '\' or '/'.
std::string LastPathElement(const std::string& path);

// True when the path, ignoring case, holds a bootloader folder or file
// ("\bootloader..." or "\bl128w...", either separator).
bool IsBootloaderPath(const std::string& path);

// 0, nameCustomerDiffers, nameNotForHardware or nameIsBootloader. `patterns`
// is a ';'-separated list; nullptr accepts every name.
int MatchHexName(const std::string& name, const char* patterns, int customerVersion);

// -1 for none, 0..9 for a digit, 200..225 for a letter: the character after
// an underscore just before the extension ("_B.hex" gives 201).
int CustomerSubversion(const std::string& name);

// The mark at the start of the file's name; failing that, in normal run mode,
// the file's last-write date (UTC) with the letter FileDateLetter, up to the
// last year the unit's check accepts; else no mark.
VERSION_MARK MarkOfFile(const std::string& path, int runMode);

// 1 when a is newer, -1 when older, 0 when equal. A missing byte is older
// than any value, so any mark is newer than no mark.
int CompareMarks(const VERSION_MARK& a, const VERSION_MARK& b);

// "none", "170523a+" or "170523a_".
std::string FormatMark(const VERSION_MARK& mark);
