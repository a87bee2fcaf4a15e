// Identification of a connected unit: the head record.
#include "link/TKZchan.h"
#include "operations/HeadRecord.h"

#include <algorithm>
#include <cstring>

namespace {
// The answer's byte i, or 0xFF (not set) past what the unit sent.
uint8_t AnswerByte(const CTKZchan& ch, int i) { return i < ch.ReceivedLength ? ch.ReceiveData[i] : 0xFF; }
} // namespace

// SetAddress, load the page buffer, SetAddress again, read n bytes. The bytes
// land in `out`; bytes the unit did not send read 0xFF.
static int ReadBytes(CTKZchan& ch, uint32_t address, int n, uint8_t* out) {
    if (ch.SetAddress(address) != 0) return 1;
    if (ch.SendCommand(0x10) != lsOk) return 1;
    if (ch.SetAddress(address) != 0) return 1;
    // The count travels in one byte, so n must stay below 256; ProbePageSize sends 0 to ask for
    // 256.
    if (ch.SendCommandByte(0x09, static_cast<uint8_t>(n)) != lsOk) return 1;
    for (int i = 0; i < n; ++i) out[i] = AnswerByte(ch, i);
    return 0;
}

// A negative page size from LookupCpu makes the head readers measure it with ProbePageSize.
static void IdentifyCpuInto(CTKZchan& ch, int cpuType) {
    const auto id = LookupCpu(cpuType, ch.Family, ch.ExtDescriptor.CpuVariant, ch.ExtDescriptor.DeviceId);
    CopyText(ch.CpuName, id.name.c_str(), sizeof ch.CpuName);
    ch.PageSize = id.pageSize;
}

// Marks earlier results as unread, so that a failure midway leaves no old status behind, then
// picks the family from the answer to 0x01 and hands over to its reader. Returns 1 for a failed
// exchange or bad table, 2 when the image can't be sized.
int CTKZchan::ReadHead() {
    TableStatus = -1;
    InfoStatus = -1;
    FusesRead = -1;
    CommandSet = -1;
    TopAddress = 0;
    Locked = 1;
    FuseErrors = 0;

    if (SendCommand(0x01) != lsOk) return 1;
    const int n = ReceivedLength;
    int top;
    Family = familyAvr;
    if (n == 1) {
        // Gives the start of the last 256 bytes of flash: 63 becomes 32512, and the flash ends at
        // 32768.
        top = ReceiveData[0] * 512 + 256;
    } else {
        top = (ReceiveData[0] + 256 * ReceiveData[1]) * 256;
        // Byte 8 is the CPU type. Shorter answers and types outside both ranges stay AVR.
        if (n >= 9 && ReceiveData[8] >= 96 && ReceiveData[8] <= 127) Family = familyDsPic;
        else if (n >= 9 && ReceiveData[8] >= 128 && ReceiveData[8] <= 159) Family = familySh2;
    }
    if (Family == familyAvr) return ReadHeadAvr(top);

    uint8_t d[14];
    for (int i = 0; i < 14; ++i) d[i] = AnswerByte(*this, i);
    ExtDescriptor.FlashPages = static_cast<uint16_t>(d[0] | d[1] << 8);
    ExtDescriptor.BlVersion = d[2];
    ExtDescriptor.BlPages = d[3];
    ExtDescriptor.HwKey = static_cast<uint16_t>(d[4] | d[5] << 8);
    ExtDescriptor.Reserved6 = d[6];
    ExtDescriptor.CustomerVersion = d[7];
    ExtDescriptor.CpuType = d[8];
    ExtDescriptor.CpuVariant = d[9];
    ExtDescriptor.DeviceId = static_cast<uint16_t>(d[10] | d[11] << 8);
    ExtDescriptor.Reserved12 = d[12];
    ExtDescriptor.Reserved13 = d[13];
    return Family == familyDsPic ? ReadHeadDspic(top) : ReadHeadSh2(top);
}

// Returns 255 for a blank table, 8 for an impossible one, 0 for a usable one. The blank test comes
// first, because a blank BlPages of 255 would otherwise be reported as corrupted.
int CTKZchan::CheckAvrDescriptor() const {
    const auto& a = AvrDescriptor;
    if (a.BlVersion == 0xFF && a.BlPages == 0xFF && a.HwKey == 0xFFFF && a.CustomerVersion == 0xFF &&
        a.CpuType == 0xFF)
        return 255;
    return a.BlPages > 32 ? 8 : 0;
}

