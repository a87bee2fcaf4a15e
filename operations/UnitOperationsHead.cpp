// Identification of a connected unit: the head record.
#include "operations/HeadRecord.h"
#include "operations/UnitOperations.h"

#include <algorithm>
#include <cstring>

namespace {

// The answer's byte i, or 0xFF (not set) past what the unit sent.
uint8_t AnswerByte(const CTKZlink& link, int i) { return i < link.ReceivedLength ? link.ReceiveData[i] : 0xFF; }

// SetAddress, load the page buffer, SetAddress again, read n bytes. The bytes
// land in `out`; bytes the unit did not send read 0xFF.
int ReadBytes(CTKZlink& link, uint32_t address, int n, uint8_t* out) {
    // Any failing step returns phaseRetry before the copy loop, so `out` is written only after all
    // four exchanges have succeeded.
    if (link.SetAddress(address) != 0) return phaseRetry;
    if (link.SendCommand(cmdLoadBuffer) != lsOk) return phaseRetry;
    if (link.SetAddress(address) != 0) return phaseRetry;
    // The count travels as one byte, so 256 would go out as 0; ProbePageSize sends that 0 itself
    // to ask for a full 256-byte page.
    if (link.SendCommandByte(cmdReadBytes, static_cast<uint8_t>(n)) != lsOk) return phaseRetry;
    for (int i = 0; i < n; ++i) out[i] = AnswerByte(link, i);
    return phaseDone;
}

} // namespace

// The flash size decides the width of addresses from here on.
void UnitOperations::SetTop(int top) {
    Head.TopAddress = top;
    // Head.Family must be set before this runs, because familySh2 takes four bytes whatever its
    // size. For the others, a top of 0xFF00 still fits two bytes, while 0x10000 needs three.
    link.AddressBytes = Head.Family == familySh2 ? 4 : top >= 0x10000 ? 3 : 2;
}

int UnitOperations::ReadHead() {
    // The results of an earlier unit are cleared first, so that an early phaseRetry cannot leave
    // them behind. Locked = 1 and FuseErrors = 0 are the values PlanUploadChecks lets pass; they
    // stay in force for units whose fuses are not read.
    Head.TableStatus = -1;
    Head.InfoStatus = -1;
    Head.FusesRead = -1;
    Head.CommandSet = -1;
    Head.TopAddress = 0;
    Head.Locked = 1;
    Head.FuseErrors = 0;

    if (link.SendCommand(cmdIdentify) != lsOk) return phaseRetry;
    const int n = link.ReceivedLength;
    // This points into the link's receive buffer, which the next exchange overwrites. The
    // descriptor bytes are therefore copied out below before a family reader sends its first
    // command.
    const uint8_t* answer = link.ReceiveData;
    int top;
    Head.Family = familyAvr;
    if (n == 1) {
        // The one-byte answer leads to the start of the last 256-byte page: 127 gives 127 * 512 +
        // 256 = 0xFF00, for a flash that ends at 0x10000.
        top = answer[0] * 512 + 256;
    } else {
        // The longer answer counts 256-byte pages, low byte first: 0x00, 0x02 is 0x200 pages and
        // gives 0x20000.
        top = (answer[0] + 256 * answer[1]) * 256;
        // Byte 8 is the one stored below as CpuType. An answer too short to hold it, or a value
        // outside both ranges, leaves the unit in familyAvr.
        if (n >= 9 && answer[8] >= 96 && answer[8] <= 127) Head.Family = familyDsPic;
        else if (n >= 9 && answer[8] >= 128 && answer[8] <= 159) Head.Family = familySh2;
    }
    if (Head.Family == familyAvr) return ReadHeadAvr(top);

    uint8_t d[14];
    for (int i = 0; i < 14; ++i) d[i] = AnswerByte(link, i);
    auto& e = Head.ExtDescriptor;
    e.FlashPages = static_cast<uint16_t>(d[0] | d[1] << 8);
    e.BlVersion = d[2];
    e.BlPages = d[3];
    e.HwKey = static_cast<uint16_t>(d[4] | d[5] << 8);
    e.Reserved6 = d[6];
    e.CustomerVersion = d[7];
    e.CpuType = d[8];
    e.CpuVariant = d[9];
    e.DeviceId = static_cast<uint16_t>(d[10] | d[11] << 8);
    e.Reserved12 = d[12];
    e.Reserved13 = d[13];
    return Head.Family == familyDsPic ? ReadHeadDspic(top) : ReadHeadSh2(top);
}

// Returns 255 for a blank descriptor, 8 for an impossible one and 0 for a usable one.
int UnitOperations::CheckAvrDescriptor() const {
    const auto& a = Head.AvrDescriptor;
    // The blank test has to come first: a blank BlPages of 0xFF is also above 32 and would
    // otherwise be reported as corrupted.
    if (a.BlVersion == 0xFF && a.BlPages == 0xFF && a.HwKey == 0xFFFF && a.CustomerVersion == 0xFF && a.CpuType == 0xFF)
        return 255;
    return a.BlPages > 32 ? 8 : 0;
}

