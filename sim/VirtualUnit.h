#pragma once
// The virtual unit: a bootloader peer that speaks the unit's serial protocol on
// the master side of a pseudo-terminal. The tool opens the slave side
// (DevicePath) exactly as it opens a real serial port.
//
// It runs its own thread. Every public operation is safe to call from any
// thread while the unit runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Shared with the tool: the data scrambling constant.
constexpr uint8_t DataMask = 0x3C;

struct UnitConfig {
    // Flash contents at start; erased value 0xFF.
    uint32_t flashSize = 0x20000;
    // Data space reached by 0x0C / 0x0D (processor registers, RAM).
    uint32_t dataSize = 0x1100;
    // Flash page: the unit's page buffer holds one page.
    uint32_t pageSize = 256;
    // true: after power-on the unit sends beacons 0xEF until the attention byte.
    // false: the bootloader already runs and sends no beacons; it is found by
    // the attention byte alone.
    bool beacons = true;
    // Gap between two beacons.
    int beaconPeriodMs = 10;
    // A command frame whose bytes stop coming for longer than this is dropped
    // without an answer, so a lost byte never shifts the following frames.
    int frameGapMs = 25;
    // Rate-based faults, applied to every byte in that direction (0 = never).
    double dropRateToUnit = 0, corruptRateToUnit = 0;
    double dropRateFromUnit = 0, corruptRateFromUnit = 0;
    uint32_t seed = 1;
    // Each byte takes 10/57600 s on the line in both directions.
    bool pace = false;
};

struct UnitStats {
    // Bytes on the line before fault injection.
    uint64_t bytesToUnit = 0, bytesFromUnit = 0;
    // framesDropped: cut off by the frame gap.
    uint64_t framesOk = 0, framesBadCrc = 0, framesDropped = 0;
    uint64_t attentions = 0, beaconsSent = 0;
    // Frames with a good CRC, by command code.
    uint64_t commandCount[256] = {};
};

class VirtualUnit {
public:
    explicit VirtualUnit(const UnitConfig& config = {});
    ~VirtualUnit(); // stops the thread and closes the pseudo-terminal
    VirtualUnit(const VirtualUnit&) = delete;
    VirtualUnit& operator=(const VirtualUnit&) = delete;

    // Slave side of the pseudo-terminal, e.g. "/dev/pts/7".
    const std::string& DevicePath() const;
    // Registers the unit as COM n: a symlink "com<n>" in portsDir to DevicePath().
    bool RegisterCom(int n, const std::filesystem::path& portsDir);

    // Power: off = silent, ignores every byte; on = restarts the bootloader
    // (beacons again when config.beacons, index state reset).
    void PowerOff();
    void PowerOn();
    bool Powered() const;

    // One-shot faults. n counts bytes in that direction from the moment of the
    // call, 1 = the next byte. Corrupting flips bit 0... of the byte (XOR 0x01).
    // One fault of each kind is pending at a time; a new call replaces it.
    void DropToUnit(uint64_t n);
    void CorruptToUnit(uint64_t n);
    void DropFromUnit(uint64_t n);
    void CorruptFromUnit(uint64_t n);
    // The next `count` answers (ACK or data frame) carry an index one step
    // ahead of the proper sequence.
    // The hello's answer counts; NACKs and answers to the attention byte,
    // which repeat the current index, do not.
    void AnswerOutOfSequence(int count = 1);
    // Stops answering frames (bytes are read and ignored) without powering off.
    // Beacons go on; the attention byte is ignored too.
    void SetSilent(bool silent);

    // Memory of the unit.
    std::vector<uint8_t> Flash() const;
    void SetFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Data() const;
    void SetData(uint32_t address, const std::vector<uint8_t>& bytes);
    uint32_t AddressPointer() const;
    // The page buffer (pageSize bytes), filled by 0x10 / 0x14 / 0x19 and 0x08.
    std::vector<uint8_t> PageBuffer() const;

    UnitStats Stats() const;
    // Every byte received from the tool since the last call, in order.
    std::vector<uint8_t> TakeReceived();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace sim
