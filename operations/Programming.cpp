// Programming sequence: boot sign, pages, verify, boot lock, info block, and
// reading the flash back.
#include "link/TKZchan.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The family's read time-out around flash-changing exchanges; restored on scope exit.
class Sh2FlashTimeout {
public:
    // Does nothing for other families, so callers can declare it without checking the family
    // first.
    Sh2FlashTimeout(CTKZchan& ch, int ms) : ch(ch), active(ch.Family == familySh2) {
        if (active) ch.SetReadTimeout(ms);
    }
    // Sets a fixed 500, not the value found on entry, so a scope nested in another would end the
    // outer time-out early.
    ~Sh2FlashTimeout() {
        if (active) ch.SetReadTimeout(500);
    }

private:
    CTKZchan& ch;
    bool active;
};

// The unit's packed info block lives here on SH-2 units.
constexpr uint32_t kSh2InfoAddress = 4052;

} // namespace

// The last number after "PC" wins, and BENCH_STAGE counts only while no level is set yet. "PC 12"
// gives 12, "PC 0x10" gives 16, "PC 300" gives 251, and "PC" without a number changes nothing.
uint8_t ReadTestLevel() {
    std::ifstream in(platform::DriveC() / "test_tovik.txt", std::ios::binary);
    if (!in) return 0;
    int level = -1;
    std::string line;
    while (std::getline(in, line)) {
        // Lines longer than 254 characters are read in pieces, as the tool always did.
        for (size_t start = 0; start == 0 || start < line.size(); start += 254) {
            std::string piece = line.substr(start, 254);
            if (piece == "BENCH_STAGE" || piece == "BENCH_STAGE\r") {
                if (level < 0) level = 250;
            } else if (auto p = piece.find("PC"); p != std::string::npos) {
                const char* s = piece.c_str() + p + 2;
                while (*s == ' ' || *s == '\t') ++s;
                char* end = nullptr;
                long v = std::strtol(s, &end, 0);
                if (end != s) level = (v >= 1 && v <= 249) ? static_cast<int>(v) : 251;
            }
            if (piece.size() < 254) break;
        }
    }
    return level < 0 ? 0 : static_cast<uint8_t>(level);
}

// SH-2 units commit a boot sign or info block with 0xAA, which takes long.
static int Sh2Commit(CTKZchan& ch) {
    // The normal 500 comes back before the result is looked at, so a failed commit leaves it
    // restored too.
    ch.SetReadTimeout(1500);
    const int s = ch.SendCommandByte(0x0A, 0xAA);
    ch.SetReadTimeout(500);
    return s != lsOk ? 1 : 0;
}

// Application area length: the image as the read head sized it.
static uint32_t ApplicationLength(const CTKZchan& ch) { return ch.image.size; }

// On AVR and dsPIC the block starts right behind the image, because ReadHead sizes the image to
// end there. On SH-2 it lies inside the image.
static uint32_t InfoAddress(const CTKZchan& ch) {
    return ch.Family == familySh2 ? kSh2InfoAddress : ApplicationLength(ch);
}

// Clears the run mark to 0xFF before pages change. FinishBoot puts RunMarkStable back, so an
// upload broken off between the two leaves the unit without the stable mark.
int CTKZchan::LockBootSign() {
    const uint32_t L = ApplicationLength(*this);
    if (Family == familyAvr) {
        const uint8_t ff = 0xFF;
        return WriteBlockAt(L + info::RunMark, &ff, 1) != 0 ? 1 : 0;
    }
    if (Family == familyDsPic) {
        const uint8_t ff[2] = {0xFF, 0xFF};
        return WriteBlockAt(L + 40, ff, 2) != 0 ? 1 : 0;
    }
    // The mark is already clear: this saves the write and the slow commit.
    if (Info.bytes[info::RunMark] == 0xFF) return 0;
    {
        // The block ends this scope before Sh2Commit sets its own, longer time-out.
        Sh2FlashTimeout t(*this, 220);
        const uint8_t ff = 0xFF;
        if (WriteBlockAt(kSh2InfoAddress + 41, &ff, 1) != 0) return 1;
    }
    return Sh2Commit(*this);
}

