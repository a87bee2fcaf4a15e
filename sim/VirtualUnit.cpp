/*
 * Simulates a unit and its bootloader behind a serial device, on a thread of its own. Incoming
 * bytes pass the line faults into a queue, leave it at their line time and are assembled into
 * frames. A good frame is executed on the simulated memories, and its answer goes back through the
 * faults to the line, after the programming time if there is one. The public methods run on the
 * caller's threads and share the state with the unit thread under one mutex, which is released
 * before an answer is sent.
 */
#include "sim/VirtualUnit.h"

#include "sim/TwiEeprom.h"
#include "sim/UnitLayout.h"
#include "sim/UnitLine.h"
#include "sim/UnitProtocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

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
// The bootloader's RAM: the page buffer from cell 0, its other data after it.
constexpr int64_t RamSize = 512;

// Reads up to four bytes, low byte first; bytes beyond the end count as zero, so {0x34, 0x12}
// gives 0x1234.
uint32_t GetLe(const std::vector<uint8_t>& bytes, size_t from = 0, size_t count = 4) {
    uint32_t v = 0;
    for (size_t i = 0; i < count && from + i < bytes.size(); ++i)
        v |= static_cast<uint32_t>(bytes[from + i]) << (8 * i);
    return v;
}

// Runs inside the initializer of config, so a bad configuration throws before the layout or
// anything else is derived from it.
UnitConfig Checked(const UnitConfig& config) {
    if (const std::string problem = CheckConfig(config); !problem.empty())
        throw std::invalid_argument("virtual unit: " + problem);
    return config;
}

} // namespace

// The state of the unit and the code of its thread. The constant members need no lock; stop and
// powered are atomic because Send and Run read them without mu.
struct VirtualUnit::Impl {
    enum class RxState { Boundary, Length, Data, CrcLow, CrcHigh };

    struct Pending {
        uint8_t byte;
        Clock::time_point ready;
    };

    // What one command frame leads to.
    struct Reply {
        std::vector<uint8_t> bytes;
        // The answer leaves after this long (programming time).
        int delayMs = 0;
    };

    const UnitConfig config;
    const FlashLayout layout;
    const CommandSet commandSet;
    const std::vector<uint8_t> identify;
    UnitLine line;

    std::atomic<bool> stop{false};
    std::atomic<bool> powered{true};

    mutable std::mutex mu;
    // Everything below is guarded by mu.
    bool silent = false;
    bool application = false;
    bool beaconState = false;
    // A stable firmware starts at applicationAt unless a PC spoke first.
    bool bootWaiting = false;
    Clock::time_point applicationAt;
    // Index of the last answer that advanced it. A NACK and the answer to an attention byte repeat
    // it unchanged.
    uint8_t index = 0;
    int skipAhead = 0;
    std::array<int, 256> answersToLose{};
    bool holdAnswers = false;
    std::vector<uint8_t> heldBack;
    uint32_t pointer = 0;
    std::vector<uint8_t> flash, data, eeprom;
    std::array<uint8_t, FuseCount> fuses{};
    std::array<uint8_t, RamSize> ram{};
    // Flash address that RAM cell 0 stands for, so a pointer into flash can be turned into a
    // buffer cell.
    uint32_t loadBase = 0;
    TwiEeprom twi;
    std::vector<uint8_t> twiLog;
    // A flash cell that reads as value whatever was programmed; the programmed byte is still kept
    // in flash underneath.
    struct StuckCell {
        uint8_t value;
        int writesLeft; // programmings until it holds again; 0: never
    };
    std::map<uint32_t, StuckCell> stuck;
    // Page erases, lock writes and programmings since construction, and the count at which the
    // power fails; 0 means no cut is armed.
    uint64_t flashModifications = 0, powerOffAt = 0;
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
    // An answer held back while the unit programs.
    bool busy = false;
    std::vector<uint8_t> held;
    Clock::time_point busyUntil;

    // Bytes seen in each direction, lost ones included. A power cycle does not reset them, and the
    // fault positions below are absolute counts on the same scale, 0 meaning none.
    uint64_t toUnitBytes = 0, fromUnitBytes = 0;
    uint64_t dropToAt = 0, corruptToAt = 0, dropFromAt = 0, corruptFromAt = 0;
    std::mt19937 rng;
    std::uniform_real_distribution<double> uniform{0.0, 1.0};

    // Only the unit thread uses this.
    Clock::time_point txLineFree;

    std::thread thread;

