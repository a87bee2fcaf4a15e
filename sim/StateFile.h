#pragma once
// A unit's memory on disk, so that a virtual unit keeps its firmware, fuses
// and EEPROM from one run to the next.
//
// Layout, little-endian: "VXUNIT01", flash length (32 bits), flash bytes,
// 16 fuse bytes, EEPROM length (32 bits), EEPROM bytes.

#include "sim/VirtualUnit.h"

#include <filesystem>
#include <optional>
#include <string>

namespace sim {

// Writes a new file beside `path` and renames it over, so that a reader never
// sees half a state. false with `error` set on failure.
bool SaveState(const std::filesystem::path& path, const UnitMemory& memory, std::string& error);

// The remembered memory, or nullopt with `error` set when the file cannot be
// read, is damaged or does not fit `config` (flash and EEPROM sizes).
std::optional<UnitMemory> LoadState(const std::filesystem::path& path, const UnitConfig& config, std::string& error);

} // namespace sim
