// The channel's life, the worker thread, and the hand-over of requests and
// results between a front end and the worker.
#include "operations/TKZchan.h"

#include "operations/UnitOperations.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

void CopyText(char* dest, const char* src, size_t capacity) {
    if (capacity == 0) return;
    std::snprintf(dest, capacity, "%s", src ? src : "");
}

namespace {
// Channels made in the same second must not draw the same numbers: the salt
// mixes the clock with a process-wide count and the system's entropy.
uint32_t NewSeedSalt() {
    static std::atomic<uint32_t> made{0};
    uint32_t salt = static_cast<uint32_t>(platform::Random());
    salt ^= made.fetch_add(1) * 0x9E37u;
    try {
        salt ^= std::random_device{}();
    } catch (...) {
        // No entropy source: the count alone keeps channels apart.
    }
    return salt % 32767;
}
} // namespace

CTKZchan::CTKZchan() : ops(std::make_unique<UnitOperations>(*this)) {
    platform::SeedRandom(static_cast<unsigned>(platform::NowSeconds() % 32767));
    SeedSalt = NewSeedSalt();
    ResetLink();
}

CTKZchan::~CTKZchan() {
    StopWorker();
    // A worker that did not stop in time still uses this object: wait for it
    // rather than free its state under it. It ends at its next look at
    // StopRequest, which is raised by now.
    workerThread.Join();
}

int CTKZchan::OpenPort(int portNumber) { return OpenDevice(platform::ComDevicePath(portNumber)); }

int CTKZchan::OpenDevice(const std::string& devicePath) {
    if (link.Open(devicePath) != 0) {
        char text[TextSize];
        std::snprintf(text, sizeof text, "COM Open - port %s cann't be opened", devicePath.c_str());
        std::lock_guard g(publishLock);
        published.ErrorText = text;
        published.ErrorDetail = link.SystemError();
        return 1;
    }
    portReset = false;
    PortLost.store(0, std::memory_order_release);
    return 0;
}

int CTKZchan::ClosePort() {
    if (!link.IsOpen()) return 0;
    if (workerThread.Running()) {
        if (int s = StopWorker(); s != 0) return s;
    }
    link.Close();
    return 0;
}

int CTKZchan::StartWorker() {
    if (!link.IsOpen()) return 1;
    if (workerThread.Running()) return 2;
    SavedTimeouts = link.port.ReadTimeout();
    link.SetReadTimeout(4);
    link.port.GetLineSettings(SavedSettings);
    ResetLink();
    {
        std::lock_guard g(publishLock);
        published.Result = -1;
        published.ResultSeq = 0;
        posted = Request{};
    }
    Busy.store(0, std::memory_order_release);
    Operation.store(opNone);
    Current = Request{};
    takenSeq.store(0);
    StopRequest.store(0, std::memory_order_release);
    if (!workerThread.Start([this] { WorkerMain(); })) return 16;
    return 0;
}

int CTKZchan::StopWorker() {
    if (!workerThread.Running()) return 0;
    StopRequest.store(1, std::memory_order_release);
    Signal();
    if (!workerThread.JoinFor(1250)) {
        // The request is given up all the same: whatever the worker still
        // does, it can no longer end it.
        const uint32_t seq = Busy.load(std::memory_order_acquire);
        Abandon(seq);
        std::lock_guard g(publishLock);
        published.ErrorText = "Deathlock - com thread closing failed";
        if (seq != 0 && published.ResultSeq == seq) published.ErrorDetail = "Running process broken";
        return 1;
    }
    // Only this thread is left: the texts and flags are ours again.
    {
        std::lock_guard g(publishLock);
        published.ErrorText.clear();
        published.ErrorDetail.clear();
        if (const uint32_t seq = Busy.load(std::memory_order_acquire); seq != 0) {
            published.Result = -1;
            published.ResultSeq = seq;
            published.ErrorDetail = "Running process broken";
        }
        posted = Request{};
    }
    Busy.store(0, std::memory_order_release);
    link.SendCommand(cmdFarewell);
    link.ExpectedIndex = 0;
    platform::SleepMs(30);
    link.port.SetReadTimeout(SavedTimeouts);
    link.ReadTimeoutCache = SavedTimeouts;
    link.port.SetLineSettings(SavedSettings);
    Connected.store(0, std::memory_order_release);
    Operation.store(opNone);
    return 0;
}

