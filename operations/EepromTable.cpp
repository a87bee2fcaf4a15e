/*
 * Answers two lookups for EepromKind, from hardware key to EEPROM kind and from CPU code to TWI
 * register addresses, and holds the register set last made current. That set is shared by the
 * whole process and packed into one atomic word, so a reader gets four addresses from the same
 * store.
 */
#include "operations/EepromTable.h"

namespace {

// EepromKind stops at the first matching key, so a second row with the same key would have no
// effect.
constexpr EEPROM_KIND_ROW kRows[] = {
    // AVR units with a 24-series EEPROM on TWI, pull-up 0x03
    {0x1001, EepromRowKind::AvrTwi03},
    {0x1002, EepromRowKind::AvrTwi03},
    {0x1003, EepromRowKind::AvrTwi03},
    {0x1004, EepromRowKind::AvrTwi03},
    {0x1005, EepromRowKind::AvrTwi03},
    {0x1006, EepromRowKind::AvrTwi03},
    {0x1010, EepromRowKind::AvrTwi03},
    {0x1011, EepromRowKind::AvrTwi03},
    {0x1012, EepromRowKind::AvrTwi03},
    {0x1013, EepromRowKind::AvrTwi03},
    {0x1020, EepromRowKind::AvrTwi03},
    {0x1021, EepromRowKind::AvrTwi03},
    {0x1030, EepromRowKind::AvrTwi03},
    {0x1031, EepromRowKind::AvrTwi03},
    {0x1040, EepromRowKind::AvrTwi03},
    {0x1041, EepromRowKind::AvrTwi03},
    {0x1088, EepromRowKind::AvrTwi03},
    // AVR units with the pull-up on the other port bits
    {0x1022, EepromRowKind::AvrTwi30},
    {0x1050, EepromRowKind::AvrTwi30},
    {0x1060, EepromRowKind::AvrTwi30},
    {0x1061, EepromRowKind::AvrTwi30},
    {0x1070, EepromRowKind::AvrTwi30},
    {0x1071, EepromRowKind::AvrTwi30},
    {0x1080, EepromRowKind::AvrTwi30},
    {0x1090, EepromRowKind::AvrTwi30},
    {0x10A0, EepromRowKind::AvrTwi30},
    // SH-2 units
    {0x3050, EepromRowKind::Sh2},
    {0x3051, EepromRowKind::Sh2},
    {0x3060, EepromRowKind::Sh2},
    // dsPIC unit: single bytes only
    {0x2040, EepromRowKind::DspicSingleByte},
};

struct TwiRow {
    // Unused places hold -1, which no code built from descriptor bytes can equal.
    int codes[4];
    TwiRegisterSet set;
};

constexpr TwiRow kTwi[] = {
    {{4, 5, -1, -1}, {0x35, 0x20, 0x23, 0x56}},   // ATMega16, ATMega32
    {{6, 7, 134, 135}, {0x35, 0x70, 0x73, 0x74}}, // ATMega64, ATMega128
    {{21, 39, -1, -1}, {0x28, 0xB8, 0xBB, 0xBC}}, // ATMega328, ATMega1284
    {{22, 23, -1, -1}, {0x2B, 0xB8, 0xBB, 0xBC}}, // AT90CAN64, AT90CAN128
};

} // namespace

std::span<const EEPROM_KIND_ROW> EepromKindRows() { return kRows; }

const TwiRegisterSet* FindTwiRegisters(int code) {
    for (const auto& r : kTwi)
        for (int c : r.codes)
            if (c == code) return &r.set;
    return nullptr;
}

#include <atomic>

namespace {
// Until a listed CPU is classified, this is the ATMega64 and ATMega128 set.
std::atomic<uint32_t> currentTwi{0x35u | 0x70u << 8 | 0x73u << 16 | 0x74u << 24};
}

TwiRegisterSet CurrentTwiRegisters() {
    const uint32_t v = currentTwi.load();
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

void SetCurrentTwiRegisters(const TwiRegisterSet& s) {
    // The set 0x35, 0x20, 0x23, 0x56 packs to 0x56232035. The cast keeps a control address of 0x80
    // or more, such as 0xBC, from being shifted into the sign bit of an int.
    currentTwi.store(s.port | s.bitRate << 8 | s.data << 16 | static_cast<uint32_t>(s.control) << 24);
}