    // Members are initialized in the order of their declaration, so config has to stay ahead of
    // layout, commandSet and identify, which are computed from it. Remembered memory replaces the
    // initial flash, fuses and EEPROM; its flash and EEPROM sizes have to match exactly.
    Impl(const UnitConfig& cfg, const UnitMemory* memory)
        : config(Checked(cfg)), layout(LayoutOf(config)), commandSet(CommandSetOf(config)),
          identify(IdentifyAnswer(config)), rng(cfg.seed) {
        const size_t eepromSize = config.eepromKind == EepromKind::None ? 0 : config.eepromSize;
        if (memory) {
            if (memory->flash.size() != config.flashSize || memory->eeprom.size() != eepromSize)
                throw std::invalid_argument("virtual unit: remembered memory does not fit the unit");
            flash = memory->flash;
            fuses = memory->fuses;
            eeprom = memory->eeprom;
            // Remembered flash may hold other values in phantom cells; they are forced to the 0x00
            // that WriteFlash also keeps there.
            for (uint32_t a = 3; a < flash.size(); a += 4)
                if (IsPhantom(config.family, a)) flash[a] = 0x00;
        } else {
            flash = InitialFlash(config);
            fuses = config.fuses;
            eeprom.assign(eepromSize, 0xFF);
        }
        data.assign(config.dataSize, 0x00);
        stats.pageWrites.assign(config.flashSize / config.pageSize, 0);
        Restart(Clock::now());
    }

    // Power-on: the bootloader waits for a PC, then starts the application
    // when the run mark says a stable firmware is loaded. Flash, fuses,
    // EEPROM and data space survive.
    void Restart(Clock::time_point now) {
        const bool stable = ReadFlash(layout.runMarkAddress) == RunMarkStable;
        // With a wait of 0 a stable firmware starts at once and no beacon is sent; otherwise it
        // waits for applicationAt while the beacons, if configured, go out.
        application = stable && config.bootWaitMs == 0;
        bootWaiting = stable && !application;
        applicationAt = now + std::chrono::milliseconds(config.bootWaitMs);
        beaconState = config.beacons && !application;
        // The armed faults, the statistics and the stuck cells are left alone, so a test's
        // arrangements outlast a power cycle.
        index = 0;
        pointer = 0;
        loadBase = 0;
        ram.fill(0xFF);
        twi.Reset();
        ResetFrame();
        queue.clear();
        busy = false;
        held.clear();
        rxLineFree = now;
        nextBeacon = now;
    }

    // Drops everything in flight: queued bytes, a half-received frame and an answer waiting for
    // its programming time. Callers hold mu.
    void CutPower() {
        powered = false;
        application = false;
        bootWaiting = false;
        queue.clear();
        busy = false;
        held.clear();
        ResetFrame();
    }

    void ResetFrame() {
        rx = RxState::Boundary;
        rxData.clear();
    }

    void Wake() { line.Wake(); }

    // ---- faults -----------------------------------------------------------

    // Line faults on one byte; false when the byte is lost.
    bool ApplyFaults(uint8_t& byte, uint64_t& counter, uint64_t& dropAt, uint64_t& corruptAt, double dropRate,
                     double corruptRate) {
        // Counted before the comparison, so a position of counter + 1 hits the next byte.
        ++counter;
        // Each armed position fires once and disarms itself. A byte lost here draws no random
        // number.
        if (dropAt != 0 && counter == dropAt) {
            dropAt = 0;
            return false;
        }
        if (corruptAt != 0 && counter == corruptAt) {
            corruptAt = 0;
            byte ^= 0x01;
        }
        // The rate is tested first, so a line without random faults leaves the generator
        // untouched.
        if (dropRate > 0 && uniform(rng) < dropRate) return false;
        if (corruptRate > 0 && uniform(rng) < corruptRate) byte ^= 0x01;
        return true;
    }

    // ---- input ------------------------------------------------------------

    void ReadInput() {
        std::array<uint8_t, 512> buf{};
        for (;;) {
            const size_t n = line.Read(buf.data(), buf.size());
            if (n == 0) return;
            const auto now = Clock::now();
            std::lock_guard lock(mu);
            for (size_t k = 0; k < n; ++k) {
                uint8_t b = buf[k];
                ++stats.bytesToUnit;
                if (!ApplyFaults(b, toUnitBytes, dropToAt, corruptToAt, config.dropRateToUnit,
                                 config.corruptRateToUnit))
                    continue;
                if (!powered) continue;
                Clock::time_point ready = now;
                if (config.pace) {
                    // Bytes read in one go are spread over the line time: three bytes read at t on
                    // an idle line become ready about 174, 347 and 521 microseconds later. A busy
                    // line continues from the previous byte.
                    rxLineFree = std::max(rxLineFree, now) + ByteTime;
                    ready = rxLineFree;
                }
                queue.push_back({b, ready});
            }
        }
    }