void CTKZchan::ForgetIdentification() {
    if (workerThread.Running()) return;
    ops->Forget();
    Publish();
}

void CTKZchan::SetRunContext(RunContext c) {
    std::lock_guard g(publishLock);
    context = std::move(c);
}

CTKZchan::BeaconWait CTKZchan::WaitForBeacon(const std::atomic<bool>& stop) {
    // Short reads, so that a stop is seen soon.
    link.SetReadTimeout(100);
    while (!stop.load()) {
        uint8_t b;
        const platform::ReadResult r = link.ReadByte(b);
        if (r == platform::ReadResult::Gone) return BeaconWait::PortGone;
        if (r == platform::ReadResult::Byte && b == BeaconByte) return BeaconWait::Beacon;
    }
    return BeaconWait::Stopped;
}

// ---- published state ----

UnitState CTKZchan::Published() const {
    std::lock_guard g(publishLock);
    return published;
}

std::string CTKZchan::StatusText() const {
    std::lock_guard g(publishLock);
    return status;
}

void CTKZchan::SetStatus(const char* text) {
    std::lock_guard g(publishLock);
    status = text;
}

void CTKZchan::Publish() {
    std::lock_guard g(publishLock);
    ops->DescribeUnit(published);
}

void CTKZchan::Finish(int result, const char* detail, const char* text) {
    const bool onFile = std::exchange(FailedOnFile, false);
    // A phase that failed because the port went is told as a lost port: the
    // front end that sees this outcome must see the port lost with it.
    if (result != 0 && link.Gone()) PortLost.store(1, std::memory_order_release);
    std::lock_guard g(publishLock);
    ops->DescribeUnit(published);
    uint32_t seq = Current.Seq;
    // A front end that gave the request up may have posted a newer one,
    // which this outcome must not end.
    if (seq == 0 || !Busy.compare_exchange_strong(seq, 0, std::memory_order_acq_rel)) return;
    Signal();
    published.Result = result;
    published.ResultSeq = Current.Seq;
    published.ErrorDetail = detail ? detail : "";
    published.ErrorText = text ? text : "";
    if (Current.Operation == opReadByte) published.ByteValue = Current.ByteValue;
    published.FileError = result != 0 && onFile;
    published.EeFirst = Current.EeAddress;
    published.EeWritten = Current.Operation == opWriteEe && result == 0 ? Current.EeLength : 0;
    ops->DescribeOutcome(published);
}

bool CTKZchan::Abandon(uint32_t seq) {
    std::lock_guard g(publishLock);
    if (seq == 0 || !Busy.compare_exchange_strong(seq, 0, std::memory_order_acq_rel)) return false;
    published.Result = -1;
    published.ResultSeq = seq;
    Signal();
    return true;
}

// Taking the lock between the change and the notification: a waiter that
// saw the old value is already waiting and gets woken.
void CTKZchan::Signal() {
    { std::lock_guard s(signalLock); }
    changed.notify_all();
}

void CTKZchan::IdleWait(int ms) {
    std::unique_lock s(signalLock);
    changed.wait_for(s, std::chrono::milliseconds(ms),
                     [this] { return Busy.load(std::memory_order_acquire) != 0 || Stopped(); });
}

bool CTKZchan::WaitForEnd(uint32_t seq, int ms) {
    std::unique_lock s(signalLock);
    return changed.wait_for(s, std::chrono::milliseconds(ms),
                            [this, seq] { return Busy.load(std::memory_order_acquire) != seq; });
}

