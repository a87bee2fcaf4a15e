/*
 * Maps a unit's HW key to its display name and to the file name fragments accepted for it.
 * IdentifyHw looks a row up and hands its patterns to MatchHexName, which lets the first fragment
 * found in the name decide. Within one row a longer fragment must therefore stand before its own
 * prefix: with "ob4" ahead of "ob4ign", the name ob4ign.hex would match "ob4", be followed by 'i'
 * and be refused.
 */
#include "operations/HwTable.h"

#include <array>

namespace {

// Patterns match a file name case-insensitively; each one must stand between
// a separator ('\', '/', '_', '-', '+' or the start) and '_', '-' or '.'.
// Rows without patterns accept names that carry the device name itself.
constexpr std::array kHwTable = {
    HW_TABLE_ROW{0x1001, "CDI ignition M8", "cdi_m8"},
    HW_TABLE_ROW{0x1002, "CDI ignition M16", "cdi_m16"},
    HW_TABLE_ROW{0x1003, "CDI ignition M32", "cdi_m32;cdi32"},
    HW_TABLE_ROW{0x1004, "CDI ignition M128", "cdi_m128;cdi128"},
    HW_TABLE_ROW{0x1005, "CDI ignition M128 twin", "cdi_m128tw;cdi128tw"},
    HW_TABLE_ROW{0x1006, "CDI ignition CAN128", "cdi_can128"},
    HW_TABLE_ROW{0x1010, "AVR ignition demo unit", "demo_ign;ign_a"},
    HW_TABLE_ROW{0x1011, "IGN-2000 single channel", "ign2k;ign2000"},
    HW_TABLE_ROW{0x1012, "IGN-2000 twin channel", "ign2ktw;ign2000tw"},
    HW_TABLE_ROW{0x1013, "IGN-2000 four channel", "ign2k4ch"},
    HW_TABLE_ROW{0x1020, "TCI ignition M64", "tci_m64"},
    HW_TABLE_ROW{0x1021, "TCI ignition M64 racing", "tci_m64r;tci_race"},
    HW_TABLE_ROW{0x1022, "TCI ignition M328", "tci_m328"},
    HW_TABLE_ROW{0x1030, "Kart ignition K1", "kart_k1;k1ign"},
    HW_TABLE_ROW{0x1031, "Kart ignition K2", "kart_k2"},
    HW_TABLE_ROW{0x1040, "Outboard ignition OB4", "ob4ign;ob4"},
    HW_TABLE_ROW{0x1041, "Outboard ignition OB6", "ob6ign;ob6"},
    HW_TABLE_ROW{0x1050, "Snowmobile ignition SX", "sx_ign"},
    HW_TABLE_ROW{0x1060, "Stationary engine ignition SE1", "se1_ign;se1"},
    HW_TABLE_ROW{0x1061, "Stationary engine ignition SE2", nullptr},
    HW_TABLE_ROW{0x1070, "Moped ignition MP50", "mp50"},
    HW_TABLE_ROW{0x1071, "Moped ignition MP50 lite", nullptr},
    HW_TABLE_ROW{0x1080, "Ignition with quickshifter QS1", "qs1_ign;qs1"},
    HW_TABLE_ROW{0x1088, "CDI ignition M128 calibrated", "cdi_m128cal;cdi128cal"},
    HW_TABLE_ROW{0x1090, "Aircraft ignition AV2", "av2_ign"},
    HW_TABLE_ROW{0x1091, "Aircraft ignition AV2 dual", "av2_dual;av2d"},
    HW_TABLE_ROW{0x10A0, "Ignition 1284 universal", "ign1284;uni1284"},
    HW_TABLE_ROW{0x2040, "dsPIC ignition D40", "dspic_d40;d40ign"},
    HW_TABLE_ROW{0x2041, "dsPIC ignition D41", "dspic_d41"},
    HW_TABLE_ROW{0x2050, "dsPIC ignition D50 twin", "dspic_d50"},
    HW_TABLE_ROW{0x3050, "SH-2 ignition R50", "sh2_r50;r50ign"},
    HW_TABLE_ROW{0x3051, "SH-2 ignition R51 racing", "sh2_r51"},
    HW_TABLE_ROW{0x3060, "SH-2 engine controller R60", nullptr},
    HW_TABLE_ROW{0x7001, "Atmel STK500 demonstration board", "stk500;demo_board"},
    HW_TABLE_ROW{0xA001, "Bootloader test device", "blt_dev;testdev"},
};

} // namespace

// The table is a constant with static storage, so the span and the row pointers from FindHwRow
// stay valid for the whole run.
std::span<const HW_TABLE_ROW> HwTableRows() { return kHwTable; }

// Scans from the top and returns the first match, so a second row with the same key would never be
// reached.
const HW_TABLE_ROW* FindHwRow(uint16_t hwKey) {
    for (const HW_TABLE_ROW& row : kHwTable) {
        if (row.HwKey == hwKey) return &row;
    }
    return nullptr;
}

// Keys up to 0x7FFF give "unknown ignition", and 0x8000 upward "unknown device". IdentifyHw also
// uses this text as the pattern for a unit without a row.
const char* DefaultHwName(uint16_t hwKey) { return hwKey < FirstTestDeviceKey ? "unknown ignition" : "unknown device"; }
