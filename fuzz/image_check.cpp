// What every fuzzed load must satisfy, whatever the input.
#include "image/Hex.h"

#include <string>

// A failure names its reader; a success writes a file that reads back the
// same, without overlapping records.
void CheckLoad(const THexFile& image, int result) {
    if (result != 0) {
        if (result != 1 || image.message.rfind("LoadHex: ", 0) != 0) __builtin_trap();
        return;
    }
    if (image.format != hexIntel && image.format != hexSRecord) __builtin_trap();
    const std::string text = FormatHex(image);
    THexFile back(image.size);
    back.addressLimit = 0xFFFFFFFF;
    if (LoadHexText(back, reinterpret_cast<const uint8_t*>(text.data()), text.size(), HexLineRules::File) != 0)
        __builtin_trap();
    if (back.data != image.data) __builtin_trap();
    // The writer's records never overlap; a reported overlap names an earlier line.
    if (back.overlap.found) __builtin_trap();
    const HexOverlap& o = image.overlap;
    if (o.found && (o.laterLine <= 0 || o.earlierLine < 0 || o.earlierLine >= o.laterLine || o.address >= image.size))
        __builtin_trap();
}
