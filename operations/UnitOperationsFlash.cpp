// Programming sequence: boot sign, pages, verify, boot lock, info block, and
// reading the flash back.
#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "operations/PageChecksums.h"
#include "operations/SerialNumbers.h"
#include "operations/UnitOperations.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// SH-2 units take longer over the flash-changing exchanges of an upload.
constexpr int kSh2FlashTimeoutMs = 220;
// ...and longer still to commit a boot sign or an info block.
constexpr int kSh2CommitTimeoutMs = 1500;

} // namespace

// SH-2 units commit a boot sign or an info block, which takes long.
static int Sh2Commit(CTKZlink& link) {
    ReadTimeoutGuard t(link, kSh2CommitTimeoutMs);
    return link.SendCommandByte(cmdProgramControl, ProgramCommit) != lsOk ? phaseRetry : phaseDone;
}

// Application area length: the image as the read head sized it.
uint32_t UnitOperations::ApplicationLength() const { return image.size; }

uint32_t UnitOperations::InfoAddress() const { return Head.Family == familySh2 ? Sh2InfoAddress : ApplicationLength(); }

int UnitOperations::LockBootSign() {
    const uint32_t L = ApplicationLength();
    if (Head.Family == familyAvr) {
        const uint8_t ff = 0xFF;
        return link.WriteBlockAt(L + info::RunMark, &ff, 1) != 0 ? phaseRetry : phaseDone;
    }
    if (Head.Family == familyDsPic) {
        const uint8_t ff[2] = {0xFF, 0xFF};
        return link.WriteBlockAt(L + info::PackedStateByte, ff, 2) != 0 ? phaseRetry : phaseDone;
    }
    if (Head.Info.bytes[info::RunMark] == 0xFF) return phaseDone;
    {
        ReadTimeoutGuard t(link, kSh2FlashTimeoutMs);
        const uint8_t ff = 0xFF;
        if (link.WriteBlockAt(Sh2InfoAddress + info::PackedRunMark, &ff, 1) != 0) return phaseRetry;
    }
    return Sh2Commit(link);
}

int UnitOperations::UploadFirmware() {
    if (link.SendCommandByte(cmdProgramControl, ProgramStart) != lsOk) return phaseRetry;
    const uint32_t L = ApplicationLength();
    const int P = Head.PageSize;
    if (P <= 0) return phaseFail;
    uint32_t previous = 0xFFFFFFFFu;
    int written = 0, erased = 0, compared = 0;
    const bool changedOnly = ChangedOnlyUpload();
    const size_t pages = (L + static_cast<uint32_t>(P) - 1) / static_cast<uint32_t>(P);
    if (PageFates.size() != pages) PageFates.assign(pages, pageUntouched);
    ReadTimeoutGuard t(link, kSh2FlashTimeoutMs, Head.Family == familySh2);
    for (uint32_t a = 0; a < L; a += static_cast<uint32_t>(P)) {
        if (Stopped()) return phaseDone;
        PhaseDone.store(compared * 3 + erased * 5 + written * (P / 4 + 9));
        const uint8_t* page = image.data.data() + a;
        uint8_t& fate = PageFates[a / static_cast<uint32_t>(P)];
        if (changedOnly) {
            // Found equal before: nothing has written it since.
            if (fate == pageSkipped) continue;
            bool bySums;
            const int c = CheckPage(a, bySums);
            ++compared;
            previous = 0xFFFFFFFFu; // the reads moved the unit's pointer
            if (c == phaseRetry) return phaseRetry;
            if (c == phaseDone) {
                // A page written by an earlier pass stays one the verify checks.
                if (fate == pageUntouched) fate = pageSkipped;
                continue;
            }
        }
        fate = pageWritten;
        if (a + static_cast<uint32_t>(P) > L) {
            if (link.WriteBlockAt(a, page, static_cast<int>(L - a)) != 0) return phaseRetry;
        } else if (image.pageMap[a / static_cast<uint32_t>(P)]) {
            const int w = (a == 0 && Head.Family == familyDsPic) ? link.WriteDsPicFirstPage(page, P)
                                                                 : link.WritePage(a, previous, page, P);
            if (w != 0) return phaseRetry;
            previous = a + static_cast<uint32_t>(P);
            ++written;
        } else {
            if (link.SetAddress(a, AddressErasePage) != 0) return phaseRetry;
            previous = a;
            ++erased;
        }
    }
    PhaseDone.store(changedOnly ? PhaseWeight[3].load() : erased * 5 + written * (P / 4 + 9));
    return phaseDone;
}

// Bytes of a page that the verify does not compare with the image.
namespace {
// The bootloader keeps its own reset vector in the first 8 bytes on dsPIC and SH-2.
constexpr int kResetVector = 8;
} // namespace

