#pragma once
// What a channel's worker does on the unit: identification into the head
// record, the firmware image, and the steps of each operation. Only the
// worker thread touches it; the front ends see what the channel publishes.

#include "operations/TKZchan.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class UnitOperations {
public:
    explicit UnitOperations(CTKZchan& channel);
    UnitOperations(const UnitOperations&) = delete;
    UnitOperations& operator=(const UnitOperations&) = delete;

    // A request was taken: nothing of the last one's outcome is left.
    void Begin();
    // The unit once on the line is known no more.
    void Forget();
    // The link was lost: the unit's identification is to be read anew.
    void ResetIdentification();
    // Single bytes and blocks, each in one go.
    void RunImmediate();
    // The steps of the current request until the pass ends.
    void RunSequenced();
    // The unit as identified, and what the current request came to.
    void DescribeUnit(UnitState& out) const;
    void DescribeOutcome(UnitState& out) const;

private:
    // Phase routines: PhaseOutcome.
    int ReadHead();
    int LockBootSign();
    int UploadFirmware();
    int VerifyBasic();
    int VerifyAdvanced();
    int LockFuses();
    int FinishBoot();
    int DownloadFirmware();
    int ReadFlash(THexFile& into);
    int CheckPage(uint32_t address, bool& bySums);
    int CompareFlash();
    // The application area page by page: `visit` gets each page's address and
    // length (the last may be short) and ends the walk with anything but
    // phaseDone; PhaseDone counts `cost` a page, plus `extra` at the end. A
    // stop ends it as done.
    int WalkPages(int cost, int extra, const std::function<int(uint32_t address, uint32_t length)>& visit);
    int BackupFlash();
    // A flash image as a file holds it (SH-2: the reset vector back in place).
    void UnitImageToFile(THexFile& flash) const;
    int ReadEeprom();
    int WriteEeprom();

    // Identification parts.
    int ReadHeadAvr(int top);
    int ReadHeadDspic(int top);
    int ReadHeadSh2(int top);
    int CheckAvrDescriptor() const; // 0 valid, 8 corrupted, 255 empty
    int CheckExtDescriptor() const; // 0 valid, 8 corrupted
    void IdentifyCpu(int cpuType);
    int ProbePageSize();
    int CheckInfo() const;
    bool SizeImage(int applicationBytes);
    void SetTop(int top);
    // The steps every family shares once the info block is in.
    int IdentifyRest(int applicationBytes);
    // The fuse answer, at most `keep` bytes; the rest reads 0xFF.
    void TakeFuses(int keep);
    // Application area length: the image as the read head sized it.
    uint32_t ApplicationLength() const;
    uint32_t InfoAddress() const;

    // Sequencing.
    struct StepRow;
    static const StepRow* StepTable(int op, size_t& rows);
    // Applies the failure rule to a phase outcome; true when the request ended.
    bool PhaseFailed(int outcome, const char* failureText, int result = 2);
    // `count` phases make the total; an upload's finish phase lies outside it.
    void SetWeights(int count, std::initializer_list<int> weights);

    // Steps of the operation tables.
    int StepLoadHex();
    int StepLockBootSign();
    int StepUpload();
    int StepVerify();
    int StepLockProcessor();
    int StepFinish();
    int StepDownloadWeights();
    int StepDownload();
    int StepStoreHex();
    int StepLoadForVerify();
    int StepCompare();
    int StepReadEeWeights();
    int StepReadEe();
    int StepStoreBin();
    int StepLoadBin();
    int StepWriteEe();

    // The channel's side, as the steps use it.
    bool Stopped() const { return ch.Stopped(); }
    void Finish(int result, const char* detail = "", const char* text = "") { ch.Finish(result, detail, text); }
    void FinishOnFile(int result, const char* detail, const char* text) { ch.FinishOnFile(result, detail, text); }
    void SetStatus(const char* text) { ch.SetStatus(text); }
    bool ChangedOnlyUpload() const { return Current.ChangedOnly && Head.CommandSet != 0; }

    CTKZchan& ch;
    CTKZlink& link;
    Request& Current;
    std::atomic<int>& Step;
    std::atomic<int>& PhaseDone;
    std::atomic<int>& TotalWeight;
    std::atomic<int>& PhaseCount;
    std::array<std::atomic<int>, 7>& PhaseWeight;
    std::array<std::atomic<int>, 7>& PhaseStart;

    HEAD_RECORD Head;
    EEPROM_ACCESS Ee;
    THexFile image;
    int RetryCount = 0;
    int VerifyFailCount = 0;
    int DifferingPages = -1;
    uint32_t FirstDifference = 0;
    std::string BackupFile;
    // A changed-only upload, page by page: what it did to each page.
    enum PageFate : uint8_t { pageUntouched, pageSkipped, pageWritten };
    std::vector<uint8_t> PageFates;
    long long EeFileBytes = -1;
    std::array<uint8_t, EeBufferSize> EeBuffer{};
    // Next step after a phase that succeeded; a routine may change it.
    int NextStep = 0;
    // The failure text of the running phase, when not the table's.
    const char* FailureText = nullptr;
};
