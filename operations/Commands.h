#pragma once
// Small rules behind the operator's commands, shared by the window and the
// command line.

#include <string>

// The number parser of the LD/ST and EEPROM fields: "x" switches to base 16,
// a "b" while still in base 10 to base 2; other characters are skipped.
int ParseNumber(const std::string& text);

// EEPROM range of a read (ER): count from `from` to `to` inclusive, cut at the
// capacity. False when nothing may be posted.
bool EeReadRange(int from, int to, int capacity, int& count);
// EEPROM range of a write (EW): the start must lie inside the EEPROM.
bool EeWriteRange(int from, int to, int capacity, int& count);

// A path without any dot gets the extension (".hex", ".bin").
std::string WithDefaultExtension(const std::string& path, const char* extension);
