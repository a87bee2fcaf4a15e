/*
 * Opens the serial port and runs the worker thread that uses it. The order is open, StartWorker,
 * StopWorker, close; ClosePort stops a running worker itself. StartWorker saves the port's timeout
 * and line settings, and StopWorker puts them back once the thread has ended. Busy, Result,
 * Operation and StopRequest are atomics shared with that thread.
 */
#include "link/TKZchan.h"

#include <cstdio>
#include <cstring>

void CopyText(char* dest, const char* src, size_t capacity) {
    if (capacity == 0) return;
    std::snprintf(dest, capacity, "%s", src ? src : "");
}

CTKZchan::CTKZchan() {
    platform::SeedRandom(static_cast<unsigned>(platform::NowSeconds() % 32767));
    SeedSalt = static_cast<uint32_t>(platform::Random());
    EeCapacity = 0;
    ResetLink();
}

CTKZchan::~CTKZchan() {
    StopWorker();
    // A worker that did not stop in time still uses this object: wait for it
    // rather than free its state under it. It ends at its next look at
    // StopRequest, which is raised by now.
    workerThread.Join();
    FileName.clear();
}

int CTKZchan::OpenPort(int portNumber) { return OpenDevice(platform::ComDevicePath(portNumber)); }

int CTKZchan::OpenDevice(const std::string& devicePath) {
    if (!port.Open(devicePath)) {
        std::snprintf(ErrorText, sizeof ErrorText, "COM Open - port %s cann't be opened", devicePath.c_str());
        return 1;
    }
    // Failing to apply the line is not reported; the handshake will tell.
    port.ApplyLine(57600);
    port.SetQueueSizes(10000, 1024);
    return 0;
}

int CTKZchan::ClosePort() {
    if (!port.IsOpen()) return 0;
    // The worker must end while the port is still open, because StopWorker sends a command and
    // restores settings through it. If it does not end, the port stays open.
    if (workerThread.Running()) {
        int s = StopWorker();
        if (s != 0) return s;
    }
    port.AbortReads();
    port.Close();
    // Forgets the cached value, so the next SetReadTimeout reaches the newly opened port instead
    // of being skipped as unchanged.
    ReadTimeoutCache = -1;
    return 0;
}

int CTKZchan::StartWorker() {
    if (!port.IsOpen()) return 1;
    if (workerThread.Running()) return 2;
    // Must come before SetReadTimeout(4), or StopWorker would restore 4 ms.
    SavedTimeouts = port.ReadTimeout();
    SetReadTimeout(4);
    port.GetLineSettings(SavedSettings);
    ResetLink();
    Busy.store(0, std::memory_order_release);
    Result.store(-1);
    Operation.store(0);
    FileName.clear();
    StopRequest.store(0, std::memory_order_release);
    if (!workerThread.Start([this] { WorkerMain(); })) return 16;
    return 0;
}

int CTKZchan::StopWorker() {
    if (!workerThread.Running()) return 0;
    ErrorDetail[0] = 0;
    ErrorText[0] = 0;
    if (Busy.load(std::memory_order_acquire)) {
        Busy.store(0, std::memory_order_release);
        Result.store(-1);
        CopyText(ErrorDetail, "Running process broken");
    }
    StopRequest.store(1, std::memory_order_release);
    // On a time-out nothing is restored, since the thread may still be using the port.
    if (!workerThread.JoinFor(1250)) {
        CopyText(ErrorText, "Deathlock - com thread closing failed");
        return 1;
    }
    // The thread has ended, so this thread can write without interleaving.
    SendCommand(0x0F);
    ExpectedIndex = 0;
    platform::SleepMs(30);
    port.SetReadTimeout(SavedTimeouts);
    ReadTimeoutCache = SavedTimeouts;
    port.SetLineSettings(SavedSettings);
    Connected.store(0, std::memory_order_release);
    Busy.store(0, std::memory_order_release);
    Result.store(-1);
    Operation.store(0);
    FileName.clear();
    return 0;
}

void CTKZchan::SetReadTimeout(int ms) {
    if (!port.IsOpen() || ms == ReadTimeoutCache) return;
    port.SetReadTimeout(ms);
    ReadTimeoutCache = ms;
}

int CTKZchan::ReadByte(uint8_t& out) { return port.ReadByte(out); }

void CTKZchan::WriteByte(uint8_t value) { port.WriteByte(value); }
