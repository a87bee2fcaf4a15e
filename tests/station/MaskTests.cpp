// File masks of the AUTO folder table, matched the same on every system.
// The expected results are those of glibc's fnmatch with FNM_CASEFOLD.
#include "station/AutoDirTable.h"

#include <gtest/gtest.h>

TEST(MaskMatches, AgreesWithShellMatchingIgnoringCase) {
    const struct {
        const char* mask;
        const char* name;
        bool match;
    } cases[] = {
        {"*.hex", "FW.HEX", true},
        {"*.hex", "fw.hex.bak", false},
        {"fw?.hex", "fw1.hex", true},
        {"fw?.hex", "fw.hex", false},
        {"fw[0-9].hex", "FW7.HEX", true},
        {"fw[!0-9].hex", "fw7.hex", false},
        {"fw[!0-9].hex", "fwa.hex", true},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"**x", "ax", true},
        {"fw[.hex", "fw[.hex", true},
        {"[]]x", "]x", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"[A-C]", "b", true},
        {"[a-c]", "B", true},
        {"2_*_[0-9]*.s19", "2_Ab_3x.S19", true},
        {"x[\\]]y", "x]y", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskMatches(c.mask, c.name), c.match) << "mask " << c.mask << " name " << c.name;
}
