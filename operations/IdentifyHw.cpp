/*
 * Fills the hardware texts of a head record from the table and, when a path is given, checks that
 * firmware file against the unit by version mark and name.
 */
#include "operations/HeadRecord.h"
#include "operations/HwTable.h"
#include "operations/Naming.h"

#include <algorithm>
#include <cstdio>

namespace {
// Longest file name handed to the pattern check.
constexpr size_t MaxCheckedName = 8190;

void CopyField(char (&dest)[HeadTextSize], const char* src) { std::snprintf(dest, sizeof dest, "%s", src); }
} // namespace

int IdentifyHw(HEAD_RECORD& head, uint16_t hwKey, uint8_t customerVersion, const VERSION_MARK* unitMark,
               const std::string* path, int runMode) {
    const HW_TABLE_ROW* row = FindHwRow(hwKey);
    CopyField(head.HwName, row ? row->Name : DefaultHwName(hwKey));
    // Without patterns of its own a unit accepts names carrying its device name.
    CopyField(head.HwPatterns, (row && row->Patterns) ? row->Patterns : head.HwName);
    head.HwCustomer = customerVersion;
    if (path == nullptr) return 0;

    int bits = 0;
    // A unit without a mark is not compared. A file without one counts as older than any marked
    // unit.
    if (unitMark != nullptr && !unitMark->IsNone() && CompareMarks(*unitMark, MarkOfFile(*path, runMode)) > 0)
        bits = nameOlder;
    // The whole path is tested, since a bootloader folder would be lost once only the last element
    // is kept.
    if (IsBootloaderPath(*path)) return bits | nameIsBootloader;

    std::string name = LastPathElement(*path);
    name.resize(std::min(name.size(), MaxCheckedName));
    return bits | MatchHexName(name, head.HwPatterns, customerVersion);
}