// One page of the flash against the image, by the rules of the unit's verify:
// BASIC units by reading it, the others by its checksums where they can.
// phaseDone when equal, phaseMismatch, or phaseRetry. `bySums` tells whether
// the checksums decided.
int UnitOperations::CheckPage(uint32_t a, bool& bySums) {
    const uint32_t L = ApplicationLength();
    const int P = Head.PageSize;
    const bool dspic = Head.Family == familyDsPic;
    const uint32_t sh2InfoPage = Sh2InfoBlockEnd - static_cast<uint32_t>(P);
    bySums = false;
    if (Head.CommandSet == 0) {
        if (link.ReadBlock(a, P) != 0) return phaseRetry;
        const uint32_t n = a + static_cast<uint32_t>(P) >= L ? L - a : static_cast<uint32_t>(P);
        // A short answer leaves old bytes behind: never compare those.
        if (link.ReceivedLength < P) return phaseRetry;
        uint8_t got[256];
        std::memcpy(got, link.ReceiveData, static_cast<size_t>(P));
        if (a == 0 && Head.Family != familyAvr) std::memcpy(got, image.data.data(), kResetVector);
        if (Head.Family == familySh2 && a == sh2InfoPage)
            std::memcpy(got + P - info::PackedSize, image.data.data() + a + P - info::PackedSize, info::PackedSize);
        return std::memcmp(got, image.data.data() + a, n) == 0 ? phaseDone : phaseMismatch;
    }
    // A dsPIC keeps no fourth byte of a program word.
    auto ignored = [dspic](int offset) { return dspic && (offset & 3) == 3; };
    auto sameBytes = [&](int from, int to) {
        if (link.ReceivedLength < to) return phaseRetry;
        for (int o = from; o < to; ++o)
            if (!ignored(o) && link.ReceiveData[o] != image.data[a + o]) return phaseMismatch;
        return phaseDone;
    };
    if (a == 0 && Head.Family != familyAvr) {
        if (link.ReadBlock(a, P) != 0) return phaseRetry;
        return sameBytes(kResetVector, P) == phaseDone ? phaseDone : phaseMismatch;
    }
    if (Head.Family == familySh2 && a == sh2InfoPage) {
        if (link.ReadBlock(a, P) != 0) return phaseRetry;
        return sameBytes(0, P - info::PackedSize) == phaseDone ? phaseDone : phaseMismatch;
    }
    if (a + static_cast<uint32_t>(P) >= L) {
        if (link.ReadBlock(a, P) != 0) return phaseRetry;
        return sameBytes(0, static_cast<int>(L - a)) == phaseDone ? phaseDone : phaseMismatch;
    }
    if (link.ReadBlockCrc(a) != 0) return phaseRetry;
    bySums = true;
    const PageSums want = PageChecksums(image.data.data() + a, P, dspic);
    auto word = [this](int i) {
        return static_cast<uint16_t>(link.ReceiveData[2 * i] | link.ReceiveData[2 * i + 1] << 8);
    };
    return link.ReceivedLength >= 6 && word(0) == want[0] && word(1) == want[1] && word(2) == want[2] ? phaseDone
                                                                                                      : phaseMismatch;
}

int UnitOperations::WalkPages(int cost, int extra, const std::function<int(uint32_t address, uint32_t length)>& visit) {
    const uint32_t L = ApplicationLength();
    const int P = Head.PageSize;
    if (P <= 0) return phaseFail;
    const uint32_t page = static_cast<uint32_t>(P);
    for (uint32_t a = 0; a < L; a += page) {
        if (Stopped()) return phaseDone;
        PhaseDone.store(static_cast<int>(a / page) * cost);
        if (const int r = visit(a, std::min(page, L - a)); r != phaseDone) return r;
    }
    PhaseDone.store(static_cast<int>((L + page - 1) / page) * cost + extra);
    return phaseDone;
}

int UnitOperations::VerifyBasic() {
    return WalkPages(Head.PageSize / 4 + 3, 0, [this](uint32_t a, uint32_t) {
        bool bySums;
        return CheckPage(a, bySums);
    });
}

int UnitOperations::VerifyAdvanced() {
    const uint32_t P = static_cast<uint32_t>(Head.PageSize);
    return WalkPages(3, Head.PageSize / 4, [this, P](uint32_t a, uint32_t) {
        // A page a changed-only upload left alone was compared just as here.
        if (!PageFates.empty() && PageFates[a / P] == pageSkipped) return int{phaseDone};
        bool bySums;
        const int r = CheckPage(a, bySums);
        if (r == phaseMismatch && bySums && link.ReadBlock(a, Head.PageSize) != 0) return int{phaseRetry};
        return r;
    });
}

// The whole flash against the image, writing nothing: counts the pages that
// differ and keeps the first.
int UnitOperations::CompareFlash() {
    DifferingPages = 0;
    FirstDifference = 0;
    return WalkPages(Head.CommandSet == 0 ? Head.PageSize / 4 + 3 : 3, 0, [this](uint32_t a, uint32_t) {
        bool bySums;
        const int r = CheckPage(a, bySums);
        if (r == phaseRetry) return r;
        if (r == phaseMismatch && DifferingPages++ == 0) FirstDifference = a;
        return int{phaseDone};
    });
}