    // Handles every byte whose time on the line has passed; a unit that is
    // programming reads nothing until it has answered.
    void HandleReady() {
        // Each round handles one byte or one finished programming. The lock ends before Send,
        // which locks mu itself and may sleep.
        for (;;) {
            std::vector<uint8_t> out;
            {
                std::lock_guard lock(mu);
                const auto now = Clock::now();
                if (busy) {
                    if (now < busyUntil) return;
                    busy = false;
                    out = std::exchange(held, {});
                } else {
                    if (queue.empty() || queue.front().ready > now) return;
                    const Pending p = queue.front();
                    queue.pop_front();
                    Record(p.byte);
                    // This is the time of handling, so the wait in the queue behind a long
                    // programming does not count as a gap in the frame.
                    lastByte = std::max(p.ready, now);
                    if (silent || application) continue;
                    Reply r = HandleByte(p.byte);
                    if (r.delayMs > 0 && powered) {
                        busy = true;
                        busyUntil = now + std::chrono::milliseconds(r.delayMs);
                        held = std::move(r.bytes);
                        continue;
                    }
                    out = std::move(r.bytes);
                }
            }
            if (!out.empty()) Send(out);
        }
    }

    void Record(uint8_t b) {
        // Half the limit goes at once, 524288 bytes, so the shifting of the rest is not repeated
        // for each further byte.
        if (received.size() >= ReceivedLimit)
            received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(ReceivedLimit / 2));
        received.push_back(b);
    }

    // A frame whose bytes stopped coming is dropped, so that a lost byte never
    // shifts the frames that follow.
    void CheckGap() {
        std::lock_guard lock(mu);
        // Bytes still queued may belong to this frame, so the gap counts only with an empty queue.
        if (rx == RxState::Boundary || !queue.empty()) return;
        if (Clock::now() - lastByte >= std::chrono::milliseconds(config.frameGapMs)) {
            ++stats.framesDropped;
            ResetFrame();
        }
    }

    // Advances the frame parser by one byte, under mu. An answer arises from an attention byte
    // between frames or from the last CRC byte; inside a frame the value of the attention byte is
    // ordinary data.
    Reply HandleByte(uint8_t b) {
        switch (rx) {
        case RxState::Boundary:
            if (b == AttentionByte) {
                ++stats.attentions;
                bootWaiting = false; // a PC is there: the bootloader stays
                if (beaconState) {
                    // The tool sends the hello right behind the attention byte
                    // without reading; an answer here would pass for the hello's.
                    beaconState = false;
                    return {};
                }
                // Repeats the current index without advancing it, so the sequence of the answers
                // is undisturbed.
                return {{AckByte(index, true)}};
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
            // A length of 0 means 256, so each frame carries at least one data byte.
            if (rxData.size() == (rxLength == 0 ? 256u : rxLength)) rx = RxState::CrcLow;
            return {};
        case RxState::CrcLow:
            rxCrcLow = b;
            rx = RxState::CrcHigh;
            return {};
        case RxState::CrcHigh: {
            // The checksum covers command, length and the data as received, so it is checked
            // before the data is descrambled.
            std::vector<uint8_t> frame;
            frame.reserve(rxData.size() + 2);
            frame.push_back(rxCommand);
            frame.push_back(rxLength);
            frame.insert(frame.end(), rxData.begin(), rxData.end());
            const uint16_t got = static_cast<uint16_t>(rxCrcLow | (b << 8));
            std::vector<uint8_t> payload = std::move(rxData);
            // Clears the moved-from rxData as well, and leaves the parser at a frame boundary
            // whatever the command does.
            ResetFrame();
            if (got != FrameCrc(frame)) {
                ++stats.framesBadCrc;
                return {Nack()};
            }
            ++stats.framesOk;
            bootWaiting = false;
            ++stats.commandCount[rxCommand];
            if (CommandIsScrambled(rxCommand)) DescrambleCommandData(payload);
            Reply r = Execute(rxCommand, payload);
            // The command has taken effect and the index has advanced; just the bytes vanish, and
            // a programming delay still applies.
            if (answersToLose[rxCommand] > 0) {
                --answersToLose[rxCommand];
                r.bytes.clear();
            }
            if (holdAnswers) {
                heldBack.insert(heldBack.end(), r.bytes.begin(), r.bytes.end());
                r.bytes.clear();
            }
            return r;
        }
        }
        return {};
    }

    // ---- answers ----------------------------------------------------------

    uint8_t AdvanceIndex(bool hello) {
        // A hello restarts the sequence at 1. With a skip armed, one more step is taken: 5 goes to
        // 7, 15 to 3, and a hello yields 2.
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
    // Every good frame gets an answer of its kind, also when the command is
    // not in this bootloader's set.
    std::vector<uint8_t> PlainAnswer(uint8_t command) { return command & 1 ? DataFrame(command, {0}) : Ack(); }

    // ---- memory -----------------------------------------------------------

    bool InFlash(uint64_t address, uint64_t count) const { return address + count <= flash.size(); }
    // With pages of 256 bytes 0x1234 gives 0x1200; the modulo does not need a power of two.
    uint32_t PageBase(uint32_t address) const { return address - address % config.pageSize; }

    uint8_t ReadFlash(uint32_t address) const {
        // Addresses past the end read like erased cells, which LoadBuffer relies on when it starts
        // near the end of flash.
        if (address >= flash.size()) return 0xFF;
        if (auto it = stuck.find(address); it != stuck.end()) return it->second.value;
        return flash[address];
    }

    // There is no range check: callers bound the address. Phantom cells stay 0x00 even through an
    // erase.
    void WriteFlash(uint32_t address, uint8_t value) {
        flash[address] = IsPhantom(config.family, address) ? 0x00 : value;
    }

    void ErasePage(uint32_t base) {
        for (uint32_t a = base; a < base + config.pageSize && a < flash.size(); ++a) WriteFlash(a, 0xFF);
    }

    // The bootloader's load loop stops one short of the page: the last cell of
    // the page buffer keeps what it held.
    void LoadBuffer(uint32_t address) {
        loadBase = address;
        for (uint32_t k = 0; k + 1 < config.pageSize; ++k) ram[k] = ReadFlash(address + k);
    }

    // First RAM cell that the pointer addresses, -1 when outside the RAM.
    int64_t RamCell() const {
        // After a load at 0x1000 a pointer of 0x1010 means cell 16. Signed 64-bit values keep a
        // pointer below the base negative instead of wrapping to a large cell.
        const int64_t cell = int64_t{pointer} - int64_t{loadBase};
        return cell >= 0 && cell < RamSize ? cell : -1;
    }

    // Counts a flash-modifying command; true when the armed power cut hits it.
    bool PowerCutHere() {
        ++flashModifications;
        if (powerOffAt == 0 || flashModifications != powerOffAt) return false;
        powerOffAt = 0;
        return true;
    }

    void CountPageWrite(uint32_t address, size_t count) {
        // Writing 32 bytes at 0x1F0 with pages of 256 counts for pages 1 and 2. The 64-bit product
        // keeps the comparison from wrapping.
        for (uint32_t page = address / config.pageSize;
             page < stats.pageWrites.size() && page * uint64_t{config.pageSize} < address + count; ++page)
            ++stats.pageWrites[page];
    }

    // ---- commands ---------------------------------------------------------

    Reply Execute(uint8_t command, const std::vector<uint8_t>& payload) {
        // A case that breaks out, because this family or command set lacks the command, gets the
        // plain answer at the end, just like an unknown code, and the index advances there too. A
        // NACK is for a known command whose operands or pointer do not fit.
        switch (command) {
        case cmd::Hello: return {Ack(true)};
        case cmd::Identify: return {DataFrame(command, identify)};
        case cmd::Pointer:
        case cmd::PointerLoad:
        case cmd::PointerErase: return SetAddress(command, payload);
        case cmd::Fuses:
            if (commandSet == CommandSet::Basic) break;
            return {DataFrame(command, FuseAnswer())};
        case cmd::LockByte:
            if (commandSet == CommandSet::Basic || config.family != Family::Avr) break;
            return WriteLock(payload);
        case cmd::Sh2Status:
            if (config.family != Family::Sh2) break;
            return {DataFrame(command, {fuses[0], config.blVersion, static_cast<uint8_t>(commandSet), 0x00})};
        case cmd::BufferFill: return FillBuffer(payload);
        case cmd::BufferRead: return ReadBuffer(command, payload);
        case cmd::Control:
            if (config.family == Family::Sh2 && !payload.empty() && payload[0] == cmd::ControlCommit)
                return {Ack(), config.commitMs};
            return {Ack()};
        // The length tells the two uses apart: a single byte goes to data space at the pointer,
        // anything else is taken as an EEPROM block.
        case cmd::DataWrite: return payload.size() == 1 ? WriteData(payload[0]) : WriteEepromBlock(payload);
        case cmd::DataRead: return payload.size() == 1 ? Reply{ReadData(command)} : ReadEepromBlock(command, payload);
        case cmd::BufferLoad:
            if (!InFlash(pointer, 1)) return {Nack()};
            LoadBuffer(pointer);
            return {Ack()};
        case cmd::PageRead: return ReadPage(command, payload);
        case cmd::PageSums:
            if (commandSet == CommandSet::Basic) break;
            return Checksums(command);
        case cmd::BufferProgram:
        case cmd::PageWrite: return Program(payload);
        default: break;
        }
        // The byte-read prelude, the farewell and every code this bootloader does not know.
        return {PlainAnswer(command)};
    }

    Reply SetAddress(uint8_t command, const std::vector<uint8_t>& payload) {
        if (payload.size() < 2 || payload.size() > 4) return {Nack()};
        const uint32_t address = GetLe(payload);
        const bool flashOnly = command != cmd::Pointer;
        // A plain pointer may lie in flash or data space; loading and erasing need flash.
        if (flashOnly ? !InFlash(address, 1) : !(InFlash(address, 1) || address < data.size())) return {Nack()};
        pointer = address;
        if (command == cmd::PointerLoad) LoadBuffer(address);
        if (command != cmd::PointerErase) return {Ack()};
        const uint32_t base = PageBase(address);
        ErasePage(base);
        ++stats.memoryChanges;
        // The cut comes after the erase: the page is left erased, and neither an answer nor a
        // count in erases follows.
        if (PowerCutHere()) {
            CutPower();
            return {};
        }
        ++stats.erases;
        return {Ack(), config.pageProgramMs};
    }

    std::vector<uint8_t> FuseAnswer() const {
        switch (config.family) {
        case Family::Avr: return {fuses.begin(), fuses.begin() + 4};
        case Family::Dspic: return {fuses.begin(), fuses.end()};
        case Family::Sh2: break;
        }
        return {fuses[0]};
    }

    Reply WriteLock(const std::vector<uint8_t>& payload) {
        // The cast is needed because ~ yields an int: for 0xFC it cuts the result to 0x03, the
        // complement expected here.
        if (payload.size() != 2 || payload[1] != static_cast<uint8_t>(~payload[0])) return {Nack()};
        // A cut here leaves the lock bits as they were.
        if (PowerCutHere()) {
            CutPower();
            return {};
        }
        // Lock bits are programmed to 0 and only an erase of the chip sets them.
        fuses[1] &= payload[0];
        ++stats.lockWrites;
        stats.lastLockWritten = payload[0];
        ++stats.memoryChanges;
        return {Ack()};
    }

    Reply FillBuffer(const std::vector<uint8_t>& payload) {
        const int64_t cell = RamCell();
        if (cell < 0) return {Nack()};
        // Bytes past the end of RAM are dropped and the command is still acknowledged. The pointer
        // does not move, so a fill that continues this one needs a new address.
        for (size_t k = 0; k < payload.size() && cell + int64_t(k) < RamSize; ++k) ram[cell + k] = payload[k];
        return {Ack()};
    }

    Reply ReadBuffer(uint8_t command, const std::vector<uint8_t>& payload) {
        const int64_t cell = RamCell();
        if (cell < 0) return {Nack()};
        // A count of 0 means 256. It is shortened at the end of RAM: from cell 500 at most 12
        // bytes come back.
        const int64_t count = std::min<int64_t>(payload.empty() || payload[0] == 0 ? 256 : payload[0], RamSize - cell);
        return {DataFrame(command, std::vector<uint8_t>(ram.begin() + cell, ram.begin() + cell + count))};
    }

    Reply ReadPage(uint8_t command, const std::vector<uint8_t>& payload) {
        const uint32_t count = payload.empty() || payload[0] == 0 ? 256 : payload[0];
        if (!InFlash(pointer, count)) return {Nack()};
        // This also fills the page buffer and moves its base. The answer is read from flash,
        // because the buffer load leaves out the last cell of the page.
        LoadBuffer(pointer);
        std::vector<uint8_t> out(count);
        for (uint32_t k = 0; k < count; ++k) out[k] = ReadFlash(pointer + k);
        return {DataFrame(command, out)};
    }

    Reply Checksums(uint8_t command) {
        const uint32_t base = PageBase(pointer);
        if (!InFlash(base, config.pageSize)) return {Nack()};
        std::vector<uint8_t> page(config.pageSize);
        for (uint32_t k = 0; k < config.pageSize; ++k) page[k] = ReadFlash(base + k);
        const auto sums = PageChecksums(page.data(), page.size(), config.family == Family::Dspic);
        std::vector<uint8_t> out;
        for (uint16_t s : sums) PutLe16(out, s);
        return {DataFrame(command, out)};
    }

    // 0x68 writes the bytes it carries from the pointer on; the rest of the
    // page keeps its content. 0x60 programs a whole page the same way.
    Reply Program(const std::vector<uint8_t>& payload) {
        if (!InFlash(pointer, payload.size())) return {Nack()};
        ++stats.memoryChanges;
        if (PowerCutHere()) {
            // A cut leaves each touched page erased and none of the new bytes written; the pointer
            // stays.
            for (uint32_t base = PageBase(pointer); base < pointer + payload.size(); base += config.pageSize)
                ErasePage(base);
            CutPower();
            return {};
        }
        for (size_t k = 0; k < payload.size(); ++k) {
            const uint32_t a = pointer + static_cast<uint32_t>(k);
            WriteFlash(a, payload[k]);
            // With writesLeft 2 the first programming leaves the cell stuck and the second frees
            // it, after which it reads the byte just written. Erases do not count.
            if (auto it = stuck.find(a); it != stuck.end() && it->second.writesLeft > 0 && --it->second.writesLeft == 0)
                stuck.erase(it);
        }
        ++stats.flashWrites;
        CountPageWrite(pointer, payload.size());
        // The pointer moves past what was written, so consecutive pages go
        // without a new address.
        pointer += static_cast<uint32_t>(payload.size());
        return {Ack(), config.pageProgramMs};
    }

    Reply WriteData(uint8_t value) {
        if (pointer >= data.size()) return {Nack()};
        data[pointer] = value;
        // A write to the control register hands the EEPROM model the current content of the data
        // register, so the data byte has to be written beforehand.
        if (config.eepromKind == EepromKind::Twi && pointer == config.twi.control) {
            twiLog.push_back(value);
            if (twi.Control(value, data[config.twi.data], eeprom)) ++stats.memoryChanges;
        }
        return {Ack()};
    }

    std::vector<uint8_t> ReadData(uint8_t command) {
        if (pointer >= data.size()) return Nack();
        return DataFrame(command, {data[pointer]});
    }

    bool DirectEeprom() const {
        return config.eepromKind == EepromKind::Direct && commandSet == CommandSet::AdvancedRev;
    }

    // Address low, address high, count, then the bytes.
    Reply WriteEepromBlock(const std::vector<uint8_t>& payload) {
        if (!DirectEeprom() || payload.size() < 3 || payload.size() != size_t{payload[2]} + 3) return {Nack()};
        const uint32_t address = GetLe(payload, 0, 2);
        if (address + payload[2] > eeprom.size()) return {Nack()};
        std::copy(payload.begin() + 3, payload.end(), eeprom.begin() + address);
        ++stats.memoryChanges;
        return {Ack()};
    }

    // Answers address low, address high, count, then the bytes.
    Reply ReadEepromBlock(uint8_t command, const std::vector<uint8_t>& payload) {
        if (!DirectEeprom() || payload.size() != 3) return {Nack()};
        const uint32_t address = GetLe(payload, 0, 2);
        const uint32_t count = payload[2];
        // With the three header bytes the answer has to fit a frame of 256, so at most 253 bytes
        // can be read at once.
        if (count + 3 > 256 || address + count > eeprom.size()) return {Nack()};
        std::vector<uint8_t> out(payload.begin(), payload.end());
        out.insert(out.end(), eeprom.begin() + address, eeprom.begin() + address + count);
        return {DataFrame(command, out)};
    }

    // ---- output -----------------------------------------------------------

    void Send(const std::vector<uint8_t>& bytes) {
        // The faults are applied under mu, but the lock is gone before the sleeps, so callers on
        // other threads are not held up for the length of an answer.
        std::vector<uint8_t> wire;
        {
            std::lock_guard lock(mu);
            for (uint8_t b : bytes) {
                ++stats.bytesFromUnit;
                // Beacons pass here too and advance the same counter, so a fault position counts
                // them along with the answers.
                if (ApplyFaults(b, fromUnitBytes, dropFromAt, corruptFromAt, config.dropRateFromUnit,
                                config.corruptRateFromUnit))
                    wire.push_back(b);
            }
        }
        // The adapter holds what it received until its timer runs out.
        if (config.latencyMs > 0 && !wire.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(config.latencyMs));
        if (!config.pace) {
            // Nothing holds the bytes apart: they reach the line together.
            if (powered && !stop) line.Write(wire.data(), wire.size());
            return;
        }
        for (uint8_t b : wire) {
            const auto now = Clock::now();
            // After an idle time the pacing starts afresh; within an answer it goes on from the
            // previous deadline, so small delays in waking up do not add up.
            if (txLineFree < now - ByteTime) txLineFree = now;
            txLineFree += ByteTime;
            std::this_thread::sleep_until(txLineFree);
            // Checked per byte: a power cut in the middle leaves a truncated answer.
            if (!powered || stop) return;
            line.Write(&b, 1);
        }
    }

    void ReleaseHeldBack() {
        std::vector<uint8_t> out;
        {
            std::lock_guard lock(mu);
            if (holdAnswers || heldBack.empty()) return;
            out = std::exchange(heldBack, {});
        }
        Send(out);
    }

    void Beacon() {
        {
            std::lock_guard lock(mu);
            const auto now = Clock::now();
            if (powered && bootWaiting && now >= applicationAt) {
                // Nobody answered: the firmware runs, silent to the bootloader's protocol.
                bootWaiting = false;
                application = true;
                beaconState = false;
            }
            if (!powered || !beaconState || now < nextBeacon) return;
            nextBeacon += std::chrono::milliseconds(config.beaconPeriodMs);
            // After a long delay the missed beacons are skipped instead of being sent in a burst.
            if (nextBeacon < now) nextBeacon = now + std::chrono::milliseconds(config.beaconPeriodMs);
            ++stats.beaconsSent;
            stats.backlogFlushed += line.TrimBacklog(BeaconBacklogLimit);
        }
        Send({BeaconByte});
    }

    // Finds the earliest moment at which something is due: a finished programming, a ready byte, a
    // frame gap, a beacon or the start of the firmware. Without any of them the limit is 100 ms.
    Clock::time_point NextWake() const {
        std::lock_guard lock(mu);
        auto wakeAt = Clock::now() + std::chrono::milliseconds(100);
        if (busy) wakeAt = std::min(wakeAt, busyUntil);
        if (!queue.empty()) wakeAt = std::min(wakeAt, queue.front().ready);
        if (rx != RxState::Boundary) wakeAt = std::min(wakeAt, lastByte + std::chrono::milliseconds(config.frameGapMs));
        if (powered && beaconState) wakeAt = std::min(wakeAt, nextBeacon);
        if (powered && bootWaiting) wakeAt = std::min(wakeAt, applicationAt);
        return wakeAt;
    }

    void Run() {
        while (!stop) {
            line.Wait(NextWake());
            if (stop) break;
            // Input is read before the gap check, so bytes that have already arrived are taken
            // into account and not mistaken for silence.
            ReadInput();
            HandleReady();
            ReleaseHeldBack();
            CheckGap();
            Beacon();
        }
    }
};

VirtualUnit::VirtualUnit(const UnitConfig& config) : impl(std::make_unique<Impl>(config, nullptr)) {
    impl->thread = std::thread([this] { impl->Run(); });
}

VirtualUnit::VirtualUnit(const UnitConfig& config, const UnitMemory& memory)
    : impl(std::make_unique<Impl>(config, &memory)) {
    impl->thread = std::thread([this] { impl->Run(); });
}

VirtualUnit::~VirtualUnit() {
    // The order matters: the flag first, then the wake-up so that the wait can end early, and the
    // join before Impl is destroyed.
    impl->stop = true;
    impl->Wake();
    if (impl->thread.joinable()) impl->thread.join();
}

const std::string& VirtualUnit::DevicePath() const { return impl->line.DevicePath(); }

const UnitConfig& VirtualUnit::Config() const { return impl->config; }

bool VirtualUnit::RegisterCom(int n, const std::filesystem::path& portsDir) {
    return impl->line.RegisterCom(n, portsDir);
}

bool VirtualUnit::WithdrawCom(int n, const std::filesystem::path& portsDir) {
    return impl->line.WithdrawCom(n, portsDir);
}

void VirtualUnit::PowerOff() {
    std::lock_guard lock(impl->mu);
    impl->CutPower();
}

void VirtualUnit::PowerOn() {
    {
        std::lock_guard lock(impl->mu);
        // Restart prepares the state before powered turns true; the wake-up afterwards lets the
        // thread recompute its next deadline.
        impl->Restart(Clock::now());
        impl->powered = true;
    }
    impl->Wake();
}

bool VirtualUnit::Powered() const { return impl->powered; }

bool VirtualUnit::InApplication() const {
    std::lock_guard lock(impl->mu);
    return impl->powered && impl->application;
}

void VirtualUnit::DropToUnit(uint64_t n) {
    std::lock_guard lock(impl->mu);
    // Counts from now: 1 loses the next byte. With 0 the position has already passed and no byte
    // is hit.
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
    // Each of the next count answers that advance the index takes one extra step; NACKs do not use
    // one up.
    impl->skipAhead = std::max(count, 0);
}

void VirtualUnit::HoldAnswers(bool hold) {
    {
        std::lock_guard lock(impl->mu);
        impl->holdAnswers = hold;
    }
    // On release the thread sends the collected answers in its next round; the wake-up brings that
    // round forward.
    impl->Wake();
}

void VirtualUnit::LoseAnswers(uint8_t command, int count) {
    std::lock_guard lock(impl->mu);
    impl->answersToLose[command] = std::max(count, 0);
}

void VirtualUnit::SetSilent(bool silent) {
    std::lock_guard lock(impl->mu);
    // A frame in progress is dropped on each call, so the parser starts at a boundary. Beacons are
    // not affected by silence.
    impl->silent = silent;
    impl->ResetFrame();
}

void VirtualUnit::PowerOffAtFlashWrite(uint64_t k) {
    std::lock_guard lock(impl->mu);
    // 1 cuts the power at the next erase, lock write or programming; 0 disarms a pending cut.
    impl->powerOffAt = k == 0 ? 0 : impl->flashModifications + k;
}

void VirtualUnit::StuckFlashByte(uint32_t address, uint8_t value, int healsAtWrite) {
    std::lock_guard lock(impl->mu);
    impl->stuck[address] = {value, healsAtWrite};
}

void VirtualUnit::ClearStuck() {
    std::lock_guard lock(impl->mu);
    impl->stuck.clear();
}

std::vector<uint8_t> VirtualUnit::Flash() const {
    std::lock_guard lock(impl->mu);
    // These are the stored bytes, without the values that stuck cells show to the bootloader.
    return impl->flash;
}

void VirtualUnit::SetFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl->mu);
    // Goes through WriteFlash, so phantom cells stay 0x00. Bytes past the end are dropped, and
    // neither the write statistics nor the countdown of stuck cells is touched.
    for (size_t i = 0; i < bytes.size() && address + i < impl->flash.size(); ++i)
        impl->WriteFlash(static_cast<uint32_t>(address + i), bytes[i]);
}

