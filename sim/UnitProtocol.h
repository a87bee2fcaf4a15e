#pragma once
// The unit's side of the byte protocol: checksum, acknowledgement byte,
// sequence index and data scrambling. Kept apart from the tool's link code on
// purpose, so that a fault on either side shows up in the tests.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

constexpr uint8_t BeaconByte = 0xEF;
constexpr uint8_t AttentionByte = 0xBF;
constexpr uint16_t CrcPolynomial = 0x1083;

// Command codes as this bootloader reads them. Odd codes get a data frame
// back, even codes an acknowledgement.
namespace cmd {
constexpr uint8_t Hello = 0x00;
constexpr uint8_t Identify = 0x01;
constexpr uint8_t Pointer = 0x04;      // set the address pointer
constexpr uint8_t PointerLoad = 0x14;  // ...and load the page buffer from flash there
constexpr uint8_t PointerErase = 0x24; // ...and erase the page there
constexpr uint8_t Fuses = 0x05;
constexpr uint8_t LockByte = 0x06; // value, then its complement
constexpr uint8_t Sh2Status = 0x07;
constexpr uint8_t BufferFill = 0x08; // scrambled bytes into RAM at the pointer
constexpr uint8_t BufferRead = 0x09; // n bytes of RAM at the pointer
constexpr uint8_t Control = 0x0A;    // ControlCommit makes an SH-2 take its time
constexpr uint8_t DataWrite = 0x0C;  // one data-space byte, or a direct EEPROM block
constexpr uint8_t DataRead = 0x0D;   // one data-space byte, or a direct EEPROM block
constexpr uint8_t BufferLoad = 0x10; // page buffer from flash at the pointer
constexpr uint8_t PageRead = 0x19;
constexpr uint8_t PageSums = 0x1B;
constexpr uint8_t BufferProgram = 0x60; // program what the buffer holds
constexpr uint8_t PageWrite = 0x68;     // scrambled bytes, programmed at the pointer
constexpr uint8_t ControlCommit = 0xAA;
} // namespace cmd

// 16-bit frame checksum: register starts at 1, message bits enter at bit 0,
// bit 0 of each byte first; no final XOR.
uint16_t FrameCrc(const uint8_t* bytes, size_t count);
inline uint16_t FrameCrc(const std::vector<uint8_t>& bytes) { return FrameCrc(bytes.data(), bytes.size()); }

// Acknowledgement byte: index in bits 0-3, bit 4 ACK, two check bits, bit 7 set.
uint8_t AckByte(uint8_t index, bool ack);

// The index after `index`: 2..15, then 2 again; 0 and 1 are never reused.
inline uint8_t NextIndex(uint8_t index) { return index >= 15 ? 2 : static_cast<uint8_t>(index + 1); }

// Data bytes of commands whose low nibble is 8 arrive scrambled.
inline bool CommandIsScrambled(uint8_t command) { return (command & 0x0F) == 0x08; }
// In place: plain = (wire - i - 1) XOR DataMask.
void DescrambleCommandData(std::vector<uint8_t>& data);

// Words travel low byte first.
inline void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// A complete data frame: WHAT, INDEX, DLEN, scrambled data, CRC low, CRC high.
// `plain` holds 1..256 bytes; 256 travels as DLEN 0.
std::vector<uint8_t> BuildDataFrame(uint8_t what, uint8_t index, const std::vector<uint8_t>& plain);

} // namespace sim
