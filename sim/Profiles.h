#pragma once
// Named unit profiles and profile files.
//
// A profile file is text, one `key=value` a line; blank lines and lines that
// start with '#' are skipped, blanks around key and value are ignored. The
// first key must be `base=NAME` (a named profile); the lines after it change
// single fields. Numbers are C-style (12, 0x0C). Keys:
//   base             name of the profile to start from
//   family           avr, dspic, sh2 (or 0, 1, 2)
//   cpuType, cpuVariant, deviceId
//   flashSize, pageSize, dataSize        in bytes
//   blPages, blVersion, hwKey, customerVersion
//   identifyForm     1 (one byte), 2 (two bytes) or 14 (extended descriptor)
//   descriptor       present or empty
//   fuses            up to 16 bytes, blank or comma separated, from byte 0;
//                    bytes not given keep their value
//   fuse.N           byte N of the fuses (N = 0..15)
//   info             up to 48 bytes of the info block, from byte 0
//   info.N           byte N of the info block (N = 0..47; 47 is the run mark)
//   firmware         raw binary file placed at address 0, relative to the
//                    folder of the profile file
//   eeprom           none, twi or direct
//   eepromSize       in bytes
//   twiRegisters     four data-space addresses: port, bit rate, data, control
//   pageProgramMs, commitMs
//   beacons          0 or 1
//   beaconPeriodMs, bootWaitMs, frameGapMs

#include "sim/UnitConfig.h"

#include <filesystem>
#include <string>
#include <vector>

namespace sim {

struct ProfileEntry {
    std::string name;
    std::string description;
};

// The named profiles, in a stable order.
std::vector<ProfileEntry> ProfileNames();

// The config of a named profile; throws std::invalid_argument for a name
// that is not in ProfileNames().
UnitConfig Profile(const std::string& name);

// Reads a profile file; throws std::runtime_error with the file name and
// line for anything it cannot use.
UnitConfig LoadProfile(const std::filesystem::path& path);

// The same over text; `baseDir` resolves a relative firmware path and `origin`
// names the text in messages.
UnitConfig ParseProfile(const std::string& text, const std::filesystem::path& baseDir, const std::string& origin);

} // namespace sim
