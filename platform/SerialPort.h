#pragma once
// Thin serial port layer: the few calls the link channel needs, per OS in its
// own source file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Line settings as the OS keeps them, saved and restored as an opaque blob.
struct LineSettings {
    alignas(8) std::array<std::byte, 128> storage{};
    bool valid = false;
};

class SerialPort {
public:
    SerialPort() = default;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens the device for exclusive read/write. False when it cannot be had.
    bool Open(const std::string& devicePath);
    void Close();
    bool IsOpen() const { return fd >= 0; }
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

    // 1 when a byte came within the time-out, 0 on time-out or error.
    int ReadByte(uint8_t& out);
    // Errors are not reported: the frame layer notices missing answers.
    void WriteByte(uint8_t value);
    void Write(const uint8_t* bytes, size_t count);
    // Drops whatever was received and not yet read.
    void AbortReads();

private:
    int fd = -1;
    std::string path;
    int readTimeoutMs = 0;
    // Bytes already taken from the OS but not yet handed out; one system call
    // serves a whole frame while every byte keeps its own time-out.
    std::array<uint8_t, 4096> inBuf{};
    size_t inPos = 0, inLen = 0;
};

// Device path for COM number n (alias folder first, then the usual Linux names).
std::string ComDevicePath(int n);
// COM numbers whose device exists, ascending.
std::vector<int> PresentPorts(int highest = 255);

} // namespace platform