// ---- posting ----

int CTKZchan::Post(Request r) {
    if (!workerThread.Running()) return 2;
    std::lock_guard g(publishLock);
    if (Busy.load(std::memory_order_acquire) != 0) return 1;
    r.Context = context;
    r.Seq = ++seqCounter;
    if (r.Seq == 0) r.Seq = ++seqCounter; // 0 means none
    posted = std::move(r);
    postedSeq = posted.Seq;
    Operation.store(posted.Operation);
    Busy.store(posted.Seq, std::memory_order_release);
    Signal();
    return 0;
}

namespace {
Request FileRequest(int op, const std::string& fileName, int address = 0, int length = 0) {
    Request r;
    r.Operation = op;
    r.FileName = fileName;
    r.EeAddress = address;
    r.EeLength = length;
    return r;
}
} // namespace

int CTKZchan::PostReadHead() { return Post(FileRequest(opReadHead, "")); }
int CTKZchan::PostUpload(const std::string& fileName, const std::string& backupDir, bool changedOnly) {
    Request r = FileRequest(opUpload, fileName);
    r.BackupDir = backupDir;
    r.ChangedOnly = changedOnly;
    return Post(std::move(r));
}
int CTKZchan::PostVerify(const std::string& fileName) { return Post(FileRequest(opVerify, fileName)); }
int CTKZchan::PostDownload(const std::string& fileName) { return Post(FileRequest(opDownload, fileName)); }

int CTKZchan::PostReadEe(int address, int length, const std::string& fileName) {
    return Post(FileRequest(opReadEe, fileName, address, length));
}

int CTKZchan::PostWriteEe(int address, int length, const std::string& fileName) {
    return Post(FileRequest(opWriteEe, fileName, address, length));
}

int CTKZchan::WaitSync(uint32_t seq) {
    while (Busy.load(std::memory_order_acquire) == seq) {
        if (!Connected.load(std::memory_order_acquire)) return 4;
        platform::SleepMs(1);
    }
    const UnitState s = Published();
    return s.ResultSeq == seq && s.Result == 0 ? 0 : 3;
}

int CTKZchan::ReadByteSync(int address, uint8_t& value) {
    Request r;
    r.Operation = opReadByte;
    r.ByteAddress = address;
    if (int s = Post(std::move(r)); s != 0) return s;
    const int s = WaitSync(postedSeq);
    if (s == 0) value = static_cast<uint8_t>(Published().ByteValue & 0xFF);
    return s;
}

int CTKZchan::WriteByteSync(int address, int value) {
    Request r;
    r.Operation = opWriteByte;
    r.ByteAddress = address;
    r.ByteValue = value & 0xFF;
    if (int s = Post(std::move(r)); s != 0) return s;
    return WaitSync(postedSeq);
}

int CTKZchan::WriteBlockSync(int address, const uint8_t* bytes, int length) {
    if (!workerThread.Running()) return 2;
    if (Busy.load(std::memory_order_acquire)) return 1;
    if (address < 0 || length < 0 || length > 255 || (length > 0 && !bytes)) return 3;
    // Copied: a request left posted while the unit is away must not point
    // into the caller's memory.
    Request r;
    r.Operation = opWriteBlock;
    r.EeAddress = address;
    r.EeLength = length;
    if (length > 0) r.Block.assign(bytes, bytes + length);
    if (int s = Post(std::move(r)); s != 0) return s;
    return WaitSync(postedSeq);
}

int CTKZchan::StepOf(uint32_t seq) const {
    return seq != 0 && takenSeq.load(std::memory_order_acquire) == seq ? Step.load() : 0;
}

