#pragma once
// The vocabulary of the bootloader protocol, as the tool speaks it: bytes
// outside frames, command codes, link statuses.

#include <cstdint>

// Shared with the bootloader: the data scrambling constant.
constexpr uint8_t DataMask = 0x3C;
constexpr uint16_t CrcPolynomial = 0x1083;

// Sent by the unit while its bootloader waits for a PC after power-on.
constexpr uint8_t BeaconByte = 0xEF;
// Sent by the PC; the unit answers it with an acknowledgement.
constexpr uint8_t AttentionByte = 0xBF;

// Command codes. Odd codes are answered with a data frame, even codes with an
// acknowledgement byte; data of codes whose low nibble is 8 travel scrambled.
enum Command : uint8_t {
    cmdHello = 0x00,          // completes the connect handshake; answered with index 1
    cmdIdentify = 0x01,       // flash size, and the extended descriptor on dsPIC and SH-2
    cmdBeforeByteRead = 0x03, // sent before a single-byte read; its answer is not used
    cmdSetAddress = 0x04,     // the unit's address pointer; ORed with the flags below
    cmdReadFuses = 0x05,      // fuse and lock bytes
    cmdWriteLock = 0x06,      // AVR lock byte, then its complement
    cmdSh2Status = 0x07,      // SH-2 additional status, discarded
    cmdFillBuffer = 0x08,     // bytes into the page buffer, no programming
    cmdReadBytes = 0x09,      // n bytes at the address pointer (256 as 0)
    cmdProgramControl = 0x0A, // ProgramStart before flash writes, ProgramCommit on SH-2
    cmdWriteByte = 0x0C,      // one byte at the pointer; or a direct EEPROM block
    cmdReadByte = 0x0D,       // one byte at the pointer; or a direct EEPROM block
    cmdFarewell = 0x0F,       // sent when the worker has stopped; answer ignored
    cmdLoadBuffer = 0x10,     // page buffer loaded from flash at the pointer
    cmdReadPage = 0x19,       // load a page and return n bytes of it
    cmdPageChecksums = 0x1B,  // three 16-bit checksums of the page at the pointer
    cmdProgramBuffer = 0x60,  // program the page buffer (first dsPIC page)
    cmdWritePage = 0x68,      // page data, programmed at the pointer
};

// Flags of cmdSetAddress.
constexpr uint8_t AddressReloadBuffer = 0x10; // reload the page buffer from flash
constexpr uint8_t AddressErasePage = 0x20;    // erase the page at the address

// Values of cmdProgramControl.
constexpr uint8_t ProgramStart = 0xA0;
constexpr uint8_t ProgramCommit = 0xAA;

// Link statuses of a frame exchange.
enum LinkStatus : int {
    lsOk = 0,
    lsNoAnswer = 1,
    lsNack = 2, // also a bad acknowledgement byte, or a missing INDEX
    lsNoLength = 3,
    lsNoData = 4,
    lsNoCrcLow = 5,
    lsNoCrcHigh = 6,
    lsCrcError = 16,
    lsDataOutOfSequence = 17,
    lsAckOutOfSequence = 18,
    lsNackOutOfSequence = 19,
    // The port itself failed: no retry can help, the link ends at once.
    lsPortGone = 32,
    // The line took nothing for a second.
    lsWriteStalled = 33,
    lsAckInsteadOfData = 256,
};