// Writes the pages that pageMap marks and passes the others to the unit as an address with 0x20,
// counted as erased. A stop returns 0 just like success, so the caller has to look at StopRequest
// itself.
int CTKZchan::UploadFirmware() {
    if (SendCommandByte(0x0A, 0xA0) != lsOk) return 1;
    const uint32_t L = ApplicationLength(*this);
    const int P = PageSize;
    if (P <= 0) return 2;
    // After a written page this is the address right behind it, after an erased one that page's
    // own address. With P = 128, writing page 256 leaves 384, equal to the next a; erasing it
    // leaves 256, which differs.
    uint32_t previous = 0xFFFFFFFFu;
    int written = 0, erased = 0;
    for (uint32_t a = 0; a < L; a += static_cast<uint32_t>(P)) {
        if (StopRequest.load(std::memory_order_acquire)) return 0;
        // An erased page weighs 5, a written one P / 4 + 9. With P = 128, three written and two
        // erased pages make 3 * 41 + 10 = 133.
        PhaseDone.store(erased * 5 + written * (P / 4 + 9));
        Sh2FlashTimeout t(*this, 220);
        // A last page cut short by L is sent whatever pageMap says, and only up to L, since the
        // info block follows there on AVR and dsPIC. L = 1000 and P = 128 send 104 bytes from 896.
        if (a + static_cast<uint32_t>(P) > L) {
            if (WriteBlockAt(a, image.data.data() + a, static_cast<int>(L - a)) != 0) return 1;
        } else if (image.pageMap[a / static_cast<uint32_t>(P)]) {
            if (WritePage(a, previous, image.data.data() + a, P) != 0) return 1;
            previous = a + static_cast<uint32_t>(P);
            ++written;
        } else {
            if (SetAddress(a, 0x20) != 0) return 1;
            previous = a;
            ++erased;
        }
    }
    PhaseDone.store(erased * 5 + written * (P / 4 + 9));
    return 0;
}

// Reads each page back and compares it with the image. Returns -1 for a difference, 1 when the
// exchange fails, 2 without a page size, and 0 for a match but also for a stop.
int CTKZchan::VerifyBasic() {
    const uint32_t L = ApplicationLength(*this);
    const int P = PageSize;
    if (P <= 0) return 2;
    const int pages = static_cast<int>((L + P - 1) / P);
    for (uint32_t a = 0; a < L; a += static_cast<uint32_t>(P)) {
        if (StopRequest.load(std::memory_order_acquire)) return 0;
        PhaseDone.store(static_cast<int>(a / P) * (P / 4 + 3));
        if (ReadBlock(a, P) != 0) return 1;
        const uint32_t n = a + static_cast<uint32_t>(P) >= L ? L - a : static_cast<uint32_t>(P);
        // A short answer leaves old bytes behind: never compare those.
        if (ReceivedLength < P) return 1;
        uint8_t got[256];
        // The comparison works on a copy, so that areas that differ by design can be overlaid with
        // image bytes while ReceiveData stays as received. The copy holds 256 bytes, so P must not
        // be larger.
        std::memcpy(got, ReceiveData, static_cast<size_t>(P));
        if (a == 0 && Family != familyAvr)
            std::memcpy(got, image.data.data(), 8); // the bootloader keeps its own reset vector there
        // This is the page that ends at 4096. With P = 256 it starts at 3840, and its bytes from
        // 212 on are the block at 4052.
        if (Family == familySh2 && a == static_cast<uint32_t>(4096 - P))
            std::memcpy(got + P - 44, image.data.data() + a + P - 44, 44); // the info block
        if (std::memcmp(got, image.data.data() + a, n) != 0) return -1;
    }
    PhaseDone.store(pages * (P / 4 + 3));
    return 0;
}

