#pragma once
// Serial numbers stamped into a unit's info block, and the station that
// stamps them.

#include <array>
#include <cstdint>

// The developer level from the marker file c:\test_tovik.txt: the station
// number written into serial numbers (0 when there is no file).
uint8_t ReadTestLevel();

// A new serial number for this moment: random byte, station, second, minute,
// hour, day, month, year - 2000. None made in this process repeats, however
// many channels program at once.
std::array<uint8_t, 8> NewSerialNumber(uint8_t station);
