#pragma once
// Which units carry an EEPROM the tool can reach, and how. Rows in EepromTable.cpp.

#include <cstdint>
#include <span>

enum EepromMethod : int {
    eeNone = 0,
    eeTwiPullup03 = 1, // TWI, pull-up value 0x03 on the port register
    eeTwiPullup30 = 2, // TWI, pull-up value 0x30
    eeSpi = 3,         // single-byte access only
    eeDirect = 255,    // the bootloader reads and writes the EEPROM itself
};

// A unit family's EEPROM, by HW key. SH-2 rows depend on the command set:
// direct with ADVANCED REV, SPI (single bytes only) otherwise.
enum class EepromRowKind { AvrTwi03, AvrTwi30, Sh2, DspicSingleByte };

struct EEPROM_KIND_ROW {
    uint16_t HwKey;
    EepromRowKind Kind;
};

std::span<const EEPROM_KIND_ROW> EepromKindRows();

// Data-space addresses of the AVR's TWI pins port and TWI registers.
struct TwiRegisterSet {
    uint8_t port, bitRate, data, control;
};

// The register set for a processor code, or nullptr when the table has none.
const TwiRegisterSet* FindTwiRegisters(int processorCode);

// The process-wide register set: the last one a classified processor chose.
// Starts as the ATMega64/128 set for processors the table does not know.
TwiRegisterSet CurrentTwiRegisters();
void SetCurrentTwiRegisters(const TwiRegisterSet& set);