// Compares checksums for full inner pages, which needs only a short answer per page. Pages with
// areas that may differ, and the last page, are read and compared byte by byte. Return values are
// those of VerifyBasic.
int CTKZchan::VerifyAdvanced() {
    const uint32_t L = ApplicationLength(*this);
    const int P = PageSize;
    if (P <= 0) return 2;
    const bool dspic = Family == familyDsPic;
    auto ignored = [dspic](int offset) { return dspic && (offset & 3) == 3; };
    auto sameBytes = [&](uint32_t a, int from, int to) {
        // A short answer counts as a difference here, while VerifyBasic reports it as a failed
        // exchange.
        if (ReceivedLength < to) return false;
        for (int o = from; o < to; ++o)
            if (!ignored(o) && ReceiveData[o] != image.data[a + o]) return false;
        return true;
    };
    const int pages = static_cast<int>((L + P - 1) / P);
    for (uint32_t a = 0; a < L; a += static_cast<uint32_t>(P)) {
        if (StopRequest.load(std::memory_order_acquire)) return 0;
        PhaseDone.store(static_cast<int>(a / P) * 3);
        if (a == 0 && Family != familyAvr) {
            if (ReadBlock(a, P) != 0) return 1;
            // Starts at 8 because the first 8 bytes hold the bootloader's own reset vector.
            if (!sameBytes(a, 8, P)) return -1;
        } else if (Family == familySh2 && a == static_cast<uint32_t>(4096 - P)) {
            if (ReadBlock(a, P) != 0) return 1;
            if (!sameBytes(a, 0, P - 44)) return -1;
        } else if (a + static_cast<uint32_t>(P) < L) {
            if (ReadBlockCrc(a) != 0) return 1;
            uint8_t all[256], even[128], odd[128];
            const uint8_t* page = image.data.data() + a;
            // Must zero the same bytes as the unit does, or intact dsPIC pages would be reported
            // as different. The even bytes need no mask, since the ignored offsets 3, 7, 11 are
            // all odd.
            for (int o = 0; o < P; ++o) all[o] = ignored(o) ? 0 : page[o];
            for (int k = 0; k < P / 2; ++k) {
                even[k] = page[2 * k];
                odd[k] = (dspic && (k & 1)) ? 0 : page[2 * k + 1];
            }
            const uint16_t c0 = FrameCrc(all, static_cast<size_t>(P));
            const uint16_t c1 = FrameCrc(even, static_cast<size_t>(P / 2));
            const uint16_t c2 = FrameCrc(odd, static_cast<size_t>(P / 2));
            // Low byte first: 0x34, 0x12 gives 0x1234.
            auto word = [this](int i) { return static_cast<uint16_t>(ReceiveData[2 * i] | ReceiveData[2 * i + 1] << 8); };
            if (ReceivedLength < 6 || word(0) != c0 || word(1) != c1 || word(2) != c2) {
                // The verdict stays -1 whatever this read brings; it leaves the page's bytes in
                // ReceiveData, in place of the checksums.
                if (ReadBlock(a, P) != 0) return 1;
                return -1;
            }
        } else {
            if (ReadBlock(a, P) != 0) return 1;
            if (!sameBytes(a, 0, static_cast<int>(L - a))) return -1;
        }
    }
    PhaseDone.store(pages * 3 + P / 4);
    return 0;
}

int CTKZchan::LockFuses() {
    if (CommandSet == 0 || Family != familyAvr) return 0;
    const uint8_t lock = Fuses[1];
    if ((lock & 0x30) == 0) return 0;
    // Clears bits 4 and 5 and sets the top two, keeping the rest: 0xFF becomes 0xCF.
    const uint8_t v = static_cast<uint8_t>((lock | 0xC0) & 0xCF);
    // The high byte carries the complement of the low one: 0xCF is sent as 0x30CF.
    if (SendCommandWord(0x06, static_cast<uint16_t>(v | (static_cast<uint8_t>(~v) << 8))) != lsOk) return 1;
    platform::SleepMs(6);
    if (SendCommand(0x05) != lsOk) return 1;
    FusesRead = 0;
    // Success is judged from what the unit reports back. An answer too short to reach byte 1
    // leaves the old lock value there, with its bits still set, and so counts as failure.
    for (int i = 0; i < ReceivedLength && i < 8; ++i) Fuses[i] = ReceiveData[i];
    return (Fuses[1] & 0x30) != 0 ? 1 : 0;
}

