#pragma once
// Positions of the fields in a unit's flash records, and the plain helpers
// that decode and format them for display.

#include <array>
#include <cstdint>
#include <string>

// Byte offsets in the 48-byte info block.
namespace info {
constexpr int DescriptorCopy = 0; // 6 bytes
constexpr int CalibCheck = 27;
constexpr int CustomerCopy = 28;
constexpr int Calib = 29;
constexpr int FirmwareMark = 30; // 4 bytes
constexpr int LastProgTime = 34; // 4 bytes, little-endian
constexpr int SerialNumber = 38; // 8 bytes: random, station, s, min, h, day, month, year-2000
constexpr int StateByte = 46;
constexpr int RunMark = 47;
constexpr int Size = 48;
constexpr int PackedSize = 44;
constexpr uint8_t RunMarkStable = 0xA5;
} // namespace info

// Packed 44-byte form of the info block (dsPIC and SH-2). Bytes 0..7 are the
// caller's (the image's reset vector) and are not touched by PackInfo.
void UnpackInfo(const uint8_t* packed, std::array<uint8_t, 48>& infoBytes);
void PackInfo(const std::array<uint8_t, 48>& infoBytes, uint8_t* packed);

// The InfoStatus value of an info block: 0 correct, 255 empty, else bits.
int CheckInfoBytes(const std::array<uint8_t, 48>& infoBytes);

int DecodeBootLock(uint8_t bits); // 1..4
int DecodeMemLock(uint8_t bits);  // 0..3

std::string FormatSerial(const uint8_t* serial8);
std::string FormatTime(uint32_t seconds);

// Processor table lookup: the name and the page size (-1 when unknown).
struct CpuIdentity {
    std::string name;
    int pageSize;
};
CpuIdentity LookupCpu(int cpuType, int family, int cpuVariant, int deviceId);

// AVR fuse check bits (1 debug interface, 2 brown-out, 4 and 8 other settings).
uint8_t EvaluateAvrFuses(int cpuType, const std::array<uint8_t, 16>& fuses);