// The boot section may take at most 32 pages and half the flash: 20 boot pages need at least 40
// flash pages. A blank descriptor has BlPages 255 and so also gives 8.
int CTKZchan::CheckExtDescriptor() const {
    const auto& e = ExtDescriptor;
    return (e.BlPages > 32 || e.FlashPages < 2 * e.BlPages) ? 8 : 0;
}

int CTKZchan::CheckInfo() const { return CheckInfoBytes(Info.bytes); }

void CTKZchan::IdentifyCpu(int cpuType) { IdentifyCpuInto(*this, cpuType); }

// Finds the page size for a CPU whose lookup gave none, by seeing how much of a 256-byte buffer a
// load from flash refreshes.
int CTKZchan::ProbePageSize() {
    std::array<uint8_t, 256> first{};
    if (SetAddress(0) != 0 || SendCommand(0x10) != lsOk || SendCommandByte(0x09, 0) != lsOk) return 1;
    // A unit that answers with less than 256 bytes has told its page size by the length.
    if (ReceivedLength < 256) {
        PageSize = ReceivedLength;
        return 0;
    }
    std::memcpy(first.data(), ReceiveData, 256);
    // Inverted, every byte differs from the flash content. After the next load, a byte equal to
    // `first` came from flash and a differing one was left untouched.
    std::array<uint8_t, 256> inverted{};
    for (int i = 0; i < 256; ++i) inverted[i] = static_cast<uint8_t>(~first[i]);
    if (SetAddress(0) != 0 || SendFrame(0x08, 256, inverted.data()) != lsOk) return 1;
    if (SetAddress(0) != 0 || SendCommand(0x10) != lsOk || SendCommandByte(0x09, 0) != lsOk) return 1;
    int i = 0;
    while (i < 256 && ReceiveData[i] == first[i]) ++i;
    if (i == 256) {
        PageSize = 256;
        return 0;
    }
    // Behind the first mismatch no byte may match again; otherwise there is no single boundary and
    // the probe fails.
    for (int k = i + 1; k < 256; ++k)
        if (ReceiveData[k] == first[k]) return 1;
    PageSize = i + 1;
    return 0;
}

// Sizes the image to the application area and pages it with the unit's page size.
bool CTKZchan::SizeImage(int applicationBytes) {
    if (!image.Resize(static_cast<uint32_t>(applicationBytes))) return false;
    // Needs the final PageSize, so callers identify the CPU, and probe if necessary, before sizing
    // the image.
    PageHex(image, PageSize);
    return true;
}

// Reads the descriptor from the last 6 bytes of flash and from it finds the info block, 48 bytes
// just below the boot section.
int CTKZchan::ReadHeadAvr(int top) {
    TopAddress = top;
    uint8_t d[6];
    if (ReadBytes(*this, static_cast<uint32_t>(top + 250), 6, d) != 0) return 1;
    AvrDescriptor.BlVersion = d[0];
    AvrDescriptor.BlPages = d[1];
    AvrDescriptor.HwKey = static_cast<uint16_t>(d[2] | d[3] << 8);
    AvrDescriptor.CustomerVersion = d[4];
    AvrDescriptor.CpuType = d[5];
    TableStatus = CheckAvrDescriptor();
    // With top 32512 and 8 boot pages the boot section starts at 32768 - 2048 = 30720. The info
    // block then lies at 30672, which is also the image size.
    const int bootStart = top + 256 - AvrDescriptor.BlPages * 256;
    // A boot section as large as the whole flash leaves no room for the info
    // block: the descriptor cannot be right.
    if (TableStatus == 0 && bootStart - 48 < 0) TableStatus = 8;
    if (TableStatus == 255) {
        CopyText(LinkMessage, "HW table is empty");
        return 1;
    }
    if (TableStatus == 8) {
        CopyText(LinkMessage, "HW table is corrupted");
        return 1;
    }
    // Version 18 has low bits 2 and gives 1; version 17 gives 0, which skips the fuses below.
    CommandSet = (AvrDescriptor.BlVersion & 3) == 2 ? 1 : 0;
    BootStart = bootStart;
    if (ReadBytes(*this, static_cast<uint32_t>(BootStart - 48), 48, Info.bytes.data()) != 0) return 1;
    IdentifyCpu(AvrDescriptor.CpuType);
    IdentifyHw(AvrDescriptor.HwKey, AvrDescriptor.CustomerVersion);
    if (PageSize < 0 && ProbePageSize() != 0) return 1;
    InfoStatus = CheckInfo();
    if (!SizeImage(BootStart - 48)) return 2;
    if (CommandSet == 0) return 0;
    if (SendCommand(0x05) != lsOk) return 1;
    FusesRead = 0;
    // Fuse bytes the unit does not send stay 0xFF instead of keeping an earlier unit's values.
    Fuses.fill(0xFF);
    for (int i = 0; i < std::min(ReceivedLength, 8); ++i) Fuses[i] = ReceiveData[i];
    Locked = DecodeMemLock(Fuses[1]) == 3 ? 1 : 0;
    FuseErrors = EvaluateAvrFuses(AvrDescriptor.CpuType, Fuses);
    return 0;
}