int UnitOperations::LockFuses() {
    if (Head.CommandSet == 0 || Head.Family != familyAvr) return phaseDone;
    const uint8_t lock = Head.Fuses[1];
    if ((lock & 0x30) == 0) return phaseDone; // boot section already locked
    const uint8_t v = static_cast<uint8_t>((lock | 0xC0) & 0xCF);
    if (link.SendCommandWord(cmdWriteLock, static_cast<uint16_t>(v | (static_cast<uint8_t>(~v) << 8))) != lsOk)
        return phaseRetry;
    platform::SleepMs(6);
    if (link.SendCommand(cmdReadFuses) != lsOk) return phaseRetry;
    Head.FusesRead = 0;
    for (int i = 0; i < link.ReceivedLength && i < 8; ++i) Head.Fuses[i] = link.ReceiveData[i];
    return (Head.Fuses[1] & 0x30) != 0 ? phaseRetry : phaseDone;
}

int UnitOperations::FinishBoot() {
    auto& b = Head.Info.bytes;
    b[info::RunMark] = info::RunMarkStable;
    bool noSerial = true;
    for (int i = 0; i < serial::Size; ++i) noSerial = noSerial && b[info::SerialNumber + i] == 0xFF;
    if (noSerial || (Head.InfoStatus > 0 && Head.InfoStatus != 255 && (Head.InfoStatus & 0x04))) {
        const auto made = NewSerialNumber(Current.Context.TestLevel);
        std::memcpy(&b[info::SerialNumber], made.data(), made.size());
    }
    const uint32_t now = static_cast<uint32_t>(platform::NowSeconds());
    for (int i = 0; i < 4; ++i) b[info::LastProgTime + i] = static_cast<uint8_t>(now >> (8 * i));
    const VERSION_MARK mark = MarkOfFile(Current.FileName, Current.Context.Mode);
    MarkToBytes(mark, &b[info::FirmwareMark]);

    uint8_t block[info::Size];
    int size;
    if (Head.Family == familyAvr) {
        const auto& d = Head.AvrDescriptor;
        const uint8_t copy[6] = {
            d.BlVersion,       d.BlPages, static_cast<uint8_t>(d.HwKey), static_cast<uint8_t>(d.HwKey >> 8),
            d.CustomerVersion, d.CpuType};
        std::memcpy(&b[info::DescriptorCopy], copy, sizeof copy);
        b[info::CustomerCopy] = d.CustomerVersion;
        std::memcpy(block, b.data(), info::Size);
        size = info::Size;
    } else {
        PackInfo(b, block);
        std::memcpy(block + info::PackedResetVector, image.data.data(), kResetVector);
        size = info::PackedSize;
    }
    const uint32_t address = InfoAddress();

    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
        if (attempt > 0) platform::SleepMs(30);
        {
            ReadTimeoutGuard t(link, kSh2FlashTimeoutMs, Head.Family == familySh2);
            if (link.WriteBlockAt(address, block, size) != 0) return phaseRetry;
        }
        if (link.SetAddress(address) != 0 || link.SetAddress(address, AddressReloadBuffer) != 0) return phaseRetry;
        bool readBack = false;
        for (int tryRead = 0; tryRead < 3 && !readBack; ++tryRead) {
            if (tryRead > 0) platform::SleepMs(30);
            if (link.SetAddress(address) != 0) return phaseRetry;
            const int s = link.SendCommandByte(cmdReadBytes, static_cast<uint8_t>(size));
            if (s == lsAckOutOfSequence || s == lsPortGone) return phaseRetry;
            readBack = s == lsOk;
        }
        written = readBack && link.ReceivedLength >= size;
        for (int i = 0; written && i < size; ++i) {
            // A dsPIC keeps no fourth byte of a program word; the verify
            // ignores it too.
            if (Head.Family == familyDsPic && ((address + static_cast<uint32_t>(i)) & 3) == 3) continue;
            written = link.ReceiveData[i] == block[i];
        }
    }
    if (!written) return phaseRetry;
    // The record now says what the unit holds, as a new head read would.
    if (Head.Family != familyAvr) UnpackInfo(block, b);
    Head.InfoStatus = CheckInfo();
    return Head.Family == familySh2 ? Sh2Commit(link) : phaseDone;
}

int UnitOperations::DownloadFirmware() { return ReadFlash(image); }

int UnitOperations::ReadFlash(THexFile& into) {
    if (into.data.size() < ApplicationLength()) return phaseFail;
    return WalkPages(Head.PageSize / 4 + 3, 0, [this, &into](uint32_t a, uint32_t n) {
        if (link.ReadBlock(a, Head.PageSize) != 0) return int{phaseRetry};
        // A short answer would put stale bytes into the file: read the page again.
        if (link.ReceivedLength < static_cast<int>(n)) return int{phaseRetry};
        std::memcpy(into.data.data() + a, link.ReceiveData, n);
        return int{phaseDone};
    });
}
