#include "sim/VirtualUnit.h"

#include "sim/UnitProtocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// 10 bits per byte at 57600 baud.
constexpr auto ByteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / 57600);
// Beacons nobody reads pile up in the slave's input queue; beyond this many a
// listener would only see stale bytes, so they are discarded like bytes on an
// unconnected line.
constexpr int BeaconBacklogLimit = 32;
// TakeReceived keeps at most this many bytes (the oldest go first).
constexpr size_t ReceivedLimit = 1 << 20;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd; }
    void Reset(int newFd = -1) {
        if (fd >= 0) ::close(fd);
        fd = newFd;
    }

private:
    int fd = -1;
};

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

uint32_t GetLe(const std::vector<uint8_t>& bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
        v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return v;
}

enum class RxState { Boundary, Length, Data, CrcLow, CrcHigh };

struct Pending {
    uint8_t byte;
    Clock::time_point ready;
};

} // namespace

struct VirtualUnit::Impl {
    UnitConfig config;
    Fd master, slave, wake;
    std::string path;

    std::atomic<bool> stop{false};
    std::atomic<bool> powered{true};

    mutable std::mutex mu;
    // Everything below is guarded by mu.
    bool silent = false;
    bool beaconState = false;
    uint8_t index = 0;
    int skipAhead = 0;
    uint32_t pointer = 0;
    std::vector<uint8_t> flash, data, page;
    UnitStats stats;
    std::vector<uint8_t> received;

    RxState rx = RxState::Boundary;
    uint8_t rxCommand = 0, rxLength = 0;
    std::vector<uint8_t> rxData;
    uint8_t rxCrcLow = 0;
    Clock::time_point lastByte;
    Clock::time_point rxLineFree;
    std::deque<Pending> queue;
    Clock::time_point nextBeacon;

    uint64_t toUnitBytes = 0, fromUnitBytes = 0;
    uint64_t dropToAt = 0, corruptToAt = 0, dropFromAt = 0, corruptFromAt = 0;
    std::mt19937 rng;
    std::uniform_real_distribution<double> uniform{0.0, 1.0};

    // Only the unit thread uses this.
    Clock::time_point txLineFree;

    std::thread thread;

    explicit Impl(const UnitConfig& cfg) : config(cfg), rng(cfg.seed) {
        if (cfg.pageSize == 0 || cfg.beaconPeriodMs < 1 || cfg.frameGapMs < 1)
            throw std::invalid_argument(
                "virtual unit: page size, beacon period and frame gap must be positive");
        flash.assign(cfg.flashSize, 0xFF);
        data.assign(cfg.dataSize, 0x00);
        OpenTerminal();
        Restart(Clock::now());
    }

