/*
 * Turns a UnitConfig into the addresses and bytes that a virtual unit presents. It keeps no state:
 * every result is computed anew from the arguments. The record builders do not check their input,
 * so CheckConfig has to return "" first; a firmware longer than the flash, for example, would be
 * copied past its end. The flash image takes its positions from the same layout calculation that
 * callers use, so records and addresses agree.
 */
#include "sim/UnitLayout.h"

#include "sim/UnitProtocol.h"

#include <algorithm>

namespace sim {

namespace {

// 4052 + 44 = 4096, so the packed block ends exactly at the 4 KiB that CheckConfig demands of an
// SH-2 flash.
constexpr uint32_t Sh2InfoAddress = 4052;
// Packed byte of the run mark: group 10, second byte.
constexpr uint32_t PackedRunMark = 41;

} // namespace

CommandSet CommandSetOf(const UnitConfig& config) {
    // Tested before the low bits: version 22 on SH-2 is AdvancedRev, though 22 & 3 is 2 as well.
    if (config.family == Family::Sh2 && config.blVersion > 18) return CommandSet::AdvancedRev;
    return (config.blVersion & 3) == 2 ? CommandSet::Advanced : CommandSet::Basic;
}

// With the defaults, boot is 0x1000, bootStart 0x1F000, infoAddress 0x1EFD0 and runMarkAddress
// 0x1EFFF. The subtractions are unsigned, so a size that does not fit yields 0 instead of wrapping
// round.
FlashLayout LayoutOf(const UnitConfig& config) {
    FlashLayout l;
    const uint32_t f = config.flashSize;
    const uint32_t boot = uint32_t{config.blPages} * 256;
    l.bootStart = f >= boot ? f - boot : 0;
    switch (config.family) {
    case Family::Avr:
        l.infoLength = InfoSize;
        l.infoAddress = l.bootStart >= InfoSize ? l.bootStart - InfoSize : 0;
        l.runMarkAddress = l.infoAddress + InfoSize - 1;
        l.applicationEnd = l.infoAddress;
        break;
    case Family::Dspic:
        l.infoLength = PackedInfoSize;
        l.infoAddress = l.bootStart >= PackedInfoSize ? l.bootStart - PackedInfoSize : 0;
        // Packed byte 41 carries info byte 47, the same byte that serves as run mark in the
        // unpacked AVR block.
        l.runMarkAddress = l.infoAddress + PackedRunMark;
        l.applicationEnd = l.infoAddress;
        break;
    case Family::Sh2:
        l.infoLength = PackedInfoSize;
        l.infoAddress = Sh2InfoAddress;
        l.runMarkAddress = Sh2InfoAddress + PackedRunMark;
        l.applicationEnd = f;
        break;
    }
    return l;
}

// The first rule broken decides the message. The order matters: a page size of 0 is refused before
// the flash size is divided by it.
std::string CheckConfig(const UnitConfig& c) {
    if (c.pageSize < 2 || c.pageSize > 256) return "page size must lie in 2..256";
    if (c.beaconPeriodMs < 1 || c.frameGapMs < 1) return "beacon period and frame gap must be positive";
    if (c.pageProgramMs < 0 || c.commitMs < 0) return "programming times must not be negative";
    if (c.family != Family::Avr && c.family != Family::Dspic && c.family != Family::Sh2)
        return "family must be 0, 1 or 2";
    if (c.flashSize == 0 || c.flashSize % 256 != 0 || c.flashSize % c.pageSize != 0)
        return "flash size must be a multiple of 256 and of the page size";
    switch (c.identifyForm) {
    case IdentifyForm::OneByte:
        // 0x20000 / 512 - 1 = 255 is the largest value the single byte holds.
        if (c.flashSize % 512 != 0 || c.flashSize > 0x20000)
            return "a 1-byte identify answer needs a flash size that is a multiple of 512, at most 128 KiB";
        break;
    case IdentifyForm::TwoByte:
        // At 0x1000000 the answer is 0xFFFF, the last that fits 16 bits.
        if (c.flashSize < 512 || c.flashSize > 0x1000000) return "a 2-byte identify answer covers 512 B..16 MiB";
        break;
    case IdentifyForm::Extended:
        if (c.flashSize / 256 > 0xFFFF) return "the extended descriptor covers at most 16 MiB";
        break;
    default: return "unknown identify form";
    }
    if (c.family != Family::Avr && c.identifyForm != IdentifyForm::Extended)
        return "dsPIC and SH-2 units answer identify with the extended descriptor";
    // Room for 48 bytes is asked of dsPIC too, though its packed block takes 44, so LayoutOf never
    // falls back to 0 for a checked AVR or dsPIC unit.
    const uint32_t boot = uint32_t{c.blPages} * 256;
    if (c.family == Family::Sh2) {
        if (c.flashSize < 4096) return "an SH-2 unit keeps its info block in the first 4 KiB";
    } else if (boot + InfoSize > c.flashSize) {
        return "bootloader and info block do not fit into the flash";
    }
    if (c.firmware.size() > c.flashSize) return "firmware is larger than the flash";
    if (c.eepromKind == EepromKind::Twi && c.family != Family::Avr) return "TWI EEPROM needs an AVR unit";
    if (c.eepromKind == EepromKind::Twi && c.dataSize < 0x100) return "TWI EEPROM needs a data space of 0x100";
    if (c.eepromKind == EepromKind::Twi &&
        std::max({c.twi.port, c.twi.bitRate, c.twi.data, c.twi.control}) >= c.dataSize)
        return "TWI registers lie outside the data space";
    if (c.eepromKind == EepromKind::Direct && c.family != Family::Sh2) return "direct EEPROM needs an SH-2 unit";
    if (c.eepromKind != EepromKind::None && (c.eepromSize == 0 || c.eepromSize > 0x10000))
        return "EEPROM size must lie in 1..64 KiB";
    return "";
}

std::vector<uint8_t> IdentifyAnswer(const UnitConfig& c) {
    const uint32_t f = c.flashSize;
    switch (c.identifyForm) {
    case IdentifyForm::OneByte: return {static_cast<uint8_t>(f / 512 - 1)};
    case IdentifyForm::TwoByte: {
        std::vector<uint8_t> out;
        PutLe16(out, static_cast<uint16_t>((f - 256) / 256));
        return out;
    }
    case IdentifyForm::Extended: break;
    }
    if (!c.descriptorPresent) return std::vector<uint8_t>(14, 0xFF);
    std::vector<uint8_t> out;
    // On AVR the tool takes the first two bytes as the start of the last 256
    // bytes, on the other families as the flash size.
    PutLe16(out, static_cast<uint16_t>(c.family == Family::Avr ? (f - 256) / 256 : f / 256));
    out.push_back(c.blVersion);
    out.push_back(c.blPages);
    PutLe16(out, c.hwKey);
    // Fixed filler keeps the later fields in place: customer version at offset 7, CPU type at 8,
    // variant at 9, device id at 10 and 11. Two more at the end complete the 14 bytes.
    out.push_back(0xFF);
    out.push_back(c.customerVersion);
    out.push_back(c.cpuType);
    out.push_back(c.cpuVariant);
    PutLe16(out, c.deviceId);
    out.push_back(0xFF);
    out.push_back(0xFF);
    return out;
}

std::array<uint8_t, 6> AvrDescriptor(const UnitConfig& c) {
    if (!c.descriptorPresent) return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return {c.blVersion,       c.blPages, static_cast<uint8_t>(c.hwKey & 0xFF), static_cast<uint8_t>(c.hwKey >> 8),
            c.customerVersion, c.cpuType};
}

// Info bytes 0..29 are dropped here, so packing and unpacking again gives back only bytes 30..47.
// Group 2 puts info bytes 30 and 31 at packed 8 and 9; group 10 puts 46 and 47 at 40 and 41.
std::array<uint8_t, PackedInfoSize> PackInfo(const std::array<uint8_t, InfoSize>& info,
                                             const std::array<uint8_t, 8>& resetVector) {
    std::array<uint8_t, PackedInfoSize> p{};
    std::copy(resetVector.begin(), resetVector.end(), p.begin());
    // Groups 2..10 carry info bytes 30..47, two per group.
    for (uint32_t g = 2; g < 11; ++g) {
        const uint32_t from = 30 + (g - 2) * 2;
        p[4 * g] = info[from];
        p[4 * g + 1] = info[from + 1];
        p[4 * g + 2] = 0xFF;
        p[4 * g + 3] = 0x00;
    }
    return p;
}

// Reads up to packed[41], so the pointer needs at least 42 bytes behind it. The reset vector and
// the filler bytes are ignored.
std::array<uint8_t, InfoSize> UnpackInfo(const uint8_t* packed) {
    std::array<uint8_t, InfoSize> info{};
    info.fill(0xFF);
    for (uint32_t g = 2; g < 11; ++g) {
        const uint32_t to = 30 + (g - 2) * 2;
        info[to] = packed[4 * g];
        info[to + 1] = packed[4 * g + 1];
    }
    return info;
}

// Works on a copy, so the caller's page stays as it is. Phantom bytes are zeroed, not skipped,
// which keeps the lengths: 1, 2, 3, 4 with phantom gives 1, 2, 3, 0 for all, 1, 3 for even and 2,
// 0 for odd. Offsets count from the page start, so they match flash addresses only for a page that
// starts at a multiple of 4.
std::array<uint16_t, 3> PageChecksums(const uint8_t* page, size_t size, bool phantom) {
    std::vector<uint8_t> all(page, page + size), even, odd;
    for (size_t o = 0; o < size; ++o) {
        if (phantom && (o & 3) == 3) all[o] = 0;
        (o % 2 == 0 ? even : odd).push_back(all[o]);
    }
    return {FrameCrc(all), FrameCrc(even), FrameCrc(odd)};
}

// Later steps overwrite earlier ones: firmware, then info block, then the AVR descriptor in the
// last 6 bytes.
std::vector<uint8_t> InitialFlash(const UnitConfig& c) {
    std::vector<uint8_t> flash(c.flashSize, 0xFF);
    std::copy(c.firmware.begin(), c.firmware.end(), flash.begin());
    const FlashLayout l = LayoutOf(c);
    // An empty block is not written at all. Packing it would still put the reset vector and 0x00
    // fillers into the flash.
    const bool infoEmpty = std::all_of(c.info.begin(), c.info.end(), [](uint8_t b) { return b == 0xFF; });
    if (c.family == Family::Avr) {
        if (!infoEmpty) std::copy(c.info.begin(), c.info.end(), flash.begin() + l.infoAddress);
        const auto d = AvrDescriptor(c);
        std::copy(d.begin(), d.end(), flash.end() - 6);
    } else if (!infoEmpty) {
        std::array<uint8_t, 8> vector{};
        vector.fill(0xFF);
        // A firmware shorter than 8 bytes leaves the rest of the vector at 0xFF.
        for (size_t i = 0; i < vector.size() && i < c.firmware.size(); ++i) vector[i] = c.firmware[i];
        const auto packed = PackInfo(c.info, vector);
        std::copy(packed.begin(), packed.end(), flash.begin() + l.infoAddress);
    }
    // Comes last because firmware and reset vector may hold other values at phantom addresses.
    for (uint32_t a = 0; a < flash.size(); ++a)
        if (IsPhantom(c.family, a)) flash[a] = 0x00;
    return flash;
}

} // namespace sim
