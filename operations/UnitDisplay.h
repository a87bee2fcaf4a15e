#pragma once
// The texts of the hardware and firmware groups, shared by the window and the
// command line so both show a unit the same way.

#include <string>

struct HEAD_RECORD;

struct UnitDisplay {
    bool identified = false; // hardware group filled
    std::string processor, customer, hwKey, blLength, blVersion;
    bool infoShown = false; // firmware edits shown
    std::string infoState;  // "---CORRECT---", "---EMPTY---", ...
    std::string boot, serial, lastProg, versionMark;
};

std::string FormatBits(unsigned char b);
char CustomerChar(int customerVersion);
UnitDisplay DescribeUnit(const HEAD_RECORD& head);

// The serial number and version mark of a unit's info block, "none" when the
// block is not correct: as the production record keeps them.
std::string SerialOfUnit(const HEAD_RECORD& head);
std::string MarkOfUnit(const HEAD_RECORD& head);
