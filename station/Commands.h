#pragma once
// Which of the station's commands an operator sees and may use: a matter of
// the run mode, the developer marker and the unit on the line, not of a view.

#include "operations/HeadRecord.h"

#include <string>

struct DeveloperControls {
    // Download, Verify, LD/ST, ER/EW, AUTO, auto-upload: shown only in the
    // normal tool on a developer's station.
    bool shown = false;
    bool singleBytes = false; // LD and ST usable on this unit
    bool eeprom = false;      // ER and EW usable on this unit
    std::string eepromLine;   // "EE:16kB (TWI)", shown when eeprom
    bool operator==(const DeveloperControls&) const = default;
};

DeveloperControls DeveloperControlsFor(int runMode, int testLevel, const HEAD_RECORD& unit, bool connected);

// "EE:%ikB (TWI)" and its kin for an EEPROM method and size.
std::string EepromLine(int method, int size);
