#include "link/TKZchan.h"
#include "operations/HwTable.h"
#include "operations/Naming.h"

#include <algorithm>

namespace {
// Longest file name handed to the pattern check.
constexpr size_t MaxCheckedName = 8190;
} // namespace

int CTKZchan::IdentifyHw(uint16_t hwKey, uint8_t customerVersion, const VERSION_MARK* unitMark,
                         const std::string* path) {
    const HW_TABLE_ROW* row = FindHwRow(hwKey);
    CopyText(HwName, row ? row->Name : DefaultHwName(hwKey), sizeof HwName);
    // Without patterns of its own a unit accepts names carrying its device name.
    CopyText(HwPatterns, (row && row->Patterns) ? row->Patterns : HwName, sizeof HwPatterns);
    HwCustomer = customerVersion;
    if (path == nullptr) return 0;

    int older = 0;
    if (unitMark != nullptr && !unitMark->IsNone() && CompareMarks(*unitMark, MarkOfFile(*path)) > 0) {
        older = nameOlder;
    }
    if (IsBootloaderPath(*path)) return older | nameIsBootloader;

    std::string name = LastPathElement(*path);
    name.resize(std::min(name.size(), MaxCheckedName));
    return older | MatchHexName(name, HwPatterns, customerVersion);
}
