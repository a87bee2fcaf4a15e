#pragma once
// What a virtual unit is: its processor, bootloader, flash records, fuses,
// EEPROM and line behaviour. The defaults describe an ATMega128 unit with a
// TWI EEPROM (the profile "avr-m128"); sim::Profile gives the others.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

enum class Family : uint8_t { Avr = 0, Dspic = 1, Sh2 = 2 };

// Answer of the identify command.
enum class IdentifyForm : uint8_t {
    OneByte,  // n = F/512 - 1
    TwoByte,  // (F - 256)/256, 16 bits
    Extended, // the 14-byte descriptor
};

enum class EepromKind : uint8_t {
    None,
    Twi,    // 24-series EEPROM behind the AVR's TWI registers (data space)
    Direct, // block commands of the SH-2 bootloader (ADVANCED REV only)
};

// Data-space addresses of the AVR's TWI registers.
struct TwiRegisters {
    uint16_t port = 0x35;
    uint16_t bitRate = 0x70;
    uint16_t data = 0x73;
    uint16_t control = 0x74;
};

constexpr std::size_t InfoSize = 48;
constexpr std::size_t PackedInfoSize = 44;
constexpr std::size_t FuseCount = 16;
constexpr uint8_t RunMarkStable = 0xA5;

struct UnitConfig {
    // ---- memory ----
    uint32_t flashSize = 0x20000;
    // Data space reached by 0x0C / 0x0D (processor registers, RAM).
    uint32_t dataSize = 0x1100;
    // Flash page: the unit's page buffer holds one page (2..256 bytes).
    uint32_t pageSize = 256;

    // ---- identity ----
    Family family = Family::Avr;
    uint8_t cpuType = 7;
    uint8_t cpuVariant = 0xFF;
    uint16_t deviceId = 0xFFFF;
    // Bootloader size in 256-byte units.
    uint8_t blPages = 16;
    uint8_t blVersion = 0x06;
    uint16_t hwKey = 0x1010;
    uint8_t customerVersion = 0;
    IdentifyForm identifyForm = IdentifyForm::OneByte;
    // false: the descriptor reads as all 0xFF (AVR flash record; on dsPIC and
    // SH-2 the identify answer).
    bool descriptorPresent = true;

    // ---- initial flash and fuses ----
    // AVR: [0] low, [1] lock, [2] extended, [3] high. dsPIC: all 16, byte 10
    // code protection. SH-2: byte 0.
    std::array<uint8_t, FuseCount> fuses = {0xEE, 0xFF, 0xFF, 0xD9, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The 48-byte info block as the tool sees it; stored packed on dsPIC and
    // SH-2. All 0xFF = empty (the flash there stays erased).
    std::array<uint8_t, InfoSize> info = [] {
        std::array<uint8_t, InfoSize> a{};
        a.fill(0xFF);
        return a;
    }();
    // Application bytes from address 0.
    std::vector<uint8_t> firmware;

    // ---- EEPROM ----
    EepromKind eepromKind = EepromKind::Twi;
    uint32_t eepromSize = 0x4000;
    TwiRegisters twi;

    // ---- timing ----
    // Modelled time of one page write or erase; the answer waits for it.
    int pageProgramMs = 0;
    // The SH-2 commit (0x0A 0xAA) answers after this long.
    int commitMs = 300;

    // ---- line ----
    // true: after power-on the bootloader sends beacons 0xEF until the
    // attention byte. false: it already runs and sends no beacons; it is
    // found by the attention byte alone.
    bool beacons = true;
    // Gap between two beacons.
    int beaconPeriodMs = 10;
    // With a stable firmware, how long after power-on the bootloader waits
    // for a PC before it starts the application; a PC's attention byte in
    // that time keeps it in the bootloader. 0: the application at once.
    int bootWaitMs = 500;
    // A command frame whose bytes stop coming for longer than this is dropped
    // without an answer, so a lost byte never shifts the following frames.
    int frameGapMs = 25;
    // Rate-based faults, applied to every byte in that direction (0 = never).
    double dropRateToUnit = 0, corruptRateToUnit = 0;
    double dropRateFromUnit = 0, corruptRateFromUnit = 0;
    uint32_t seed = 1;
    // Each byte takes 10/57600 s on the line in both directions.
    bool pace = false;
    // A USB-serial adapter's latency timer: every answer reaches the host
    // this long after the unit sent it (0 = a plain line).
    int latencyMs = 0;
};

} // namespace sim