    void OpenTerminal() {
        master.Reset(::posix_openpt(O_RDWR | O_NOCTTY));
        if (master.Get() < 0) ThrowErrno("posix_openpt");
        if (::grantpt(master.Get()) != 0) ThrowErrno("grantpt");
        if (::unlockpt(master.Get()) != 0) ThrowErrno("unlockpt");
        std::array<char, 128> name{};
        if (::ptsname_r(master.Get(), name.data(), name.size()) != 0) ThrowErrno("ptsname");
        path = name.data();

        termios tio{};
        if (::tcgetattr(master.Get(), &tio) != 0) ThrowErrno("tcgetattr");
        ::cfmakeraw(&tio);
        if (::tcsetattr(master.Get(), TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");

        // Held for the unit's whole life: the master never sees a hang-up when
        // the tool closes and reopens its side.
        slave.Reset(::open(path.c_str(), O_RDWR | O_NOCTTY));
        if (slave.Get() < 0) ThrowErrno("open pty slave");

        const int flags = ::fcntl(master.Get(), F_GETFL);
        if (flags < 0 || ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("fcntl");

        wake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (wake.Get() < 0) ThrowErrno("eventfd");
    }

    // Power-on state of the bootloader; flash and data space survive.
    void Restart(Clock::time_point now) {
        beaconState = config.beacons;
        index = 0;
        pointer = 0;
        page.assign(config.pageSize, 0xFF);
        ResetFrame();
        queue.clear();
        rxLineFree = now;
        nextBeacon = now;
    }

    void ResetFrame() {
        rx = RxState::Boundary;
        rxData.clear();
    }

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.Get(), &one, sizeof one);
    }

    // ---- faults -----------------------------------------------------------

    // Line faults on one byte; false when the byte is lost.
    bool ApplyFaults(uint8_t& byte, uint64_t& counter, uint64_t& dropAt, uint64_t& corruptAt, double dropRate,
                     double corruptRate) {
        ++counter;
        if (dropAt != 0 && counter == dropAt) {
            dropAt = 0;
            return false;
        }
        if (corruptAt != 0 && counter == corruptAt) {
            corruptAt = 0;
            byte ^= 0x01;
        }
        if (dropRate > 0 && uniform(rng) < dropRate) return false;
        if (corruptRate > 0 && uniform(rng) < corruptRate) byte ^= 0x01;
        return true;
    }

    // ---- input ------------------------------------------------------------

    void ReadInput() {
        std::array<uint8_t, 512> buf{};
        for (;;) {
            const ssize_t n = ::read(master.Get(), buf.data(), buf.size());
            if (n <= 0) return;
            const auto now = Clock::now();
            std::lock_guard lock(mu);
            for (ssize_t k = 0; k < n; ++k) {
                uint8_t b = buf[static_cast<size_t>(k)];
                ++stats.bytesToUnit;
                if (!ApplyFaults(b, toUnitBytes, dropToAt, corruptToAt, config.dropRateToUnit,
                                 config.corruptRateToUnit))
                    continue;
                if (!powered) continue;
                Clock::time_point ready = now;
                if (config.pace) {
                    rxLineFree = std::max(rxLineFree, now) + ByteTime;
                    ready = rxLineFree;
                }
                queue.push_back({b, ready});
            }
        }
    }

    // Handles every byte whose time on the line has passed.
    void HandleReady() {
        for (;;) {
            std::vector<uint8_t> out;
            {
                std::lock_guard lock(mu);
                if (queue.empty() || queue.front().ready > Clock::now()) return;
                const Pending p = queue.front();
                queue.pop_front();
                Record(p.byte);
                lastByte = p.ready;
                if (!silent) out = HandleByte(p.byte);
            }
            if (!out.empty()) Send(out);
        }
    }

    void Record(uint8_t b) {
        if (received.size() >= ReceivedLimit)
            received.erase(received.begin(),
                           received.begin() + static_cast<std::ptrdiff_t>(ReceivedLimit / 2));
        received.push_back(b);
    }

    // A frame whose bytes stopped coming is dropped, so that a lost byte never
    // shifts the frames that follow.
    void CheckGap() {
        std::lock_guard lock(mu);
        if (rx == RxState::Boundary || !queue.empty()) return;
        if (Clock::now() - lastByte >= std::chrono::milliseconds(config.frameGapMs)) {
            ++stats.framesDropped;
            ResetFrame();
        }
    }

    std::vector<uint8_t> HandleByte(uint8_t b) {
        switch (rx) {
        case RxState::Boundary:
            if (b == AttentionByte) {
                ++stats.attentions;
                if (beaconState) {
                    // The tool sends the hello right behind the attention byte
                    // without reading; an answer here would pass for the hello's.
                    beaconState = false;
                    return {};
                }
                return {AckByte(index, true)};
            }
            if (beaconState) return {};
            rxCommand = b;
            rx = RxState::Length;
            return {};
        case RxState::Length:
            rxLength = b;
            rx = RxState::Data;
            return {};
        case RxState::Data:
            rxData.push_back(b);
            if (rxData.size() == (rxLength == 0 ? 256u : rxLength)) rx = RxState::CrcLow;
            return {};
        case RxState::CrcLow:
            rxCrcLow = b;
            rx = RxState::CrcHigh;
            return {};
        case RxState::CrcHigh: {
            std::vector<uint8_t> frame;
            frame.reserve(rxData.size() + 2);
            frame.push_back(rxCommand);
            frame.push_back(rxLength);
            frame.insert(frame.end(), rxData.begin(), rxData.end());
            const uint16_t got = static_cast<uint16_t>(rxCrcLow | (b << 8));
            std::vector<uint8_t> payload = std::move(rxData);
            ResetFrame();
            if (got != FrameCrc(frame)) {
                ++stats.framesBadCrc;
                return {AckByte(index, false)};
            }
            ++stats.framesOk;
            ++stats.commandCount[rxCommand];
            if (CommandIsScrambled(rxCommand)) DescrambleCommandData(payload);
            return Execute(rxCommand, payload);
        }
        }
        return {};
    }

    // ---- commands ---------------------------------------------------------

    uint8_t AdvanceIndex(bool hello) {
        uint8_t next = hello ? 1 : NextIndex(index);
        if (skipAhead > 0) {
            --skipAhead;
            next = NextIndex(next);
        }
        index = next;
        return index;
    }

    std::vector<uint8_t> Ack(bool hello = false) { return {AckByte(AdvanceIndex(hello), true)}; }
    std::vector<uint8_t> Nack() const { return {AckByte(index, false)}; }
    std::vector<uint8_t> DataFrame(uint8_t command, const std::vector<uint8_t>& plain) {
        return BuildDataFrame(command & 0x7F, AdvanceIndex(false), plain);
    }

    bool InFlash(uint64_t address, uint64_t count) const { return address + count <= flash.size(); }
    uint32_t PageBase(uint32_t address) const { return address - address % config.pageSize; }
    uint32_t PageOffset(uint32_t address) const { return address % config.pageSize; }

    void LoadPage(uint32_t address) {
        const uint32_t base = PageBase(address);
        for (uint32_t i = 0; i < config.pageSize; ++i)
            page[i] = base + i < flash.size() ? flash[base + i] : 0xFF;
    }

    std::vector<uint8_t> Execute(uint8_t command, const std::vector<uint8_t>& payload) {
        const size_t n = payload.size();
        switch (command) {
        case 0x00:
            return Ack(true);
        case 0x01:
            // Flash size in 512-byte blocks, minus one.
            return DataFrame(command, {static_cast<uint8_t>(flash.size() / 512 - 1)});
        case 0x04:
        case 0x14:
        case 0x24: {
            if (n < 2 || n > 4) return Nack();
            const uint32_t address = GetLe(payload);
            const bool flashOnly = command != 0x04;
            if (flashOnly ? !InFlash(address, 1) : !(InFlash(address, 1) || address < data.size()))
                return Nack();
            pointer = address;
            if (command == 0x14) LoadPage(address);
            if (command == 0x24) {
                const uint32_t base = PageBase(address);
                const uint32_t end =
                    static_cast<uint32_t>(std::min<uint64_t>(flash.size(), uint64_t{base} + config.pageSize));
                std::fill(flash.begin() + base, flash.begin() + end, 0xFF);
            }
            return Ack();
        }
        case 0x08:
        case 0x68: {
            const uint32_t offset = PageOffset(pointer);
            if (command == 0x08) {
                if (offset + n > config.pageSize) return Nack();
            } else if (!InFlash(pointer, n)) {
                return Nack();
            }
            for (size_t i = 0; i < n && offset + i < config.pageSize; ++i)
                page[offset + i] = payload[i];
            if (command == 0x68) std::copy(payload.begin(), payload.end(), flash.begin() + pointer);
            return Ack();
        }
        case 0x09:
        case 0x19: {
            const uint32_t count = n >= 1 && payload[0] != 0 ? payload[0] : 256;
            if (!InFlash(pointer, count)) return Nack();
            if (command == 0x09)
                return DataFrame(
                    command, std::vector<uint8_t>(flash.begin() + pointer, flash.begin() + pointer + count));
            const uint32_t offset = PageOffset(pointer);
            if (offset + count > config.pageSize) return Nack();
            LoadPage(pointer);
            return DataFrame(command,
                             std::vector<uint8_t>(page.begin() + offset, page.begin() + offset + count));
        }
        case 0x0C:
            if (n != 1 || pointer >= data.size()) return Nack();
            data[pointer] = payload[0];
            return Ack();
        case 0x0D:
            if (n != 1 || pointer >= data.size()) return Nack();
            return DataFrame(command, {data[pointer]});
        case 0x10:
            if (!InFlash(pointer, 1)) return Nack();
            LoadPage(pointer);
            return Ack();
        default:
            // 0x0A programming control, 0x0F farewell, 0x03 and every code
            // this unit does not know: the plain answer of its kind.
            if (command & 1) return DataFrame(command, {0});
            return Ack();
        }
    }

    // ---- output -----------------------------------------------------------

    void Send(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> wire;
        {
            std::lock_guard lock(mu);
            for (uint8_t b : bytes) {
                ++stats.bytesFromUnit;
                if (ApplyFaults(b, fromUnitBytes, dropFromAt, corruptFromAt, config.dropRateFromUnit,
                                config.corruptRateFromUnit))
                    wire.push_back(b);
            }
        }
        for (uint8_t b : wire) {
            if (config.pace) {
                const auto now = Clock::now();
                if (txLineFree < now - ByteTime) txLineFree = now;
                txLineFree += ByteTime;
                std::this_thread::sleep_until(txLineFree);
            }
            if (!powered || stop) return;
            // A full queue means nobody listens: the byte is lost, as on a line.
            [[maybe_unused]] ssize_t n = ::write(master.Get(), &b, 1);
        }
    }

    void Beacon() {
        {
            std::lock_guard lock(mu);
            const auto now = Clock::now();
            if (!powered || !beaconState || now < nextBeacon) return;
            nextBeacon += std::chrono::milliseconds(config.beaconPeriodMs);
            if (nextBeacon < now) nextBeacon = now + std::chrono::milliseconds(config.beaconPeriodMs);
            ++stats.beaconsSent;
            int pending = 0;
            if (::ioctl(slave.Get(), FIONREAD, &pending) == 0 && pending > BeaconBacklogLimit)
                ::tcflush(slave.Get(), TCIFLUSH);
        }
        Send({BeaconByte});
    }

    Clock::time_point NextWake() const {
        std::lock_guard lock(mu);
        auto wakeAt = Clock::now() + std::chrono::milliseconds(100);
        if (!queue.empty()) wakeAt = std::min(wakeAt, queue.front().ready);
        if (rx != RxState::Boundary)
            wakeAt = std::min(wakeAt, lastByte + std::chrono::milliseconds(config.frameGapMs));
        if (powered && beaconState) wakeAt = std::min(wakeAt, nextBeacon);
        return wakeAt;
    }

    void Run() {
        while (!stop) {
            const auto wait = std::max(NextWake() - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            std::array<pollfd, 2> fds{{{master.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}}};
            ::ppoll(fds.data(), fds.size(), &ts, nullptr);
            if (fds[1].revents & POLLIN) {
                uint64_t v = 0;
                [[maybe_unused]] ssize_t n = ::read(wake.Get(), &v, sizeof v);
            }
            if (stop) break;
            ReadInput();
            HandleReady();
            CheckGap();
            Beacon();
        }
    }
};

VirtualUnit::VirtualUnit(const UnitConfig& config) : impl(std::make_unique<Impl>(config)) {
    impl->thread = std::thread([this] { impl->Run(); });
}

VirtualUnit::~VirtualUnit() {
    impl->stop = true;
    impl->Wake();
    if (impl->thread.joinable()) impl->thread.join();
}

const std::string& VirtualUnit::DevicePath() const {
    return impl->path;
}

bool VirtualUnit::RegisterCom(int n, const std::filesystem::path& portsDir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(portsDir, ec);
    if (ec) return false;
    const fs::path entry = portsDir / ("com" + std::to_string(n));
    // A new link beside the old entry, then one rename: a reader never finds
    // the entry missing.
    const fs::path temp = portsDir / (".com" + std::to_string(n) + "." + std::to_string(::getpid()));
    fs::remove(temp, ec);
    fs::create_symlink(impl->path, temp, ec);
    if (ec) return false;
    fs::rename(temp, entry, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

void VirtualUnit::PowerOff() {
    std::lock_guard lock(impl->mu);
    impl->powered = false;
    impl->queue.clear();
    impl->ResetFrame();
}

void VirtualUnit::PowerOn() {
    {
        std::lock_guard lock(impl->mu);
        impl->Restart(Clock::now());
        impl->powered = true;
    }
    impl->Wake();
}

bool VirtualUnit::Powered() const {
    return impl->powered;
}

void VirtualUnit::DropToUnit(uint64_t n) {
    std::lock_guard lock(impl->mu);
    impl->dropToAt = impl->toUnitBytes + n;
}

void VirtualUnit::CorruptToUnit(uint64_t n) {
    std::lock_guard lock(impl->mu);
    impl->corruptToAt = impl->toUnitBytes + n;
}

void VirtualUnit::DropFromUnit(uint64_t n) {
    std::lock_guard lock(impl->mu);
    impl->dropFromAt = impl->fromUnitBytes + n;
}

void VirtualUnit::CorruptFromUnit(uint64_t n) {
    std::lock_guard lock(impl->mu);
    impl->corruptFromAt = impl->fromUnitBytes + n;
}

void VirtualUnit::AnswerOutOfSequence(int count) {
    std::lock_guard lock(impl->mu);
    impl->skipAhead = std::max(count, 0);
}

void VirtualUnit::SetSilent(bool silent) {
    std::lock_guard lock(impl->mu);
    impl->silent = silent;
    impl->ResetFrame();
}

std::vector<uint8_t> VirtualUnit::Flash() const {
    std::lock_guard lock(impl->mu);
    return impl->flash;
}

void VirtualUnit::SetFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl->mu);
    for (size_t i = 0; i < bytes.size() && address + i < impl->flash.size(); ++i)
        impl->flash[address + i] = bytes[i];
}

std::vector<uint8_t> VirtualUnit::Data() const {
    std::lock_guard lock(impl->mu);
    return impl->data;
}

void VirtualUnit::SetData(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl->mu);
    for (size_t i = 0; i < bytes.size() && address + i < impl->data.size(); ++i)
        impl->data[address + i] = bytes[i];
}

uint32_t VirtualUnit::AddressPointer() const {
    std::lock_guard lock(impl->mu);
    return impl->pointer;
}

std::vector<uint8_t> VirtualUnit::PageBuffer() const {
    std::lock_guard lock(impl->mu);
    return impl->page;
}

UnitStats VirtualUnit::Stats() const {
    std::lock_guard lock(impl->mu);
    return impl->stats;
}

std::vector<uint8_t> VirtualUnit::TakeReceived() {
    std::lock_guard lock(impl->mu);
    return std::exchange(impl->received, {});
}

} // namespace sim