int CTKZchan::ReadHeadDspic(int top) {
    TopAddress = top;
    TableStatus = CheckExtDescriptor();
    // Here top is the end of flash. 512 flash pages and 8 boot pages give 131072 - 2048 - 44 =
    // 128980, the info block's address and the image size.
    const int a = top - ExtDescriptor.BlPages * 256 - 44;
    if (TableStatus == 0 && a < 0) TableStatus = 8;
    if (TableStatus == 8) {
        CopyText(LinkMessage, "HW table is corrupted");
        return 1;
    }
    CommandSet = (ExtDescriptor.BlVersion & 3) == 2 ? 1 : 0;
    uint8_t packed[44];
    if (ReadBytes(*this, static_cast<uint32_t>(a), 44, packed) != 0) return 1;
    UnpackInfo(packed, Info.bytes);
    IdentifyCpu(ExtDescriptor.CpuType);
    IdentifyHw(ExtDescriptor.HwKey, ExtDescriptor.CustomerVersion);
    if (PageSize < 0 && ProbePageSize() != 0) return 1;
    InfoStatus = CheckInfo();
    if (!SizeImage(a)) return 2;
    if (CommandSet == 0) return 0;
    if (SendCommand(0x05) != lsOk) return 1;
    FusesRead = 0;
    Fuses.fill(0xFF);
    for (int i = 0; i < std::min(ReceivedLength, 16); ++i) Fuses[i] = ReceiveData[i];
    // A set bit means not locked, so an answer too short to hold byte 10 also reads as not locked.
    Locked = (Fuses[10] & 0x02) ? 0 : 1;
    return 0;
}

int CTKZchan::ReadHeadSh2(int top) {
    TopAddress = top;
    TableStatus = CheckExtDescriptor();
    if (TableStatus == 0 && top < 4096) TableStatus = 8; // no room for the info block at 4052
    if (TableStatus == 8) {
        CopyText(LinkMessage, "HW table is corrupted");
        return 1;
    }
    CommandSet = (ExtDescriptor.BlVersion & 3) == 2 ? 1 : 0;
    // Replaces the choice above: version 22 would give 1 by its low bits but ends up as 2.
    if (ExtDescriptor.BlVersion > 18) CommandSet = 2;
    uint8_t packed[44];
    if (ReadBytes(*this, 4052, 44, packed) != 0) return 1;
    UnpackInfo(packed, Info.bytes);
    IdentifyCpu(ExtDescriptor.CpuType);
    IdentifyHw(ExtDescriptor.HwKey, ExtDescriptor.CustomerVersion);
    if (PageSize < 0 && ProbePageSize() != 0) return 1;
    InfoStatus = CheckInfo();
    // The image covers the whole flash, including the info block at 4052, so both verify routines
    // have to leave that block out.
    if (!SizeImage(top)) return 2;
    if (CommandSet != 0) {
        if (SendCommand(0x05) != lsOk) return 1;
        FusesRead = 0;
        Fuses[0] = AnswerByte(*this, 0);
    }
    // The return value is dropped too, so a unit that rejects this command is still identified.
    SendCommand(0x07); // additional status; its answer is not used
    return 0;
}
