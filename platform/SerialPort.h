#pragma once
// Thin serial port layer: the few calls the link channel needs, per OS in its
// own source file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Line settings as the OS keeps them, saved and restored as an opaque blob.
struct LineSettings {
    alignas(8) std::array<std::byte, 128> storage{};
    bool valid = false;
};

// What one read of a byte found.
enum class ReadResult {
    Byte,    // a byte came within the time-out
    Timeout, // nothing came, and nothing was pending when the time ran out
    Gone,    // the port is no longer usable: hang-up, device removed, I/O error
};

enum class WriteResult {
    Done,
    Stalled, // the line took nothing for a second
    Gone,
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device for exclusive read/write. False when it cannot be had;
    // Error() then says why.
    bool Open(const std::string& devicePath);
    void Close();
    bool IsOpen() const { return handle != -1; }
    const std::string& Path() const { return path; }

    bool GetLineSettings(LineSettings& out) const;
    bool SetLineSettings(const LineSettings& in);
    // Raw 8N1 at the given speed, no flow control.
    bool ApplyLine(int baud);
    // Driver queue sizes where the OS lets a program choose them.
    bool SetQueueSizes(int receive, int transmit);

    // Per-byte read time-out: the wait for the first byte and between bytes.
    void SetReadTimeout(int ms) { readTimeoutMs = ms; }
    int ReadTimeout() const { return readTimeoutMs; }

    // A byte that arrived is always taken, even when this thread was held up
    // past the deadline: a time-out means the line really stayed quiet.
    ReadResult ReadByte(uint8_t& out);
    WriteResult Write(const uint8_t* bytes, size_t count);
    WriteResult WriteByte(uint8_t value) { return Write(&value, 1); }
    // Drops what was received and not yet read, without waiting; the number
    // of bytes dropped, which land in `dropped` when given.
    size_t DiscardPending(std::vector<uint8_t>* dropped = nullptr);
    // Drops whatever was received, in the driver too.
    void AbortReads();
    // The system's text for the last failure (open, read, write).
    const std::string& Error() const { return error; }

private:
    void Fail(const char* what, int err);

    // The system's handle: a descriptor, or a HANDLE; -1 when closed.
    intptr_t handle = -1;
    std::string path;
    // The driver's low-latency flag was set on open and is cleared on close.
    bool lowLatencySet = false;
    std::string error;
    int readTimeoutMs = 0;
    // Where the system keeps read time-outs with the port (Windows): the set
    // applied last, so that it is changed only when it must be.
    [[maybe_unused]] int appliedReadTimeout = -2;
    // Bytes already taken from the OS but not yet handed out; one system call
    // serves a whole frame while every byte keeps its own time-out.
    std::array<uint8_t, 4096> inBuf{};
    size_t inPos = 0, inLen = 0;
};

// Device path for COM number n (alias folder first, then the usual Linux names).
std::string ComDevicePath(int n);
// COM numbers whose device exists, ascending.
std::vector<int> PresentPorts(int highest = 255);

// What a port is, as the system tells it; empty where it does not.
struct PortDescription {
    std::string driver; // "ftdi_sio", "cp210x", "serial8250", ...
    bool usb = false;
    std::string vendorId, productId, manufacturer, product, serial; // USB adapters
    std::string byId;                                               // the stable name under /dev/serial/by-id
    // How long the adapter holds received bytes before it passes them on
    // (FTDI's latency timer, Windows); -1 when the system does not say.
    int latencyMs = -1;
};
// `sysRoot` and `byIdDir` are the system's folders unless a test gives its own tree.
PortDescription DescribePort(const std::string& device, const std::filesystem::path& sysRoot = "/sys",
                             const std::filesystem::path& byIdDir = "/dev/serial/by-id");

} // namespace platform
