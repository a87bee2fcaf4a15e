/*
 * Derives the developer commands from run mode, marker and unit. Outside the normal mode, or at
 * test level 0, the flags stay false and the EEPROM line empty; otherwise bits 0 and 1 of the
 * access value enable byte and EEPROM commands.
 */
#include "station/Commands.h"

#include "operations/TKZchan.h"

#include <cstdio>

std::string EepromLine(int method, int size) {
    const char* form = (method == 1 || method == 2) ? "EE:%ikB (TWI)"
                       : method == 3                ? "EE:%ikB (SPI)"
                       : method == 255              ? "EE:%ikB (direct)"
                                                    : "EE:%ikB (unkn.)";
    char text[64];
    // Whole kilobytes: 16384 gives 16, 512 gives 0.
    std::snprintf(text, sizeof text, form, size / 1024);
    return text;
}

DeveloperControls DeveloperControlsFor(int runMode, int testLevel, const HEAD_RECORD& unit, bool connected) {
    DeveloperControls c;
    if (runMode != modeNormal || testLevel == 0) return c;
    c.shown = true;
    const EEPROM_ACCESS ee = EepromKind(unit, connected);
    c.singleBytes = (ee.EeAccess & 1) != 0;
    c.eeprom = (ee.EeAccess & 2) != 0;
    c.eepromLine = EepromLine(ee.EeMethod, ee.EeSize);
    return c;
}