// Completes the info block and writes it last, because it carries the stable run mark. The block
// is read back and compared, with up to three writes.
int CTKZchan::FinishBoot() {
    auto& b = Info.bytes;
    b[info::RunMark] = info::RunMarkStable;
    bool noSerial = true;
    for (int i = 0; i < 8; ++i) noSerial = noSerial && b[info::SerialNumber + i] == 0xFF;
    // An existing serial number survives reprogramming unless bit 0x04 of InfoStatus is set. The
    // values -1 (not read) and 255 have that bit set too, so they are ruled out first.
    if (noSerial || (InfoStatus > 0 && InfoStatus != 255 && (InfoStatus & 0x04))) {
        const auto now = platform::LocalCalendar(platform::NowSeconds());
        b[45] = static_cast<uint8_t>(now.year - 2000);
        b[44] = static_cast<uint8_t>(now.month);
        b[43] = static_cast<uint8_t>(now.day);
        b[42] = static_cast<uint8_t>(now.hour);
        b[41] = static_cast<uint8_t>(now.minute);
        b[40] = static_cast<uint8_t>(now.second);
        b[39] = ReadTestLevel();
        b[38] = static_cast<uint8_t>(platform::Random() & 0xFF);
    }
    const uint32_t now = static_cast<uint32_t>(platform::NowSeconds());
    for (int i = 0; i < 4; ++i) b[info::LastProgTime + i] = static_cast<uint8_t>(now >> (8 * i));
    const VERSION_MARK mark = MarkOfFile(FileName);
    MarkToBytes(mark, &b[info::FirmwareMark]);

    uint8_t block[48];
    int size;
    if (Family == familyAvr) {
        const auto& d = AvrDescriptor;
        const uint8_t copy[6] = {d.BlVersion, d.BlPages, static_cast<uint8_t>(d.HwKey),
                                 static_cast<uint8_t>(d.HwKey >> 8), d.CustomerVersion, d.CpuType};
        std::memcpy(&b[info::DescriptorCopy], copy, 6);
        b[info::CustomerCopy] = d.CustomerVersion;
        std::memcpy(block, b.data(), 48);
        size = 48;
    } else {
        PackInfo(b, block);
        // Address 0 holds the bootloader's own reset vector on these families, so the image's
        // first 8 bytes are kept at the head of the block.
        std::memcpy(block, image.data.data(), 8);
        size = 44;
    }
    const uint32_t address = InfoAddress(*this);

    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt) {
        if (attempt > 0) platform::SleepMs(30);
        {
            Sh2FlashTimeout t(*this, 220);
            if (WriteBlockAt(address, block, size) != 0) return 1;
        }
        // Loads the page buffer from flash, so that the comparison sees what was stored.
        if (SetAddress(address) != 0 || SetAddress(address, 0x10) != 0) return 1;
        bool readBack = false;
        for (int tryRead = 0; tryRead < 3 && !readBack; ++tryRead) {
            if (tryRead > 0) platform::SleepMs(30);
            if (SetAddress(address) != 0) return 1;
            const int s = SendCommandByte(0x09, static_cast<uint8_t>(size));
            // Only this result gives up at once; other failures repeat the read, up to three
            // times.
            if (s == lsAckOutOfSequence) return 1;
            readBack = s == lsOk;
        }
        // A failed or short read counts as not written and leads to another write.
        written = readBack && ReceivedLength >= size;
        for (int i = 0; written && i < size; ++i) {
            // A dsPIC keeps no fourth byte of a program word; the verify
            // ignores it too.
            if (Family == familyDsPic && ((address + static_cast<uint32_t>(i)) & 3) == 3) continue;
            written = ReceiveData[i] == block[i];
        }
    }
    if (!written) return 1;
    // The commit comes only after the block has read back correctly.
    return Family == familySh2 ? Sh2Commit(*this) : 0;
}

// Fills the image, which ReadHead must have sized, from the unit's flash. A stop returns 0 with
// the remaining pages unread, so check StopRequest before using the image.
int CTKZchan::DownloadFirmware() {
    const uint32_t L = ApplicationLength(*this);
    const int P = PageSize;
    if (P <= 0) return 2;
    const int pages = static_cast<int>((L + P - 1) / P);
    for (uint32_t a = 0; a < L; a += static_cast<uint32_t>(P)) {
        if (StopRequest.load(std::memory_order_acquire)) return 0;
        PhaseDone.store(static_cast<int>(a / P) * (P / 4 + 3));
        if (ReadBlock(a, P) != 0) return 1;
        // A whole page is requested even at the end, but only the bytes up to L are kept: 104 of
        // 128 for L = 1000.
        const uint32_t n = a + static_cast<uint32_t>(P) > L ? L - a : static_cast<uint32_t>(P);
        // A short answer would put stale bytes into the file: read the page again.
        if (ReceivedLength < static_cast<int>(n)) return 1;
        std::memcpy(image.data.data() + a, ReceiveData, n);
    }
    PhaseDone.store(pages * (P / 4 + 3));
    return 0;
}