std::vector<uint8_t> VirtualUnit::Data() const {
    std::lock_guard lock(impl->mu);
    return impl->data;
}

void VirtualUnit::SetData(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl->mu);
    for (size_t i = 0; i < bytes.size() && address + i < impl->data.size(); ++i) impl->data[address + i] = bytes[i];
}

std::array<uint8_t, FuseCount> VirtualUnit::Fuses() const {
    std::lock_guard lock(impl->mu);
    return impl->fuses;
}

void VirtualUnit::SetFuses(const std::array<uint8_t, FuseCount>& fuses) {
    std::lock_guard lock(impl->mu);
    // Sets the lock byte outright, unlike the lock command, which can only clear bits in it.
    impl->fuses = fuses;
}

std::vector<uint8_t> VirtualUnit::Eeprom() const {
    std::lock_guard lock(impl->mu);
    return impl->eeprom;
}

void VirtualUnit::SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(impl->mu);
    for (size_t i = 0; i < bytes.size() && address + i < impl->eeprom.size(); ++i) impl->eeprom[address + i] = bytes[i];
}

UnitMemory VirtualUnit::Memory() const {
    std::lock_guard lock(impl->mu);
    // Taken under a single lock, so the three parts belong to the same moment; the constructor
    // that takes a UnitMemory can start another unit from them if the sizes agree.
    return {impl->flash, impl->fuses, impl->eeprom};
}

