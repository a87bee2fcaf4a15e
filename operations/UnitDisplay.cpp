#include "operations/UnitDisplay.h"

#include "link/TKZchan.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"

#include <cstdarg>
#include <cstdio>

static std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string FormatBits(unsigned char b) {
    return Format("%i%i%i%i_%i%i%i%i  ", (b >> 7) & 1, (b >> 6) & 1, (b >> 5) & 1, (b >> 4) & 1, (b >> 3) & 1,
                  (b >> 2) & 1, (b >> 1) & 1, b & 1);
}

char CustomerChar(int v) {
    if (v >= 0 && v <= 9) return static_cast<char>('0' + v);
    if (v >= 200) return static_cast<char>(v - 135);
    return '?';
}

UnitDisplay DescribeUnit(const CTKZchan& ch) {
    UnitDisplay d;
    const bool avr = ch.Family == familyAvr;
    const int cpuType = avr ? ch.AvrDescriptor.CpuType : ch.ExtDescriptor.CpuType;
    const int customer = avr ? ch.AvrDescriptor.CustomerVersion : ch.ExtDescriptor.CustomerVersion;
    const int hwKey = avr ? ch.AvrDescriptor.HwKey : ch.ExtDescriptor.HwKey;
    const int blPages = avr ? ch.AvrDescriptor.BlPages : ch.ExtDescriptor.BlPages;
    const int blVersion = avr ? ch.AvrDescriptor.BlVersion : ch.ExtDescriptor.BlVersion;
    const auto& info = ch.Info.bytes;

    if (ch.TableStatus == 0) {
        d.identified = true;
        if (avr) {
            const uint8_t lock = ch.Fuses[1];
            d.processor = Format("0x%02x - %s /pagesize: %i/", cpuType, ch.CpuName, ch.PageSize) +
                          Format("  (Lock fuse:BLB1=%i  BLB0=%i   LB=%i)", DecodeBootLock(lock >> 4),
                                 DecodeBootLock(lock >> 2), DecodeMemLock(lock)) +
                          "[0-FL]" + FormatBits(ch.Fuses[0]) + "[1-Lock]" + FormatBits(ch.Fuses[1]) + "[2-FE]" +
                          FormatBits(ch.Fuses[2]) + "[3-FH]" + FormatBits(ch.Fuses[3]);
        } else {
            d.processor = Format("0x%02x(0x%02x) - %s /pagesize: %i/", cpuType, ch.ExtDescriptor.CpuVariant,
                                 ch.CpuName, ch.PageSize);
            if (ch.Family == familyDsPic)
                d.processor += Format("  (Lock fuse:GCP=%i  GWRP=%i)", (ch.Fuses[10] >> 1) & 1, ch.Fuses[10] & 1);
            else
                d.processor += (ch.Fuses[0] & 0x80) ? "  (Flash write enabled)" : "  (Flash write DISABLED !)";
        }
        d.customer = Format("0x%02x - '%c'", customer, CustomerChar(customer));
        if (avr && hwKey == 0x1088) {
            const uint8_t calib = info[info::Calib], check = info[info::CalibCheck];
            if (calib == static_cast<uint8_t>(~check) && calib != 0 && calib != 0xFF)
                d.hwKey = Format("0x%04x - %s (calib=%i)", hwKey, ch.HwName, calib);
            else
                d.hwKey = Format("0x%04x - %s (not valid calib)", hwKey, ch.HwName);
        } else {
            d.hwKey = Format("0x%04x - %s", hwKey, ch.HwName);
        }
        const int flashPages = ch.ExtDescriptor.FlashPages;
        const int percent = flashPages == 0 ? 0 : blPages * 100 / flashPages;
        if (avr)
            d.blLength = Format("%i bytes", blPages * 256);
        else if (ch.Family == familyDsPic)
            d.blLength = Format("%i words (%i%%)", blPages * 128, percent);
        else
            d.blLength = Format("%i bytes (%i%%)", blPages * 256, percent);
        static const char* sets[] = {"BASIC", "ADVANCED", "ADVANCED REV"};
        d.blVersion = Format("0x%02x (%s command set)", blVersion,
                             ch.CommandSet >= 0 && ch.CommandSet <= 2 ? sets[ch.CommandSet] : "unknown");
    }

    if (ch.InfoStatus != 0) {
        d.infoState = ch.InfoStatus == -1 ? "---unknown---" : ch.InfoStatus == 255 ? "---EMPTY---" : "---CORRUPTED---";
    } else {
        d.infoShown = true;
        d.infoState = "---CORRECT---";
        d.boot = info[info::RunMark] == info::RunMarkStable ? "Go to run (stable HEX loaded)"
                                                             : "Stay in boot (no stable HEX)";
        d.serial = FormatSerial(&info[info::SerialNumber]);
        const uint32_t t = info[34] | info[35] << 8 | info[36] << 16 | static_cast<uint32_t>(info[37]) << 24;
        d.lastProg = FormatTime(t);
        d.versionMark = FormatMark(MarkFromBytes(&info[info::FirmwareMark]));
    }
    return d;
}
