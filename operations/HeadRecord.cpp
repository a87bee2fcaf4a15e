/*
 * Decodes, checks and formats the bytes read from a unit: info block, lock bits, fuses, serial
 * number and processor code. No function keeps state between calls, but a packed dsPIC or SH-2
 * block must go through UnpackInfo before CheckInfoBytes or InfoLastProgTime can index it by
 * info:: offsets; PackInfo is the way back. In the info block a byte of 0xFF means no value, which
 * the checks let pass.
 */
#include "operations/HeadRecord.h"

#include "operations/Naming.h"
#include "platform/Platform.h"

#include <cstdio>

// Each 4-byte group of the packed form holds two info bytes in its first half, so the source index
// moves by 4 while the target moves by 2. Fields the packed form lacks, such as the descriptor
// copy, keep 0xFF from the fill.
void UnpackInfo(const uint8_t* packed, std::array<uint8_t, 48>& b) {
    b.fill(0xFF);
    b[info::FirmwareMark + 0] = packed[8];
    b[info::FirmwareMark + 1] = packed[9];
    b[info::FirmwareMark + 2] = packed[12];
    b[info::FirmwareMark + 3] = packed[13];
    b[info::LastProgTime + 0] = packed[16];
    b[info::LastProgTime + 1] = packed[17];
    b[info::LastProgTime + 2] = packed[20];
    b[info::LastProgTime + 3] = packed[21];
    // Five pairs are ten bytes, two more than the serial number: the last pair, k = 4, moves
    // packed[40] and packed[41] to offsets 46 and 47, the state byte and run mark. This rests on
    // those two following the serial number directly.
    for (int k = 0; k < 5; ++k) {
        b[info::SerialNumber + 2 * k] = packed[24 + 4 * k];
        b[info::SerialNumber + 1 + 2 * k] = packed[25 + 4 * k];
    }
}

// Info bytes 0 to 29 have no place in the packed form, so packing and unpacking a block turns them
// into 0xFF.
void PackInfo(const std::array<uint8_t, 48>& b, uint8_t* packed) {
    // Groups 2..10 carry two info bytes and the filler of a dsPIC program word.
    for (int g = 2; g < 11; ++g) {
        packed[4 * g + 2] = 0xFF;
        packed[4 * g + 3] = 0x00;
    }
    packed[8] = b[info::FirmwareMark + 0];
    packed[9] = b[info::FirmwareMark + 1];
    packed[12] = b[info::FirmwareMark + 2];
    packed[13] = b[info::FirmwareMark + 3];
    packed[16] = b[info::LastProgTime + 0];
    packed[17] = b[info::LastProgTime + 1];
    packed[20] = b[info::LastProgTime + 2];
    packed[21] = b[info::LastProgTime + 3];
    for (int k = 0; k < 5; ++k) {
        packed[24 + 4 * k] = b[info::SerialNumber + 2 * k];
        packed[25 + 4 * k] = b[info::SerialNumber + 1 + 2 * k];
    }
}

uint32_t InfoLastProgTime(const std::array<uint8_t, 48>& b) {
    const int t = info::LastProgTime;
    // The top byte is widened first because shifting it by 24 as an int could reach the sign bit.
    return b[t] | (b[t + 1] << 8) | (b[t + 2] << 16) | (static_cast<uint32_t>(b[t + 3]) << 24);
}

VERSION_MARK HEAD_RECORD::FirmwareMark() const { return MarkFromBytes(&Info.bytes[info::FirmwareMark]); }

static bool OutOfRange(uint8_t v, int lo, int hi) { return v != 0xFF && (v < lo || v > hi); }

// Each failed check adds its own bit, at most 0x1F together, so 255 stays free to mean an empty
// block.
int CheckInfoBytes(const std::array<uint8_t, 48>& b) {
    bool empty = true;
    for (uint8_t v : b) empty = empty && v == 0xFF;
    if (empty) return 255;
    int bits = 0;
    if (b[info::RunMark] != 0xFF && b[info::RunMark] != info::RunMarkStable) bits |= 0x01;
    const uint8_t st = b[info::StateByte];
    if (st != 0xFF && st != 0 && st != 1) bits |= 0x02;
    const uint8_t* sn = &b[info::SerialNumber];
    if (OutOfRange(sn[serial::Year], 10, 100) || OutOfRange(sn[serial::Month], 1, 12) ||
        OutOfRange(sn[serial::Day], 1, 31) || OutOfRange(sn[serial::Hour], 0, 23) ||
        OutOfRange(sn[serial::Minute], 0, 59) || OutOfRange(sn[serial::Second], 0, 59))
        bits |= 0x04;
    const uint32_t t = InfoLastProgTime(b);
    if (t != 0xFFFFFFFFu && t < 1000000000u) bits |= 0x08;
    // The letter is tested without its plus bit: 0xC1 becomes 0x41 and passes, 0x40 from a file
    // date passes too, and 0x30 sets 0x10.
    const uint8_t* fm = &b[info::FirmwareMark];
    if (OutOfRange(fm[3], MarkYearMin, MarkYearMax) || OutOfRange(fm[2], 1, 12) || OutOfRange(fm[1], 1, 31) ||
        (fm[0] != 0xFF && (fm[0] & 0x7F) < 0x40))
        bits |= 0x10;
    return bits;
}

