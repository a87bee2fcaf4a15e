// The unit operations' requests: the firmware source, single bytes and
// blocks, and the step tables of the sequenced operations.
#include "operations/UnitOperations.h"

#include "container/Kavex.h"
#include "container/RunValues.h"
#include "operations/Naming.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace {
constexpr int kRetryWaitMs = 30;
// Step value of a table row that ends the request with success.
constexpr int kDone = -1;
} // namespace

// ---- firmware source ----

// The firmware of an upload: the file, or in updater and tester mode the
// entry of the running program's package.
int LoadFirmware(THexFile& image, const std::string& path, const RunContext& context) {
    if (context.Mode != modeUpdater && context.Mode != modeTester) return LoadHex(image, path);
    image.format = hexUnknown;
    CKavex& package = ProcessPackage();
    std::optional<std::vector<uint8_t>> text = package.Extract("", context.PackageEntry);
    if (!text) text = package.Extract("\\KAVEX", context.PackageEntry);
    if (!text) {
        // An entry that is there but does not unpack is damaged, which no
        // lack of memory would explain.
        KAVEX_FILE* folder = package.FindDirectory(nullptr, "\\KAVEX");
        const bool inFolder = folder && folder != &package.root && package.Lookup(folder, context.PackageEntry);
        const bool present = inFolder || package.Lookup(nullptr, context.PackageEntry);
        image.message = present ? "LoadHex: Damaged firmware in the package (" + context.PackageEntry + ") !"
                                : "LoadHex: Not enought memory !";
        return 1;
    }
    return LoadHexText(image, text->data(), text->size(), HexLineRules::Block);
}

// ---- the unit's side of a request ----

UnitOperations::UnitOperations(CTKZchan& channel)
    : ch(channel), link(channel.link), Current(channel.Current), Step(channel.Step), PhaseDone(channel.PhaseDone),
      TotalWeight(channel.TotalWeight), PhaseCount(channel.PhaseCount), PhaseWeight(channel.PhaseWeight),
      PhaseStart(channel.PhaseStart) {}

void UnitOperations::Begin() {
    RetryCount = 0;
    DifferingPages = -1;
    FirstDifference = 0;
    BackupFile.clear();
    PageFates.clear();
    EeFileBytes = -1;
}

void UnitOperations::Forget() { Head.TableStatus = -1; }

void UnitOperations::ResetIdentification() {
    Head.TableStatus = -1;
    Head.InfoStatus = -1;
    Head.FusesRead = -1;
    Head.CommandSet = -1;
}

void UnitOperations::DescribeUnit(UnitState& out) const {
    out.Head = Head;
    out.ImageSize = image.size;
}

void UnitOperations::DescribeOutcome(UnitState& out) const {
    out.DifferingPages = Current.Operation == opVerify ? DifferingPages : -1;
    out.FirstDifference = FirstDifference;
    out.PagesCompared = Head.PageSize > 0 ? static_cast<int>((image.size + Head.PageSize - 1) / Head.PageSize) : 0;
    out.BackupFile = Current.Operation == opUpload ? BackupFile : "";
    out.EeFileBytes = Current.Operation == opWriteEe ? EeFileBytes : -1;
    out.PagesWritten = out.PagesSkipped = -1;
    if (Current.Operation == opUpload && ChangedOnlyUpload()) {
        out.PagesWritten = static_cast<int>(std::count(PageFates.begin(), PageFates.end(), pageWritten));
        out.PagesSkipped = static_cast<int>(std::count(PageFates.begin(), PageFates.end(), pageSkipped));
    }
}

