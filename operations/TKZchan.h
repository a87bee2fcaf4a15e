#pragma once
// The link channel: the one object that owns the port exchange to a unit's
// bootloader, the worker thread that talks to it, and the request/status
// block shared with the front ends. What the worker does on the unit (the
// head record, the firmware image, the steps of each operation) is its
// UnitOperations.
//
// Threads: a front end posts requests and reads what the worker publishes;
// the worker owns everything else while it runs. Front ends never read the
// worker's own fields: they take a UnitState snapshot (Published), which the
// worker renews when identification completes and before it ends a request.

#include "container/RunValues.h"
#include "image/Hex.h"
#include "link/Link.h"
#include "operations/EepromTable.h"
#include "operations/HeadRecord.h"
#include "platform/Platform.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

// Operation codes (6 is not assigned).
enum OperationCode : int {
    opNone = 0,
    opReadHead = 1,
    opUpload = 2,
    opDownload = 3,
    opReadByte = 4,
    opWriteByte = 5,
    opReadEe = 7,
    opWriteEe = 8,
    opWriteBlock = 9,
    opVerify = 10, // the flash against a file, writing nothing
};

// Outcome of a phase routine.
enum PhaseOutcome : int {
    phaseMismatch = -1, // verify: the flash differs from the image
    phaseDone = 0,      // also when cut short by StopRequest
    phaseRetry = 1,     // a link exchange failed: the phase may run again
    phaseFail = 2,      // the operation fails at once
    phaseEnded = 10,    // the routine ended the request (or the pass) itself
};

constexpr int EeBufferSize = 32768;

// A request as a front end posts it; the worker works on its own copy.
// What a request runs under: decided by the front end that posts it, and
// carried by the request, so that the worker reads no process-wide value
// and no marker file.
struct RunContext {
    int Mode = modeNormal;   // RunModeKind
    uint8_t TestLevel = 0;   // the developer marker's level: test units' serial numbers
    bool SkipVerify = false; // upload without reading back
    // Updater and tester mode: the firmware entry of the program's own package.
    std::string PackageEntry;
};

struct Request {
    uint32_t Seq = 0; // 0: none
    int Operation = opNone;
    std::string FileName;
    int EeAddress = 0;
    int EeLength = 0;
    int ByteAddress = 0;
    int ByteValue = 0;
    std::vector<uint8_t> Block; // opWriteBlock: the bytes, copied at posting
    std::string BackupDir;      // opUpload: read the flash into a file here first
    bool ChangedOnly = false;   // opUpload: write only the pages that differ
    RunContext Context;         // the front end's, as the request was posted
};

// What a front end sees of the unit and of the last finished request, as one
// consistent copy.
struct UnitState {
    HEAD_RECORD Head;
    uint32_t ImageSize = 0; // the application area the read head sized
    // Outcome of request ResultSeq: -1 none, or abandoned.
    int Result = -1;
    uint32_t ResultSeq = 0;
    std::string ErrorText, ErrorDetail;
    int ByteValue = 0; // opReadByte
    // opVerify: pages that differ from the file (-1: not compared), the
    // address of the first, and the pages compared.
    int DifferingPages = -1;
    uint32_t FirstDifference = 0;
    int PagesCompared = 0;
    std::string BackupFile; // opUpload with a backup: the file written
    // opUpload with ChangedOnly on a unit that answers page checksums: the
    // pages written (or erased) and those left as they were (-1: a full upload).
    int PagesWritten = -1;
    int PagesSkipped = -1;
    // The request failed on a file (one that can't be opened, read or
    // written, or whose contents are not firmware), not on the unit.
    bool FileError = false;
    // opWriteEe: the bytes written from EeFirst on, and the BIN file's size
    // (-1: no file was read).
    int EeFirst = 0;
    int EeWritten = 0;
    long long EeFileBytes = -1;
};

// EEPROM access of a unit, from its head record.
struct EEPROM_ACCESS {
    int EeAccess = 0; // 1 single bytes offered, 2 EEPROM transfers offered
    int EeMethod = eeNone;
    int EeSize = 0;
    int EeCapacity = 0; // upper bound for a BIN file's contents
    // The transfer's own copy of the TWI register set, so that it keeps its
    // registers even when another unit is classified meanwhile.
    TwiRegisterSet Twi{0x35, 0x70, 0x73, 0x74};
};
EEPROM_ACCESS EepromKind(const HEAD_RECORD& head, bool connected);

// The firmware of an upload into `image`: the file at `path`, or in updater
// and tester mode the context's entry of the running program's package.
// 0 loaded, 1 failed with the image's message set.
int LoadFirmware(THexFile& image, const std::string& path, const RunContext& context);

class UnitOperations;

class CTKZchan {
public:
    CTKZchan();
    ~CTKZchan();
    CTKZchan(const CTKZchan&) = delete;
    CTKZchan& operator=(const CTKZchan&) = delete;