int DecodeBootLock(uint8_t bits) {
    static const int modes[4] = {3, 4, 2, 1}; // two bits 3, 2, 0, 1 -> 1, 2, 3, 4
    return modes[bits & 3];
}

int DecodeMemLock(uint8_t bits) {
    static const int modes[4] = {3, 0, 2, 1}; // 3, 2, 0 -> 1, 2, 3 and 1 -> 0
    return modes[bits & 3];
}

std::string FormatSerial(const uint8_t* s) {
    using namespace serial;
    // The year byte alone decides whether there is a serial number. Year 23, month 5, day 17, time
    // 09:04:30, station 1 and random 0xA7 give 230517-090430-001a7.
    if (s[Year] == 0xFF) return "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02i%02i%02i-%02i%02i%02i-%03i%02x", s[Year], s[Month], s[Day], s[Hour], s[Minute],
                  s[Second], s[Station], s[Random]);
    return buf;
}

std::string FormatTime(uint32_t seconds) {
    if (seconds == 0xFFFFFFFFu) return "none";
    const auto c = platform::LocalCalendar(seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02i.%02i.%02i-%02i:%02i:%02i", c.day, c.month, c.year, c.hour, c.minute, c.second);
    return buf;
}

namespace {
// Processor table: type codes with a fixed name and page size.
struct CpuRow {
    int type;
    const char* name;
    int pageSize;
};
constexpr CpuRow kAtmelCpus[] = {
    {3, "(Atmel) ATMega8", 64},      {4, "(Atmel) ATMega16", 128},    {5, "(Atmel) ATMega32", 128},
    {6, "(Atmel) ATMega64", 256},    {14, "(Atmel) ATMega64", 256},   {7, "(Atmel) ATMega128", 256},
    {15, "(Atmel) ATMega128", 256},  {21, "(Atmel) ATMega328", 128},  {22, "(Atmel) AT90CAN64", 256},
    {30, "(Atmel) AT90CAN64", 256},  {23, "(Atmel) AT90CAN128", 256}, {31, "(Atmel) AT90CAN128", 256},
    {39, "(Atmel) ATMega1284", 256}, {47, "(Atmel) ATMega1284", 256},
};
struct VariantRow {
    int variant;
    const char* name;
};
// These names are printf formats: LookupCpu passes the device id as the one argument, so a row
// needs a single integer conversion.
constexpr VariantRow kDspicVariants[] = {
    {2, "(Microchip) dsPIC30F2010 (iddev:0x%04x)"},
    {20, "(Microchip) dsPIC30F3011 (iddev:0x%04x)"},
    {36, "(Microchip) dsPIC30F4011 (iddev:0x%04x)"},
};
constexpr VariantRow kSh2Variants[] = {{71, "(Renesas SH-2) sh7047"}};
} // namespace

// Codes 114 and 130 are tested before the ranges that contain them, which would otherwise catch
// them first. With the matching family an unlisted variant still gets page size 128; with another
// family the size is -1.
CpuIdentity LookupCpu(int type, int family, int variant, int deviceId) {
    if (type >= 0 && type <= 95) {
        for (const auto& r : kAtmelCpus)
            if (r.type == type) return {r.name, r.pageSize};
        return {"unknown Atmel", -1};
    }
    if (type == 114) {
        if (family != 1) return {"unknown Microchip dsPIC", -1};
        for (const auto& v : kDspicVariants)
            if (v.variant == variant) {
                char buf[100];
                std::snprintf(buf, sizeof buf, v.name, deviceId);
                return {buf, 128};
            }
        return {"unknown Microchip dsPIC", 128};
    }
    if (type >= 96 && type <= 127) return {"unknown Microchip", -1};
    if (type == 130) {
        if (family != 2) return {"unknown Rebesas SH-2", -1};
        for (const auto& v : kSh2Variants)
            if (v.variant == variant) return {v.name, 128};
        return {"unknown Rebesas SH-2", 128};
    }
    if (type >= 128 && type <= 159) return {"unknown Renesas", -1};
    return {"unknown processor", -1};
}

// An AVR fuse bit reads 0 when programmed. Type 21 with low 0xE6, ext 0xFC and high 0x99 gets 1
// for the clear bit 6 and 4 for 0x90 against 0xD0, so 5. Types outside the switch get the bit 6
// test only.
uint8_t EvaluateAvrFuses(int type, const std::array<uint8_t, 16>& f) {
    const uint8_t low = f[0], ext = f[2], high = f[3];
    uint8_t e = 0;
    if (!(high & 0x40)) e |= 1;
    switch (type) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 14:
    case 15:
        if (low & 0xC0) e |= 2;
        if (high & 0x10) e |= 4;
        if ((low & 0x3F) != 0x2E) e |= 8;
        break;
    case 21:
        if ((ext & 0x07) != 4) e |= 2;
        if ((high & 0xF0) != 0xD0) e |= 4;
        if (low != 0xE6) e |= 8;
        break;
    case 22:
    case 23:
        if ((ext & 0x0E) != 0x0C) e |= 2;
        if ((low & 0x3F) != 0x2E) e |= 4 | 8;
        break;
    case 39:
    case 47:
        if ((ext & 0x07) != 4) e |= 2;
        if ((low & 0x3F) != 0x26 && (low & 0x3F) != 0x17) e |= 4 | 8;
        break;
    default: break;
    }
    return e;
}
