#pragma once
// The virtual unit: a bootloader peer that speaks the unit's serial protocol on
// the master side of a pseudo-terminal. The tool opens the slave side
// (DevicePath) exactly as it opens a real serial port. Inside a Windows
// program under Wine the terminal is held by veloxa-pty-bridge (see
// sim/UnitLine.h) and the tool opens it as a COM port.
//
// It runs its own thread. Every public operation is safe to call from any
// thread while the unit runs.

#include "sim/UnitConfig.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Shared with the tool: the data scrambling constant.
constexpr uint8_t DataMask = 0x3C;

struct UnitStats {
    // Bytes on the line before fault injection.
    uint64_t bytesToUnit = 0, bytesFromUnit = 0;
    // framesDropped: cut off by the frame gap.
    uint64_t framesOk = 0, framesBadCrc = 0, framesDropped = 0;
    uint64_t attentions = 0, beaconsSent = 0;
    // Unread bytes thrown away when beacons piled up on a line nobody reads.
    uint64_t backlogFlushed = 0;
    // Frames with a good CRC, by command code.
    uint64_t commandCount[256] = {};
    // Programming, one count per command carried out: flashWrites 0x68 and
    // 0x60, erases 0x24, lockWrites accepted 0x06.
    uint64_t flashWrites = 0, erases = 0, lockWrites = 0;
    // By page number (address / pageSize): 0x68 and 0x60 commands that
    // wrote into the page.
    std::vector<uint32_t> pageWrites;
    // Value of the last accepted lock write, -1 = none.
    int lastLockWritten = -1;
    // Grows with every change of flash, fuses or EEPROM made over the line.
    uint64_t memoryChanges = 0;
};

// What a unit remembers across power cycles and runs.
struct UnitMemory {
    std::vector<uint8_t> flash;
    std::array<uint8_t, FuseCount> fuses{};
    std::vector<uint8_t> eeprom;
};

class VirtualUnit {
public:
    // Throws std::invalid_argument when the config cannot be built
    // (CheckConfig) and std::system_error when no pseudo-terminal opens.
    explicit VirtualUnit(const UnitConfig& config = {});
    // Starts with remembered memory instead of the config's initial flash,
    // fuses and EEPROM; the sizes must match the config.
    VirtualUnit(const UnitConfig& config, const UnitMemory& memory);
    ~VirtualUnit(); // stops the thread and closes the pseudo-terminal
    VirtualUnit(const VirtualUnit&) = delete;
    VirtualUnit& operator=(const VirtualUnit&) = delete;

    // Slave side of the pseudo-terminal, e.g. "/dev/pts/7".
    const std::string& DevicePath() const;
    // Registers the unit as COM n: a symlink "com<n>" in portsDir to
    // DevicePath(). Under Wine: COM n of the prefix and its SERIALCOMM
    // entry, both gone with the unit; portsDir is not used there.
    bool RegisterCom(int n, const std::filesystem::path& portsDir);
    // COM n no longer names the unit, as when a driver drops a port: the
    // entry goes, a line that is open stays. False when it named another.
    bool WithdrawCom(int n, const std::filesystem::path& portsDir);

    const UnitConfig& Config() const;

    // Power: off = silent, ignores every byte; on = restarts the bootloader
    // (beacons again when config.beacons, index state reset). At every
    // power-on a run mark 0xA5 in the info block starts the application
    // config.bootWaitMs later, unless an attention byte came first: from
    // then on no beacons and no answers until the next power-on.
    void PowerOff();
    void PowerOn();
    bool Powered() const;
    // Powered and running the application rather than the bootloader.
    bool InApplication() const;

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
    // The next `count` frames with this command code are carried out, but
    // their answers never reach the line.
    void LoseAnswers(uint8_t command, int count = 1);
    // While held, the answers to frames wait inside the unit (attention bytes
    // are still acknowledged); released, they go out in order.
    void HoldAnswers(bool hold);
    // Stops answering frames (bytes are read and ignored) without powering off.
    // Beacons go on; the attention byte is ignored too.
    void SetSilent(bool silent);

    // Programming faults. The k-th flash-modifying command from now (0x68,
    // 0x60, 0x24, 0x06; 1 = the next) erases the pages it targets (a lock
    // write changes nothing) and the unit powers off without answering.
    // 0 disarms.
    void PowerOffAtFlashWrite(uint64_t k);
    // That flash byte reads `value` over the line (page loads, reads,
    // checksums) whatever is stored; Flash() shows what is stored. With
    // healsAtWrite k > 0 the cell is sound again once it has been programmed
    // k times (a fault that the k-th upload round cures).
    void StuckFlashByte(uint32_t address, uint8_t value, int healsAtWrite = 0);
    void ClearStuck();

    // Memory of the unit. Flash writes on dsPIC keep the phantom bytes at 0.
    std::vector<uint8_t> Flash() const;
    void SetFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Data() const;
    void SetData(uint32_t address, const std::vector<uint8_t>& bytes);
    std::array<uint8_t, FuseCount> Fuses() const;
    void SetFuses(const std::array<uint8_t, FuseCount>& fuses);
    std::vector<uint8_t> Eeprom() const;
    void SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes);
    UnitMemory Memory() const;
    // The 48-byte info block as it stands in flash (unpacked on dsPIC and
    // SH-2, where bytes 0..29 read 0xFF).
    std::array<uint8_t, InfoSize> Info() const;
    uint32_t AddressPointer() const;
    // The page buffer: the first pageSize cells of the bootloader's RAM.
    std::vector<uint8_t> PageBuffer() const;
    // Every value written to the TWI control register, in order.
    std::vector<uint8_t> TwiControlLog() const;
    void ClearTwiControlLog();

    UnitStats Stats() const;
    // Every byte received from the tool since the last call, in order.
    std::vector<uint8_t> TakeReceived();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace sim
