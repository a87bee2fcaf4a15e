#pragma once
// The port exchange: the serial port to a unit's bootloader, the frame-layer
// state, and the command primitives every device operation is made of. Only
// the worker thread uses it while a worker runs.

#include "link/Frames.h"
#include "platform/SerialPort.h"

#include <cstdint>
#include <functional>
#include <string>

// One line of a byte trace: '>' written, '<' read, '~' stale bytes dropped
// before a command, '.' a read time-out, '!' the port failed.
using LinkTrace = std::function<void(char kind, const uint8_t* bytes, size_t count)>;

class CTKZlink : public FrameState {
public:
    // ---- port ----
    // 0 opened, 1 failed (PortError() says why).
    int Open(const std::string& devicePath);
    void Close();
    bool IsOpen() const { return port.IsOpen(); }
    const std::string& DevicePath() const { return port.Path(); }
    const std::string& SystemError() const { return port.Error(); }
    // Sticky until the port is opened again: reads and writes failed for good.
    bool Gone() const { return gone; }

    void SetReadTimeout(int ms);
    int ReadTimeout() const { return ReadTimeoutCache; }
    platform::ReadResult ReadByte(uint8_t& out);
    // A link status: lsOk, lsWriteStalled or lsPortGone.
    int WriteBytes(const uint8_t* bytes, size_t count);
    int WriteByte(uint8_t value) { return WriteBytes(&value, 1); }
    // The unit speaks only when spoken to, so whatever waits before a new
    // command is stale: a beacon that crossed the attention byte, the late
    // answer of an exchange given up on, noise.
    void DropStale();

    // ---- frames: each returns a link status ----
    int SendFrame(uint8_t command, int length, const uint8_t* data);
    int ReadDataFrame();
    int ReadAck(bool skipBeacons = false);
    int CheckAck(uint8_t b) { return ::CheckAck(*this, b); }
    int SendCommand(uint8_t command);
    int SendCommandByte(uint8_t command, uint8_t value);
    int SendCommandWord(uint8_t command, uint16_t value);
    int SendCommand24(uint8_t command, uint32_t value);
    int SendCommand32(uint8_t command, uint32_t value);

    // ---- primitives: 0 success, 1 failure unless stated ----
    // Width of addresses (2, 3 or 4 bytes), chosen by the unit's family and size.
    int AddressBytes = 2;
    int SetAddress(uint32_t address, uint8_t flags = 0);
    int ReadBlock(uint32_t address, int length);
    int ReadBlockCrc(uint32_t address);
    // previousAddress: where the caller knows the unit's pointer to stand.
    int WritePage(uint32_t address, uint32_t previousAddress, const uint8_t* data, int length);
    // Page 0 of a dsPIC holds the reset vector, which the bootloader must see
    // whole in its page buffer before it programs the page.
    int WriteDsPicFirstPage(const uint8_t* data, int length);
    int WriteBlockAt(uint32_t address, const uint8_t* data, int length);
    int WriteByteAt(uint32_t address, uint8_t value); // 0, 3 address failed, 4 write failed
    int ReadByteAt(uint32_t address, uint8_t& value);
    int ProbeLink();
    // One pass of the connect handshake: 1 when the unit is now connected.
    int ConnectStep();

    platform::SerialPort port;
    int ReadTimeoutCache = -1;
    CommandFrame TransmitFrame{};
    // Empty 4 ms reads while waiting for the unit.
    int IdleReads = 0;
    LinkTrace Trace;

private:
    int Exchange(uint8_t command, int length, const uint8_t* data, bool skipBeacons);
    bool Hello(bool afterBeacon);
    template <class Attempt, class Again>
    int Retried(Attempt attempt, Again again);
    template <class Attempt>
    int Retried(Attempt attempt);
    bool gone = false;
};

// A read time-out for the exchanges of one scope; the previous one comes back
// when the scope ends.
class ReadTimeoutGuard {
public:
    ReadTimeoutGuard(CTKZlink& link, int ms, bool active = true)
        : link(link), previous(link.ReadTimeout()), active(active) {
        if (active) link.SetReadTimeout(ms);
    }
    ~ReadTimeoutGuard() {
        if (active && previous >= 0) link.SetReadTimeout(previous);
    }
    ReadTimeoutGuard(const ReadTimeoutGuard&) = delete;
    ReadTimeoutGuard& operator=(const ReadTimeoutGuard&) = delete;

private:
    CTKZlink& link;
    int previous;
    bool active;
};