void UnitOperations::RunImmediate() {
    const Request& r = Current;
    switch (r.Operation) {
    case opReadByte: {
        if (link.SetAddress(static_cast<uint32_t>(r.ByteAddress)) != 0) return Finish(3);
        if (link.SendCommand(cmdBeforeByteRead) != lsOk || link.SendCommand(cmdReadByte) != lsOk) return Finish(4);
        Current.ByteValue = link.ReceiveData[0];
        return Finish(0);
    }
    case opWriteByte:
        if (link.SetAddress(static_cast<uint32_t>(r.ByteAddress)) != 0) return Finish(3);
        return Finish(link.SendCommandByte(cmdWriteByte, static_cast<uint8_t>(r.ByteValue)) == lsOk ? 0 : 4);
    case opWriteBlock: {
        const int s = link.SendCommandByte(cmdProgramControl, ProgramStart);
        if (s != lsOk) return Finish(s);
        const long long limit = static_cast<long long>(image.size) + info::Size;
        int length = r.EeLength;
        if (r.EeAddress + static_cast<long long>(length) > limit) length = static_cast<int>(limit - r.EeAddress);
        // Nothing left to write: an empty frame would put a stray 0 byte in flash.
        if (r.EeAddress >= limit || length <= 0) return Finish(0);
        int w;
        {
            ReadTimeoutGuard t(link, 220, Head.Family == familySh2);
            w = link.WriteBlockAt(static_cast<uint32_t>(r.EeAddress), r.Block.data(), length);
        }
        return Finish(w != 0 ? 1 : 0);
    }
    default: return Finish(2, "", "Unknown operation");
    }
}

// ---- sequenced operations ----

// One working step of an operation: the odd step of a phase.
struct UnitOperations::StepRow {
    int step;
    const char* status;  // while it runs; nullptr: the routine sets it
    const char* failure; // ErrorText when the phase fails
    int (UnitOperations::*run)();
    int next;         // the step after success, or kDone
    bool watchesStop; // a long phase: a raised StopRequest ends the thread after it
};

const UnitOperations::StepRow* UnitOperations::StepTable(int op, size_t& rows) {
    static const StepRow upload[] = {
        // Watches the stop: with a backup it reads for long, and a stop
        // must not go on to clear the boot sign.
        {3, "Load HEX", "HEX lodaing - failed...", &UnitOperations::StepLoadHex, 4, true},
        {CTKZchan::UploadFirstWritingStep, "Lock sign of BOOT", "Boot Lock - comunication failed, UNFINISHED...",
         &UnitOperations::StepLockBootSign, 6, false},
        {7, "Uploading firmware", "Uploading - comunication failed, UNFINISHED...", &UnitOperations::StepUpload, 8,
         true},
        {9, "Veryfying firmware", "Verifying - comunication failed, UNFINISHED...", &UnitOperations::StepVerify, 10,
         true},
        {11, nullptr, "Locking fuses - comunication failed, UNFINISHED...", &UnitOperations::StepLockProcessor, 12,
         false},
        {13, "Finish BOOT", "Finish - comunication failed, PROPABLY UNFINISHED...", &UnitOperations::StepFinish, kDone,
         true},
    };
    static const StepRow download[] = {
        {3, nullptr, "", &UnitOperations::StepDownloadWeights, 4, false},
        {5, "Downloading data", "Downloading - comunication failed...", &UnitOperations::StepDownload, 6, true},
        {7, "Store HEX", "Storing HEX file - storing failed...", &UnitOperations::StepStoreHex, kDone, false},
    };
    static const StepRow readEe[] = {
        {3, nullptr, "Downloading EE - comunication failed...", &UnitOperations::StepReadEeWeights, 4, false},
        {5, nullptr, "Downloading EE - comunication failed...", &UnitOperations::StepReadEe, 6, true},
        {7, "Store BIN", "Storing BIN file - storing failed...", &UnitOperations::StepStoreBin, kDone, false},
    };
    static const StepRow writeEe[] = {
        {3, nullptr, "Loading BIN file - failed...", &UnitOperations::StepLoadBin, 4, false},
        {5, nullptr, "Uploading EE - comunication failed...", &UnitOperations::StepWriteEe, kDone, true},
    };
    static const StepRow verify[] = {
        {3, "Load HEX", "HEX lodaing - failed...", &UnitOperations::StepLoadForVerify, 4, false},
        {5, "Veryfying firmware", "Verifying - comunication failed...", &UnitOperations::StepCompare, kDone, true},
    };
    switch (op) {
    case opUpload: rows = std::size(upload); return upload;
    case opVerify: rows = std::size(verify); return verify;
    case opDownload: rows = std::size(download); return download;
    case opReadEe: rows = std::size(readEe); return readEe;
    case opWriteEe: rows = std::size(writeEe); return writeEe;
    default: rows = 0; return nullptr;
    }
}