int UnitOperations::CheckExtDescriptor() const {
    const auto& e = Head.ExtDescriptor;
    // The boot section may take at most 32 pages and at most half the flash, so 8 boot pages need
    // at least 16 flash pages. A blank descriptor has no code of its own here: its BlPages of 0xFF
    // yields 8.
    return (e.BlPages > 32 || e.FlashPages < 2 * e.BlPages) ? 8 : 0;
}

int UnitOperations::CheckInfo() const { return CheckInfoBytes(Head.Info.bytes); }

void UnitOperations::IdentifyCpu(int cpuType) {
    const auto id = LookupCpu(cpuType, Head.Family, Head.ExtDescriptor.CpuVariant, Head.ExtDescriptor.DeviceId);
    CopyText(Head.CpuName, id.name.c_str(), sizeof Head.CpuName);
    // A negative size is kept as it is; IdentifyRest takes it as the cue to call ProbePageSize.
    Head.PageSize = id.pageSize;
}

int UnitOperations::ProbePageSize() {
    auto readPage = [this] {
        return link.SetAddress(0) == 0 && link.SendCommand(cmdLoadBuffer) == lsOk &&
               link.SendCommandByte(cmdReadBytes, 0) == lsOk;
    };
    if (!readPage()) return phaseRetry;
    if (link.ReceivedLength < 256) {
        Head.PageSize = link.ReceivedLength;
        return phaseDone;
    }
    std::array<uint8_t, 256> first{};
    // The first answer must be saved, since the second readPage overwrites ReceiveData.
    std::memcpy(first.data(), link.ReceiveData, 256);
    std::array<uint8_t, 256> inverted{};
    // An inverted byte differs from its counterpart whatever the page holds, so a filled position
    // cannot match `first` by chance.
    for (int i = 0; i < 256; ++i) inverted[i] = static_cast<uint8_t>(~first[i]);
    if (link.SetAddress(0) != 0 || link.SendFrame(cmdFillBuffer, 256, inverted.data()) != lsOk) return phaseRetry;
    if (!readPage()) return phaseRetry;
    int i = 0;
    while (i < 256 && link.ReceiveData[i] == first[i]) ++i;
    if (i == 256) {
        Head.PageSize = 256;
        return phaseDone;
    }
    // Past the first difference no byte may match again; a mixed pattern is no clear boundary, and
    // the identification is retried.
    for (int k = i + 1; k < 256; ++k)
        if (link.ReceiveData[k] == first[k]) return phaseRetry;
    Head.PageSize = i + 1;
    return phaseDone;
}

// Sizes the image to the application area and pages it with the unit's page size.
bool UnitOperations::SizeImage(int applicationBytes) {
    // Callers rule out negative sizes beforehand; one would turn into a huge unsigned size here.
    if (!image.Resize(static_cast<uint32_t>(applicationBytes))) return false;
    PageHex(image, Head.PageSize);
    return true;
}

// The steps every family shares once the info block is in: processor, HW
// table, page size, info check and the image.
int UnitOperations::IdentifyRest(int applicationBytes) {
    HEAD_RECORD& h = Head;
    // This sets PageSize, so it must precede the probe, and both must precede SizeImage, which
    // pages the image with that value.
    IdentifyCpu(h.CpuType());
    IdentifyHw(h, h.HwKey(), h.CustomerVersion());
    if (h.PageSize < 0 && ProbePageSize() != phaseDone) return phaseRetry;
    // A bad info block is recorded but does not stop the identification.
    h.InfoStatus = CheckInfo();
    if (!SizeImage(applicationBytes)) return phaseFail;
    return phaseDone;
}

// The fuse answer, at most `keep` bytes; the rest reads 0xFF.
void UnitOperations::TakeFuses(int keep) {
    // Zero replaces the -1 set by ReadHead and marks the fuses as read.
    Head.FusesRead = 0;
    Head.Fuses.fill(0xFF);
    for (int i = 0; i < std::min(link.ReceivedLength, keep); ++i) Head.Fuses[i] = link.ReceiveData[i];
}