std::array<uint8_t, InfoSize> VirtualUnit::Info() const {
    std::lock_guard lock(impl->mu);
    const FlashLayout& l = impl->layout;
    const auto at = impl->flash.begin() + l.infoAddress;
    // For AVR the info bytes lie one after another in flash; for the other families UnpackInfo
    // produces them.
    if (impl->config.family != Family::Avr) return UnpackInfo(&*at);
    std::array<uint8_t, InfoSize> info{};
    std::copy(at, at + InfoSize, info.begin());
    return info;
}

uint32_t VirtualUnit::AddressPointer() const {
    std::lock_guard lock(impl->mu);
    return impl->pointer;
}

std::vector<uint8_t> VirtualUnit::PageBuffer() const {
    std::lock_guard lock(impl->mu);
    return {impl->ram.begin(), impl->ram.begin() + impl->config.pageSize};
}

std::vector<uint8_t> VirtualUnit::TwiControlLog() const {
    std::lock_guard lock(impl->mu);
    return impl->twiLog;
}

void VirtualUnit::ClearTwiControlLog() {
    std::lock_guard lock(impl->mu);
    impl->twiLog.clear();
}

UnitStats VirtualUnit::Stats() const {
    std::lock_guard lock(impl->mu);
    return impl->stats;
}

std::vector<uint8_t> VirtualUnit::TakeReceived() {
    std::lock_guard lock(impl->mu);
    // Hands over the record and leaves an empty one, so no byte is returned twice. It holds the
    // bytes as the unit took them from the queue, after the line faults.
    return std::exchange(impl->received, {});
}

} // namespace sim