int CTKZchan::ProgressQuery(int& total, int& phase) const {
    total = 0;
    phase = 0;
    const uint32_t seq = Busy.load(std::memory_order_acquire);
    if (seq == 0) return 1;
    if (!Connected.load(std::memory_order_acquire)) return 2;
    // Figures of an earlier request are no progress of this one.
    if (takenSeq.load(std::memory_order_acquire) != seq) return 0;
    const int weight = TotalWeight.load(std::memory_order_acquire);
    const int count = PhaseCount.load();
    if (weight != -1 && count != 0 && weight > 0) {
        int k = Step.load() / 2;
        if (k > 6) k = 6;
        const int start = k == 0 ? 0 : PhaseStart[k].load();
        const int done = PhaseDone.load();
        total = static_cast<int>((static_cast<long long>(start) + done) * 1000 / weight);
        const int pw = PhaseWeight[k].load();
        phase = pw == 0 ? 0 : static_cast<int>(static_cast<long long>(done) * 1000 / pw);
    }
    return 0;
}

// ---- link supervision (worker) ----

int CTKZchan::ConnectStep() {
    if (link.ConnectStep() == 0) return 0;
    Connected.store(1, std::memory_order_release);
    return 1;
}

int CTKZchan::CheckLink() {
    if (link.ProbeLink() == 0) return 0;
    // A request posted while the unit went away is dropped: Result -1. The
    // link is reset first: whoever sees the request end sees the link down.
    const uint32_t seq = Busy.load(std::memory_order_acquire);
    ResetLink();
    if (seq != 0) Abandon(seq);
    return 1;
}

void CTKZchan::ResetLink() {
    link.IdleReads = 0;
    ops->ResetIdentification();
    Publish();
    Connected.store(0, std::memory_order_release);
}

// The port failed for good: nothing more can be exchanged until the front
// end closes it and opens it again.
void CTKZchan::LosePort() {
    if (std::exchange(portReset, true)) return;
    // A pending request is dropped as for a unit that went away: Result -1,
    // once the link and the port are known to be lost.
    const uint32_t seq = Busy.load(std::memory_order_acquire);
    ResetLink();
    PortLost.store(1, std::memory_order_release);
    if (seq != 0) Abandon(seq);
}

// ---- the worker's loop ----

void CTKZchan::WorkerMain() {
    platform::SeedRandom(static_cast<unsigned>((static_cast<uint64_t>(platform::NowSeconds()) + SeedSalt) % 32767));
    while (!Stopped()) WorkerPass();
}

void CTKZchan::WorkerPass() {
    if (Stopped()) return;
    if (link.Gone()) {
        LosePort();
        platform::SleepMs(100); // nothing to do until the front end closes the port
        return;
    }
    if (!Connected.load(std::memory_order_acquire)) {
        SetStatus("Connecting TKZ");
        ConnectStep();
    }
    if (Connected.load(std::memory_order_acquire) && !Busy.load(std::memory_order_acquire)) {
        IdleWait(100);
        if (Stopped()) return; // no probe into a line the front end is taking back
        CheckLink();
    }
    const uint32_t seq = Busy.load(std::memory_order_acquire);
    if (seq == 0 || !Connected.load(std::memory_order_acquire)) return;
    if (seq != Current.Seq && !TakeRequest(seq)) return;

    switch (Current.Operation) {
    case opReadByte:
    case opWriteByte:
    case opWriteBlock: ops->RunImmediate(); return;
    case opReadHead:
    case opUpload:
    case opDownload:
    case opReadEe:
    case opWriteEe:
    case opVerify: ops->RunSequenced(); return;
    default:
        // An unknown request must not hang the front end forever.
        Finish(2, "", "Unknown operation");
        return;
    }
}

// Copies the posted request; false when the front end gave it up meanwhile.
bool CTKZchan::TakeRequest(uint32_t seq) {
    {
        std::lock_guard g(publishLock);
        if (Busy.load(std::memory_order_acquire) != seq || posted.Seq != seq) return false;
        Current = posted;
    }
    Step.store(0);
    TotalWeight.store(-1);
    PhaseCount.store(0);
    PhaseDone.store(0);
    ops->Begin();
    takenSeq.store(seq, std::memory_order_release);
    return true;
}
