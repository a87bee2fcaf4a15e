#pragma once
// The hardware table: what a unit's HW key means, and which firmware file
// names are meant for it. The rows live in HwTable.cpp.

#include <cstdint>
#include <span>

struct HW_TABLE_ROW {
    uint16_t HwKey;
    const char* Name;     // at most 99 characters
    const char* Patterns; // lower-case name fragments separated by ';', or nullptr for none
};

// Units of our own range are below this key; test devices are at or above it.
constexpr uint16_t FirstTestDeviceKey = 0x8000;

std::span<const HW_TABLE_ROW> HwTableRows();

// The row of `hwKey`, or nullptr when the table has none.
const HW_TABLE_ROW* FindHwRow(uint16_t hwKey);

// The name shown for a key without a row.
const char* DefaultHwName(uint16_t hwKey);