int UnitOperations::ReadHeadAvr(int top) {
    SetTop(top);
    uint8_t d[6];
    // `top` is the start of the last page, so the descriptor fills the last six bytes of flash.
    if (ReadBytes(link, static_cast<uint32_t>(top + 250), 6, d) != phaseDone) return phaseRetry;
    auto& a = Head.AvrDescriptor;
    a.BlVersion = d[0];
    a.BlPages = d[1];
    a.HwKey = static_cast<uint16_t>(d[2] | d[3] << 8);
    a.CustomerVersion = d[4];
    a.CpuType = d[5];
    Head.TableStatus = CheckAvrDescriptor();
    // With top = 0xFF00 and 8 boot pages this is 0x10000 - 0x800 = 0xF800. The info block ends
    // right there, and the application gets what lies below the block.
    const int bootStart = top + 256 - a.BlPages * 256;
    // A boot section as large as the whole flash leaves no room for the info
    // block: the descriptor cannot be right.
    if (Head.TableStatus == 0 && bootStart - info::Size < 0) Head.TableStatus = 8;
    if (Head.TableStatus == 255) {
        CopyText(link.LinkMessage, "HW table is empty");
        return phaseRetry;
    }
    if (Head.TableStatus == 8) {
        CopyText(link.LinkMessage, "HW table is corrupted");
        return phaseRetry;
    }
    // The two lowest bits of the version decide: 18 gives 2 and so command set 1, while 17 gives 1
    // and so command set 0, for which no fuses are read.
    Head.CommandSet = (a.BlVersion & 3) == 2 ? 1 : 0;
    Head.BootStart = bootStart;
    if (ReadBytes(link, static_cast<uint32_t>(bootStart - info::Size), info::Size, Head.Info.bytes.data()) != phaseDone)
        return phaseRetry;
    if (int o = IdentifyRest(bootStart - info::Size); o != phaseDone) return o;
    if (Head.CommandSet == 0) return phaseDone;
    if (link.SendCommand(cmdReadFuses) != lsOk) return phaseRetry;
    TakeFuses(8);
    // Any decoded value other than 3 clears Locked, and PlanUploadChecks then refuses programming
    // outside updater mode.
    Head.Locked = DecodeMemLock(Head.Fuses[1]) == 3 ? 1 : 0;
    Head.FuseErrors = EvaluateAvrFuses(a.CpuType, Head.Fuses);
    return phaseDone;
}

int UnitOperations::ReadHeadDspic(int top) {
    SetTop(top);
    Head.TableStatus = CheckExtDescriptor();
    // Here `top` is the end of flash, not its last page. The result serves both as the address of
    // the packed info block and as the application size.
    const int a = top - Head.ExtDescriptor.BlPages * 256 - info::PackedSize;
    if (Head.TableStatus == 0 && a < 0) Head.TableStatus = 8;
    if (Head.TableStatus == 8) {
        CopyText(link.LinkMessage, "HW table is corrupted");
        return phaseRetry;
    }
    Head.CommandSet = (Head.ExtDescriptor.BlVersion & 3) == 2 ? 1 : 0;
    uint8_t packed[info::PackedSize];
    if (ReadBytes(link, static_cast<uint32_t>(a), info::PackedSize, packed) != phaseDone) return phaseRetry;
    UnpackInfo(packed, Head.Info.bytes);
    if (int o = IdentifyRest(a); o != phaseDone) return o;
    if (Head.CommandSet == 0) return phaseDone;
    if (link.SendCommand(cmdReadFuses) != lsOk) return phaseRetry;
    TakeFuses(16);
    // A set bit means unlocked. A fuse answer too short to reach byte 10 leaves 0xFF there and so
    // counts as unlocked too.
    Head.Locked = (Head.Fuses[10] & 0x02) ? 0 : 1; // GCP
    return phaseDone;
}

int UnitOperations::ReadHeadSh2(int top) {
    SetTop(top);
    Head.TableStatus = CheckExtDescriptor();
    if (Head.TableStatus == 0 && top < static_cast<int>(Sh2InfoBlockEnd))
        Head.TableStatus = 8; // no room for the info block
    if (Head.TableStatus == 8) {
        CopyText(link.LinkMessage, "HW table is corrupted");
        return phaseRetry;
    }
    Head.CommandSet = (Head.ExtDescriptor.BlVersion & 3) == 2 ? 1 : 0;
    // This overrides the bit test: version 19 would give 0 and version 22 would give 1, yet both
    // end as 2.
    if (Head.ExtDescriptor.BlVersion > 18) Head.CommandSet = 2;
    uint8_t packed[info::PackedSize];
    if (ReadBytes(link, Sh2InfoAddress, info::PackedSize, packed) != phaseDone) return phaseRetry;
    UnpackInfo(packed, Head.Info.bytes);
    // The info block has a fixed address in this family, so the image covers the whole flash up to
    // `top`.
    if (int o = IdentifyRest(top); o != phaseDone) return o;
    if (Head.CommandSet != 0) {
        if (link.SendCommand(cmdReadFuses) != lsOk) return phaseRetry;
        Head.FusesRead = 0;
        // One fuse byte is kept and Locked is not derived from it, so it stays 1 for this family.
        Head.Fuses[0] = AnswerByte(link, 0);
    }
    link.SendCommand(cmdSh2Status); // its answer is not used
    return phaseDone;
}
