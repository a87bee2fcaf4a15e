/*
 * Turns an already read head record into display strings, without talking to the unit or keeping
 * state between calls. The hardware texts depend on TableStatus and the firmware texts on
 * InfoStatus, each tested on its own, so either group can be filled while the other stays empty.
 * The single-value functions at the end apply the same InfoStatus test and formatters as the full
 * description, so the texts agree.
 */
#include "operations/UnitDisplay.h"

#include "operations/HeadRecord.h"
#include "operations/Naming.h"

#include <cstdarg>
#include <cstdio>

// The format attribute lets the compiler check arguments against the format string. Results longer
// than 511 characters are cut, since vsnprintf never writes past the buffer.
static std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Highest bit first, in two nibbles: 0xA5 gives "1010_0101". The two trailing spaces separate it
// from the next label in the processor line.
std::string FormatBits(unsigned char b) {
    return Format("%i%i%i%i_%i%i%i%i  ", (b >> 7) & 1, (b >> 6) & 1, (b >> 5) & 1, (b >> 4) & 1, (b >> 3) & 1,
                  (b >> 2) & 1, (b >> 1) & 1, b & 1);
}

// 0 to 9 become digits; from 200 on the offset lands on ASCII letters, so 200 gives 65, 'A', and
// 225 gives 90, 'Z'. 10 to 199 and negative values give '?'.
char CustomerChar(int v) {
    if (v >= 0 && v <= 9) return static_cast<char>('0' + v);
    if (v >= 200) return static_cast<char>(v - 135);
    return '?';
}

UnitDisplay DescribeUnit(const HEAD_RECORD& h) {
    UnitDisplay d;
    const bool avr = h.Avr();
    const int cpuType = h.CpuType();
    const int customer = h.CustomerVersion();
    const int hwKey = h.HwKey();
    const int blPages = h.BlPages();
    const int blVersion = h.BlVersion();
    const auto& info = h.Info.bytes;

    if (h.TableStatus == 0) {
        d.identified = true;
        if (avr) {
            const uint8_t lock = h.Fuses[1];
            // The shifts bring each lock field down to bit 0; higher bits come along unmasked.
            d.processor = Format("0x%02x - %s /pagesize: %i/", cpuType, h.CpuName, h.PageSize) +
                          Format("  (Lock fuse:BLB1=%i  BLB0=%i   LB=%i)", DecodeBootLock(lock >> 4),
                                 DecodeBootLock(lock >> 2), DecodeMemLock(lock)) +
                          "[0-FL]" + FormatBits(h.Fuses[0]) + "[1-Lock]" + FormatBits(h.Fuses[1]) + "[2-FE]" +
                          FormatBits(h.Fuses[2]) + "[3-FH]" + FormatBits(h.Fuses[3]);
        } else {
            d.processor = Format("0x%02x(0x%02x) - %s /pagesize: %i/", cpuType, h.ExtDescriptor.CpuVariant, h.CpuName,
                                 h.PageSize);
            if (h.Family == familyDsPic)
                d.processor += Format("  (Lock fuse:GCP=%i  GWRP=%i)", (h.Fuses[10] >> 1) & 1, h.Fuses[10] & 1);
            else d.processor += (h.Fuses[0] & 0x80) ? "  (Flash write enabled)" : "  (Flash write DISABLED !)";
        }
        d.customer = Format("0x%02x - '%c'", customer, CustomerChar(customer));
        if (avr && hwKey == CalibratedUnitKey) {
            const uint8_t calib = info[info::Calib], check = info[info::CalibCheck];
            // The check byte must be the complement: 0x5A pairs with 0xA5. The cast is needed
            // because ~ works on int and would leave the upper bits set. 0 and 0xFF are refused
            // even with a matching check byte.
            if (calib == static_cast<uint8_t>(~check) && calib != 0 && calib != 0xFF)
                d.hwKey = Format("0x%04x - %s (calib=%i)", hwKey, h.HwName, calib);
            else d.hwKey = Format("0x%04x - %s (not valid calib)", hwKey, h.HwName);
        } else {
            d.hwKey = Format("0x%04x - %s", hwKey, h.HwName);
        }
        const int flashPages = h.ExtDescriptor.FlashPages;
        // Guards against division by zero; the integer division rounds down, so 8 of 256 pages
        // shows 3%.
        const int percent = flashPages == 0 ? 0 : blPages * 100 / flashPages;
        // One boot loader page counts as 256 bytes, or 128 words on dsPIC.
        if (avr) d.blLength = Format("%i bytes", blPages * 256);
        else if (h.Family == familyDsPic) d.blLength = Format("%i words (%i%%)", blPages * 128, percent);
        else d.blLength = Format("%i bytes (%i%%)", blPages * 256, percent);
        static const char* sets[] = {"BASIC", "ADVANCED", "ADVANCED REV"};
        // The range test comes before the indexing, as CommandSet is -1 after an identification
        // reset.
        d.blVersion = Format("0x%02x (%s command set)", blVersion,
                             h.CommandSet >= 0 && h.CommandSet <= 2 ? sets[h.CommandSet] : "unknown");
    }

    if (h.InfoStatus != 0) {
        d.infoState = h.InfoStatus == -1 ? "---unknown---" : h.InfoStatus == 255 ? "---EMPTY---" : "---CORRUPTED---";
    } else {
        d.infoShown = true;
        d.infoState = "---CORRECT---";
        d.boot = info[info::RunMark] == info::RunMarkStable ? "Go to run (stable HEX loaded)"
                                                            : "Stay in boot (no stable HEX)";
        d.serial = FormatSerial(&info[info::SerialNumber]);
        d.lastProg = FormatTime(InfoLastProgTime(info));
        d.versionMark = FormatMark(h.FirmwareMark());
    }
    return d;
}

std::string SerialOfUnit(const HEAD_RECORD& h) {
    return h.InfoStatus == 0 ? FormatSerial(&h.Info.bytes[info::SerialNumber]) : "none";
}

std::string MarkOfUnit(const HEAD_RECORD& h) { return h.InfoStatus == 0 ? FormatMark(h.FirmwareMark()) : "none"; }