// Runs the steps of the current request until the pass ends.
void UnitOperations::RunSequenced() {
    if (Step.load() == 0) {
        RetryCount = 0;
        Step.store(1);
    }
    if (Step.load() == 1) {
        SetStatus("Read Head");
        const int outcome = ReadHead();
        if (outcome != phaseDone) {
            PhaseFailed(outcome, "Read Head - comunication failed...", 1);
            return;
        }
        ch.Publish(); // identification complete
        Step.store(2);
    }
    if (Current.Operation == opReadHead) return Finish(0);

    size_t count = 0;
    const StepRow* table = StepTable(Current.Operation, count);
    for (;;) {
        // Given up by the front end (it said so to the operator): no further
        // phase starts, above all none that writes to the unit.
        if (ch.Busy.load(std::memory_order_acquire) != Current.Seq) return;
        const int step = Step.load();
        if (step % 2 == 0) {
            RetryCount = 0;
            PhaseDone.store(0);
            Step.store(step + 1);
            continue;
        }
        const StepRow* row = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (table[i].step == step) row = &table[i];
        if (row == nullptr) return Finish(2, "", "Unknown operation step");

        if (row->status) SetStatus(row->status);
        NextStep = row->next;
        FailureText = nullptr;
        const int outcome = (this->*row->run)();
        if (row->watchesStop && Stopped()) return;
        if (outcome == phaseEnded) return;
        if (outcome != phaseDone) {
            PhaseFailed(outcome, FailureText ? FailureText : row->failure);
            return;
        }
        if (NextStep == kDone) return Finish(0);
        Step.store(NextStep);
    }
}

// Applies the failure rule to a phase outcome; true when the request ended.
bool UnitOperations::PhaseFailed(int outcome, const char* failureText, int result) {
    if (outcome != phaseFail) ++RetryCount;
    // A port that is gone will not come back within a retry.
    if (RetryCount <= 3 && outcome != phaseFail && !link.Gone()) {
        // As the primitives do: a late answer lands meanwhile and is dropped
        // before the phase runs again.
        platform::SleepMs(kRetryWaitMs);
        return false;
    }
    Finish(result, link.LinkMessage, failureText);
    return true;
}

// `count` phases make the total; an upload's finish phase lies outside it.
void UnitOperations::SetWeights(int count, std::initializer_list<int> weights) {
    int k = 0;
    for (int w : weights) {
        if (k >= 7) break;
        PhaseWeight[k++].store(w);
    }
    PhaseStart[0].store(0);
    for (int i = 1; i <= count && i < 7; ++i) PhaseStart[i].store(PhaseStart[i - 1].load() + PhaseWeight[i - 1].load());
    int total = 0;
    for (int i = 0; i < count; ++i) total += PhaseWeight[i].load();
    PhaseCount.store(count);
    TotalWeight.store(total, std::memory_order_release);
}

// ---- upload ----

// The firmware into the image, paged; false when the request ended.
static bool LoadImage(const HEAD_RECORD& head, THexFile& image, const Request& r) {
    image.addressLimit = (head.Family == familySh2) ? 0xFFFFFFFFu : 0x100000u;
    if (LoadFirmware(image, r.FileName, r.Context) != 0) return false;
    PageHex(image, head.PageSize);
    return true;
}

static int VerifyWeight(const HEAD_RECORD& head, const THexFile& image) {
    const int s4 = image.pageSize / 4, p = image.pageCount;
    return head.CommandSet == 0 ? (s4 + 3) * p : 3 * p + s4;
}

int UnitOperations::StepLoadHex() {
    if (!LoadImage(Head, image, Current)) {
        FinishOnFile(3, image.message.c_str(), "HEX lodaing - failed...");
        return phaseEnded;
    }
    const int s4 = image.pageSize / 4, p = image.pageCount, u = image.usedPages;
    const int backup = Current.BackupDir.empty() ? 0 : (s4 + 3) * p;
    // A changed-only upload first asks each page's checksums.
    const int compare = ChangedOnlyUpload() ? 3 * p : 0;
    SetWeights(6, {20, 10 + backup, 10, compare + (s4 + 9) * u + 5 * (p - u), VerifyWeight(Head, image),
                   Head.CommandSet != 0 ? 10 : 1, 10});
    // A retry after a written backup does not read the unit again.
    if (Current.BackupDir.empty() || !BackupFile.empty()) return phaseDone;
    SetStatus("Backup of the unit's firmware");
    FailureText = "Backup - comunication failed, nothing written...";
    return BackupFlash();
}