    // ---- port and worker thread (front end) ----
    int OpenPort(int portNumber);
    int OpenDevice(const std::string& devicePath); // OpenPort with a path already mapped
    int ClosePort();
    int StartWorker();
    int StopWorker();
    bool PortOpen() const { return link.IsOpen(); }
    bool WorkerRunning() const { return workerThread.Running(); }
    const std::string& DevicePath() const { return link.DevicePath(); }
    // With no worker running: the unit once on the line is known no more.
    void ForgetIdentification();
    // Every byte on the line, both ways, to `trace` (empty: none). Set before
    // the worker starts.
    void SetTrace(LinkTrace trace) { link.Trace = std::move(trace); }
    // The system's word for why the port failed.
    std::string PortError() const { return link.SystemError(); }
    // With no worker running: waits until the unit on the line announces a
    // fresh power-on with its beacon, or `stop` is raised.
    enum class BeaconWait { Beacon, PortGone, Stopped };
    BeaconWait WaitForBeacon(const std::atomic<bool>& stop);
    // What the requests posted from now on run under.
    void SetRunContext(RunContext context);

    // ---- posting (front end): 0 posted, 1 busy, 2 no worker ----
    int PostReadHead();
    int PostUpload(const std::string& fileName, const std::string& backupDir = "", bool changedOnly = false);
    int PostVerify(const std::string& fileName);
    int PostDownload(const std::string& fileName);
    int PostReadEe(int address, int length, const std::string& fileName);
    int PostWriteEe(int address, int length, const std::string& fileName);
    // The sequence number of the request posted last.
    uint32_t PostedSeq() const { return postedSeq; }
    // The front end gives up waiting for request `seq`: a worker that ends it
    // later publishes nothing for it. True when the request was still pending.
    bool Abandon(uint32_t seq);
    // Synchronous single bytes and blocks: 0 done, 1 busy, 2 no worker,
    // 3 failed, 4 the unit is not connected (the request stays posted).
    int ReadByteSync(int address, uint8_t& value);
    int WriteByteSync(int address, int value);
    int WriteBlockSync(int address, const uint8_t* bytes, int length);
    int ProgressQuery(int& total, int& phase) const;
    // The step the worker has reached in request `seq`; 0 until it took it.
    int StepOf(uint32_t seq) const;
    // Whether upload `seq` has begun to change the unit: nothing is written
    // before it clears the boot sign.
    bool BeganWriting(uint32_t seq) const { return StepOf(seq) >= UploadFirstWritingStep; }

    // Waits until request `seq` has ended or `ms` passed; true when it ended.
    // A front end wakes as the request ends, not at its next poll.
    bool WaitForEnd(uint32_t seq, int ms);

    // ---- what the worker publishes (any thread) ----
    UnitState Published() const;
    std::string StatusText() const;

    // Flags: each written last, after what it publishes.
    std::atomic<int> StopRequest{0};
    std::atomic<int> Connected{0};
    // The sequence number of the pending or running request; 0 = none.
    std::atomic<uint32_t> Busy{0};
    // The port failed for good: the front end closes it.
    std::atomic<int> PortLost{0};
    // The front end's own note of what it posted; it clears it once shown.
    std::atomic<int> Operation{0};

    // Progress, readable at any moment; a stale figure is harmless.
    std::atomic<int> Step{0};
    std::atomic<int> PhaseDone{0};
    std::atomic<int> TotalWeight{-1};
    std::atomic<int> PhaseCount{0};
    std::array<std::atomic<int>, 7> PhaseWeight{};
    std::array<std::atomic<int>, 7> PhaseStart{};

    // The exchange itself, for tests and benches of the link: only while no
    // worker runs.
    CTKZlink& Link() { return link; }

private:
    friend class UnitOperations;
    static constexpr int UploadFirstWritingStep = 5;

    void WorkerMain();
    void WorkerPass();
    int ConnectStep();
    int CheckLink();
    void ResetLink();
    bool TakeRequest(uint32_t seq);
    // Ends the current request: publishes the head record and the outcome,
    // then clears Busy, unless the front end has given the request up.
    void Finish(int result, const char* detail = "", const char* text = "");
    // Finish for a failure of a file rather than of the unit.
    void FinishOnFile(int result, const char* detail, const char* text) {
        FailedOnFile = true;
        Finish(result, detail, text);
    }
    bool FailedOnFile = false;
    void Publish();
    void SetStatus(const char* text);
    int Post(Request r);
    int WaitSync(uint32_t seq);
    void LosePort();
    // The worker's own note that it has reset the link of a lost port.
    bool portReset = false;
    bool Stopped() const { return StopRequest.load(std::memory_order_acquire) != 0; }
    // The idle worker's pause: ends early when a request is posted or the
    // worker is to stop.
    void IdleWait(int ms);
    // Wakes the threads waiting on Busy or StopRequest.
    void Signal();

    // The port exchange; front ends see it only through what the worker publishes.
    CTKZlink link;
    platform::WorkerThread workerThread;
    int SavedTimeouts = 0;
    platform::LineSettings SavedSettings;
    uint32_t SeedSalt = 0;
    // The request the worker took: its own copy.
    Request Current;

    mutable std::mutex publishLock;
    UnitState published;     // guarded by publishLock
    std::string status;      // guarded by publishLock
    Request posted;          // guarded by publishLock
    RunContext context;      // guarded by publishLock
    uint32_t seqCounter = 0; // guarded by publishLock
    uint32_t postedSeq = 0;  // front end thread
    std::atomic<uint32_t> takenSeq{0};
    // Taken after publishLock where both are held.
    std::mutex signalLock;
    std::condition_variable changed;

    // The unit's side: identification, image and steps; the worker's alone.
    std::unique_ptr<UnitOperations> ops;
};

// Bounded text copy into a fixed buffer, always terminated.
void CopyText(char* dest, const char* src, size_t capacity = TextSize);
