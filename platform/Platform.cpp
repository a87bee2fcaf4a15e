#include "platform/Platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace platform {

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ull;

uint64_t ToWindowsFileTime(int64_t secondsSince1970) {
    return (static_cast<uint64_t>(secondsSince1970) + kEpochDelta) * 10000000ull;
}

uint64_t WindowsFileTimeNow() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return kEpochDelta * 10000000ull + static_cast<uint64_t>(ns / 100);
}

static thread_local uint32_t randomState = 1;

void SeedRandom(unsigned seed) { randomState = seed; }

int Random() {
    randomState = randomState * 214013u + 2531011u;
    return static_cast<int>((randomState >> 16) & 0x7FFF);
}

std::filesystem::path FilePath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Name(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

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

std::filesystem::path TempPathBeside(const std::filesystem::path& path) {
    // A name of its own per call, so that two writers of one file never share it.
    static std::atomic<unsigned> serial{0};
    std::random_device random;
    for (;;) {
        char tail[32];
        std::snprintf(tail, sizeof tail, ".tmp-%06x%04x", random() & 0xFFFFFF, serial++ & 0xFFFF);
        std::filesystem::path temp = path;
        temp += tail;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(temp, ec))) return temp;
    }
}

namespace {

// Fills a new file beside `near` through `write` and puts it on the disk;
// `temp` is its name. On failure nothing is left behind.
Replaced WriteBeside(const std::filesystem::path& near, const std::function<bool(std::FILE*)>& write,
                     std::filesystem::path& temp) {
    temp = TempPathBeside(near);
    std::FILE* file = OpenFile(temp, "wb");
    if (!file) return Replaced::CantCreate;
    const bool written = write(file) && SyncFile(file);
    if (std::fclose(file) != 0 || !written) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return Replaced::WriteFailed;
    }
    return Replaced::Done;
}

} // namespace

Replaced ReplaceFile(const std::filesystem::path& path, const std::function<bool(std::FILE*)>& write) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_symlink(st)) return Replaced::CantCreate;
    fs::path temp;
    if (const Replaced r = WriteBeside(path, write, temp); r != Replaced::Done) return r;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Replaced::WriteFailed;
    }
    return Replaced::Done;
}

Input InputAt(const std::filesystem::path& path) {
    Input what = Input::Missing;
    if (std::FILE* opened = OpenInputFile(path, &what)) std::fclose(opened);
    return what;
}

std::string WriteTargetProblem(const std::filesystem::path& path, WriteWay way) {
    if (std::string problem = WriteNameProblem(path, way); !problem.empty()) return problem;
    return IsSpecialFile(path) ? "is not a regular file" : std::string();
}

Created CreateNewFile(const std::function<std::filesystem::path(int)>& nameFor, int attempts,
                      const std::function<bool(std::FILE*)>& write, std::filesystem::path& created) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Written beside the first name, then moved onto a name reserved for it.
    fs::path temp;
    if (const Replaced r = WriteBeside(nameFor(1), write, temp); r != Replaced::Done)
        return r == Replaced::CantCreate ? Created::CantCreate : Created::WriteFailed;
    for (int i = 1; i <= attempts; ++i) {
        const fs::path name = nameFor(i);
        const Reserved r = ReserveNewFile(name);
        if (r == Reserved::Exists) continue;
        if (r == Reserved::Done) fs::rename(temp, name, ec);
        if (r == Reserved::Failed || ec) {
            if (r == Reserved::Done) fs::remove(name, ec);
            fs::remove(temp, ec);
            return Created::CantCreate;
        }
        created = name;
        return Created::Done;
    }
    fs::remove(temp, ec);
    return Created::NoFreeName;
}

} // namespace platform
