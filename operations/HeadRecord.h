#pragma once
// Positions of the fields in a unit's flash records, and the plain helpers
// that decode and format them for display.

#include <array>
#include <cstdint>
#include <string>

struct VERSION_MARK;

// Byte offsets in the 8-byte serial number.
namespace serial {
constexpr int Random = 0;
constexpr int Station = 1;
constexpr int Second = 2;
constexpr int Minute = 3;
constexpr int Hour = 4;
constexpr int Day = 5;
constexpr int Month = 6;
constexpr int Year = 7; // year - 2000
constexpr int Size = 8;
} // namespace serial

// Byte offsets in the 48-byte info block.
namespace info {
constexpr int DescriptorCopy = 0; // 6 bytes
constexpr int CalibCheck = 27;
constexpr int CustomerCopy = 28;
constexpr int Calib = 29;
constexpr int FirmwareMark = 30; // 4 bytes
constexpr int LastProgTime = 34; // 4 bytes, little-endian
constexpr int SerialNumber = 38; // 8 bytes, laid out as serial:: says
constexpr int StateByte = 46;
constexpr int RunMark = 47;
constexpr int Size = 48;
constexpr uint8_t RunMarkStable = 0xA5;

// The packed 44-byte form that dsPIC and SH-2 units keep.
constexpr int PackedSize = 44;
constexpr int PackedResetVector = 0; // 8 bytes: the image's own, written with the block
constexpr int PackedStateByte = 40;
constexpr int PackedRunMark = 41;
} // namespace info

// SH-2 units keep the packed info block in the last 44 bytes of their first
// 4096-byte flash block.
constexpr uint32_t Sh2InfoAddress = 4052;
constexpr uint32_t Sh2InfoBlockEnd = 4096;
// From here to the block's end the bootloader's area: a downloaded image
// shows it erased.
constexpr uint32_t Sh2InfoAreaStart = 4028;

// The HW key of units that carry a calibration value in their info block.
constexpr uint16_t CalibratedUnitKey = 0x1088;

// Little-endian LastProgTime of an info block.
uint32_t InfoLastProgTime(const std::array<uint8_t, 48>& infoBytes);

enum ProcessorFamily : int { familyAvr = 0, familyDsPic = 1, familySh2 = 2 };

constexpr int HeadTextSize = 100;

struct AVR_DESCRIPTOR {
    uint8_t BlVersion = 0xFF;
    uint8_t BlPages = 0xFF;
    uint16_t HwKey = 0xFFFF;
    uint8_t CustomerVersion = 0xFF;
    uint8_t CpuType = 0xFF;
};

struct EXT_DESCRIPTOR {
    uint16_t FlashPages = 0xFFFF;
    uint8_t BlVersion = 0xFF;
    uint8_t BlPages = 0xFF;
    uint16_t HwKey = 0xFFFF;
    uint8_t Reserved6 = 0xFF;
    uint8_t CustomerVersion = 0xFF;
    uint8_t CpuType = 0xFF;
    uint8_t CpuVariant = 0xFF;
    uint16_t DeviceId = 0xFFFF;
    uint8_t Reserved12 = 0xFF, Reserved13 = 0xFF;
};

// The 48-byte firmware info block, kept as bytes; info:: names the fields.
struct INFO_BLOCK {
    std::array<uint8_t, 48> bytes;
    INFO_BLOCK() { bytes.fill(0xFF); }
};

// What the read head learns of a unit. The worker fills its own copy; the
// front ends read the copy it publishes.
struct HEAD_RECORD {
    AVR_DESCRIPTOR AvrDescriptor;
    EXT_DESCRIPTOR ExtDescriptor;
    INFO_BLOCK Info;
    int Family = familyAvr;
    std::array<uint8_t, 16> Fuses{};
    uint8_t Locked = 1;
    uint8_t FuseErrors = 0;
    int TableStatus = -1;
    int InfoStatus = -1;
    int FusesRead = -1;
    int CommandSet = -1;
    char CpuName[HeadTextSize] = {};
    char HwName[HeadTextSize] = {};
    char HwPatterns[HeadTextSize] = {};
    uint8_t HwCustomer = 0xFF;
    int PageSize = -1;
    int TopAddress = 0;
    int BootStart = 0;

    // The descriptor fields of the unit's own family.
    bool Avr() const { return Family == familyAvr; }
    uint16_t HwKey() const { return Avr() ? AvrDescriptor.HwKey : ExtDescriptor.HwKey; }
    uint8_t CustomerVersion() const { return Avr() ? AvrDescriptor.CustomerVersion : ExtDescriptor.CustomerVersion; }
    uint8_t CpuType() const { return Avr() ? AvrDescriptor.CpuType : ExtDescriptor.CpuType; }
    uint8_t BlVersion() const { return Avr() ? AvrDescriptor.BlVersion : ExtDescriptor.BlVersion; }
    uint8_t BlPages() const { return Avr() ? AvrDescriptor.BlPages : ExtDescriptor.BlPages; }
    // The version mark of the firmware the unit holds.
    VERSION_MARK FirmwareMark() const;
    // Identified: the descriptor was read and is valid.
    bool Identified() const { return TableStatus == 0; }
};

// Sets HwName, HwPatterns and HwCustomer of `head` from the hardware table;
// with a path, returns the name-check bits (NameCheckBits) of that firmware
// file against the unit, the file's mark read as in `runMode`.
int IdentifyHw(HEAD_RECORD& head, uint16_t hwKey, uint8_t customerVersion, const VERSION_MARK* unitMark = nullptr,
               const std::string* path = nullptr, int runMode = 0);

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