// "<mark>_<serial>_<yyyymmdd-hhmmss>_<device pattern>.hex": the mark first
// and the unit's own device pattern, so that the file passes the name checks
// of this unit and stamps its old mark when it is uploaded again.
// A second backup in the same second is "..._<time>-2...": a counter after
// the time, since "_<c>" just before the extension names a customer version.
static std::string BackupFileName(const HEAD_RECORD& h, int64_t now, int attempt) {
    std::string name;
    if (h.InfoStatus == 0 && !h.FirmwareMark().IsNone()) {
        name = FormatMark(h.FirmwareMark());
        if (name.back() == '_') name.pop_back();
        name += '_';
    }
    name += h.InfoStatus == 0 ? FormatSerial(&h.Info.bytes[info::SerialNumber]) : std::string("none");
    const auto t = platform::LocalCalendar(now);
    char when[32];
    std::snprintf(when, sizeof when, "_%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    name += when;
    if (attempt > 1) name.append(1, '-').append(std::to_string(attempt));
    const std::string patterns = h.HwPatterns;
    const std::string first = patterns.substr(0, patterns.find(';'));
    bool plain = !first.empty();
    for (char c : first)
        plain = plain &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    if (plain) name += "_" + first;
    return name + ".hex";
}

// The unit's application area into a HEX file in the backup folder, read
// back and compared before anything is written to the unit.
int UnitOperations::BackupFlash() {
    auto fail = [this](const std::string& detail) {
        Finish(2, detail.c_str(), "Backup - failed, nothing written...");
        return phaseEnded;
    };
    auto failOnFile = [this, &fail](const std::string& detail) {
        ch.FailedOnFile = true;
        return fail(detail);
    };
    THexFile copy(image.size);
    if (!copy.HasBuffer()) return fail("not enough memory for the backup");
    if (const int o = ReadFlash(copy); o != phaseDone || Stopped()) return o;
    UnitImageToFile(copy);
    const int64_t now = platform::NowSeconds();
    auto nameFor = [&](int attempt) {
        return platform::Utf8Name(platform::FilePath(Current.BackupDir) / BackupFileName(Head, now, attempt));
    };
    // A backup never replaces a file, not even an earlier backup of this unit.
    std::string path;
    if (StoreHexAsNew(copy, nameFor, path) != 0) return failOnFile(copy.message + " (" + nameFor(1) + ")");
    THexFile back(image.size);
    back.addressLimit = image.addressLimit;
    if (!back.HasBuffer()) return fail("not enough memory for the backup");
    // An erased unit's backup holds no data record, which a load calls empty.
    const bool erased = std::all_of(copy.data.begin(), copy.data.end(), [](uint8_t b) { return b == 0xFF; });
    const int loaded = LoadHex(back, path);
    if (loaded != 0 && !(erased && back.noData)) return failOnFile("the backup can't be read back (" + path + ")");
    if (back.data != copy.data) return failOnFile("the backup reads back different (" + path + ")");
    BackupFile = path;
    return phaseDone;
}

int UnitOperations::StepLoadForVerify() {
    if (!LoadImage(Head, image, Current)) {
        FinishOnFile(3, image.message.c_str(), "HEX lodaing - failed...");
        return phaseEnded;
    }
    SetWeights(3, {20, 10, VerifyWeight(Head, image)});
    return phaseDone;
}

int UnitOperations::StepCompare() { return CompareFlash(); }

int UnitOperations::StepLockBootSign() {
    const int o = LockBootSign();
    if (o == phaseDone) VerifyFailCount = 0;
    return o;
}

int UnitOperations::StepUpload() {
    const int o = UploadFirmware();
    if (o == phaseDone && Current.Context.SkipVerify) NextStep = 10;
    return o;
}

int UnitOperations::StepVerify() {
    const int o = Head.CommandSet == 0 ? VerifyBasic() : VerifyAdvanced();
    if (Stopped() || o != phaseMismatch) return o;
    // A first mismatch uploads the whole image once more.
    if (++VerifyFailCount > 1) Finish(2, "", "Verifying - doesn't match (repeatly), UNFINISHED...");
    Step.store(6);
    return phaseEnded;
}

int UnitOperations::StepLockProcessor() {
    if (Head.Family == familyDsPic || Head.Family == familySh2) {
        Step.store(12); // nothing to lock; the pass ends here
        return phaseEnded;
    }
    SetStatus("LOCK processor");
    return LockFuses();
}

int UnitOperations::StepFinish() { return FinishBoot(); }

// ---- download ----

int UnitOperations::StepDownloadWeights() {
    SetWeights(4, {20, 0, (image.pageSize / 4 + 3) * image.pageCount, 10});
    return phaseDone;
}

int UnitOperations::StepDownload() { return DownloadFirmware(); }

void UnitOperations::UnitImageToFile(THexFile& flash) const {
    if (Head.Family == familySh2 && flash.size >= Sh2InfoBlockEnd) {
        // The unit keeps the reset vector in its info block; put it back and
        // clear the block, so that the file holds the application only.
        for (int i = 0; i < 8; ++i) flash.data[i] = flash.data[Sh2InfoAddress + info::PackedResetVector + i];
        for (uint32_t a = Sh2InfoAreaStart; a < Sh2InfoBlockEnd; ++a) flash.data[a] = 0xFF;
    }
}

int UnitOperations::StepStoreHex() {
    UnitImageToFile(image);
    if (StoreHex(image, Current.FileName) != 0) {
        FinishOnFile(2, image.message.c_str(), "Storing HEX file - storing failed...");
        return phaseEnded;
    }
    return phaseDone;
}

// ---- EEPROM ----

static bool RangeFitsBuffer(int address, int length) { return address >= 0 && length >= 0 && length <= EeBufferSize; }

int UnitOperations::StepReadEeWeights() {
    if (!RangeFitsBuffer(Current.EeAddress, Current.EeLength)) {
        Finish(2, "range does not fit the EEPROM buffer", "Downloading EE - comunication failed...");
        return phaseEnded;
    }
    SetWeights(4, {20, 0, Current.EeLength, 10});
    return phaseDone;
}

// The EEPROM range texts: what the request covers now.
static std::string EeRangeText(const char* verb, const Request& r) {
    char text[TextSize];
    std::snprintf(text, sizeof text, "%s EE <0x%04x-0x%04x>", verb, r.EeAddress, r.EeAddress + r.EeLength - 1);
    return text;
}

int UnitOperations::StepReadEe() {
    SetStatus(EeRangeText("Downloading", Current).c_str());
    return ReadEeprom();
}

int UnitOperations::StepStoreBin() {
    const platform::Replaced r = platform::ReplaceFile(platform::FilePath(Current.FileName), [this](std::FILE* f) {
        const size_t n = static_cast<size_t>(Current.EeLength);
        return std::fwrite(EeBuffer.data(), 1, n, f) == n;
    });
    if (r != platform::Replaced::Done) {
        FinishOnFile(2, r == platform::Replaced::CantCreate ? "can't open file" : "can't write file",
                     "Storing BIN file - storing failed...");
        return phaseEnded;
    }
    return phaseDone;
}

int UnitOperations::StepLoadBin() {
    auto fail = [this](const char* detail) {
        FinishOnFile(2, detail, "Loading BIN file - failed...");
        return phaseEnded;
    };
    // A FIFO or a device would block the worker or never end.
    const std::filesystem::path name = platform::FilePath(Current.FileName);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(platform::OpenInputFile(name), std::fclose);
    if (!in) return fail("can't open file");
    std::error_code ec;
    const auto size = static_cast<long long>(std::filesystem::file_size(name, ec));
    if (ec) return fail("can't read file");
    // Nothing to write is no success: refused before the unit is touched.
    if (size == 0) return fail("the file is empty");
    EeFileBytes = size;
    Ee = EepromKind(Head, true); // capacity of the unit whose head was just read
    const long long n = size < Ee.EeCapacity ? size : Ee.EeCapacity;
    if (Current.EeLength > n) Current.EeLength = static_cast<int>(n);
    if (!RangeFitsBuffer(Current.EeAddress, Current.EeLength)) return fail("range does not fit the EEPROM buffer");
    const auto wanted = static_cast<size_t>(Current.EeLength);
    if (std::fread(EeBuffer.data(), 1, wanted, in.get()) != wanted) return fail("can't read file");
    SetWeights(3, {20, 20, Current.EeLength});
    return phaseDone;
}

int UnitOperations::StepWriteEe() {
    SetStatus(EeRangeText("Uploading", Current).c_str());
    return WriteEeprom();
}
