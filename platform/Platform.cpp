#include "platform/Platform.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace platform {

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

CalendarTime LocalCalendar(int64_t secondsSince1970) {
    std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ull;

uint64_t ToWindowsFileTime(int64_t secondsSince1970) {
    return (static_cast<uint64_t>(secondsSince1970) + kEpochDelta) * 10000000ull;
}

uint64_t WindowsFileTimeNow() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return kEpochDelta * 10000000ull + static_cast<uint64_t>(ns / 100);
}

static thread_local uint32_t randomState = 1;

void SeedRandom(unsigned seed) { randomState = seed; }

int Random() {
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int>((randomState >> 16) & 0x7FFF);
}

std::filesystem::path VeloxaHome() {
    if (const char* h = std::getenv("VELOXA_HOME"); h && *h) return h;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::filesystem::path(x) / "veloxa";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config" / "veloxa";
    return std::filesystem::path(".veloxa");
}

std::filesystem::path DriveC() { return VeloxaHome() / "drive_c"; }
std::filesystem::path PortsDir() { return VeloxaHome() / "ports"; }

WorkerThread::~WorkerThread() { Join(); }

bool WorkerThread::Start(std::function<void()> body) {
    if (thread.joinable()) return false;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
        thread = std::thread([flag, body = std::move(body)] {
            body();
            flag->store(true, std::memory_order_release);
        });
    } catch (...) {
        return false;
    }
    done = flag;
    return true;
}

bool WorkerThread::JoinFor(int ms) {
    if (!thread.joinable()) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done->load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.join();
    return true;
}

void WorkerThread::Join() {
    if (thread.joinable()) thread.join();
}

} // namespace platform
