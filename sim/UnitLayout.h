#pragma once
// Where the unit keeps its records in flash, and the records themselves:
// identify answer, AVR descriptor, packed info block, page checksums. The
// unit's own copy, independent of the tool's.

#include "sim/UnitConfig.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class CommandSet : uint8_t { Basic = 0, Advanced = 1, AdvancedRev = 2 };

// ADVANCED when the low two bits of the bootloader version are 2; on SH-2 a
// version above 18 is ADVANCED REV.
CommandSet CommandSetOf(const UnitConfig& config);

struct FlashLayout {
    // F - blPages * 256: the bootloader's own area (AVR, dsPIC).
    uint32_t bootStart = 0;
    // The info block: AVR 48 bytes at bootStart - 48; dsPIC 44 packed bytes
    // just below bootStart; SH-2 44 packed bytes at 4052.
    uint32_t infoAddress = 0;
    uint32_t infoLength = 0;
    // The byte that decides at power-on whether the application starts.
    uint32_t runMarkAddress = 0;
    // End of the area the tool programs: AVR bootStart - 48, dsPIC the info
    // block, SH-2 the whole flash.
    uint32_t applicationEnd = 0;
};

FlashLayout LayoutOf(const UnitConfig& config);

// "" when the unit can be built, else what is wrong.
std::string CheckConfig(const UnitConfig& config);

// Data of the answer to the identify command 0x01.
std::vector<uint8_t> IdentifyAnswer(const UnitConfig& config);

// The last 6 bytes of AVR flash: BlVersion, BlPages, HwKey lo, HwKey hi,
// CustomerVersion, CpuType; all 0xFF without a descriptor.
std::array<uint8_t, 6> AvrDescriptor(const UnitConfig& config);

// Packed form of the info block: groups of 4 bytes, two info bytes then 0xFF,
// 0x00 (the unused half of a dsPIC program word). Bytes 0..7 carry the
// application's reset vector.
std::array<uint8_t, PackedInfoSize> PackInfo(const std::array<uint8_t, InfoSize>& info,
                                             const std::array<uint8_t, 8>& resetVector);
// Info bytes that the packed form does not carry read 0xFF.
std::array<uint8_t, InfoSize> UnpackInfo(const uint8_t* packed);

// dsPIC program words have three bytes: the fourth byte of each 4-byte group
// does not exist and reads 0x00.
inline bool IsPhantom(Family family, uint32_t address) { return family == Family::Dspic && (address & 3) == 3; }

// The three checksums of command 0x1B over one page: all bytes, the bytes at
// even offsets, the bytes at odd offsets. With `phantom`, offsets with
// (offset & 3) == 3 count as 0.
std::array<uint16_t, 3> PageChecksums(const uint8_t* page, size_t size, bool phantom);

// Flash at the first power-on: firmware from 0, info block, AVR descriptor.
std::vector<uint8_t> InitialFlash(const UnitConfig& config);

} // namespace sim
