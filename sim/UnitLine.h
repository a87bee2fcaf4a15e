#pragma once
// The unit's end of the serial line: what the virtual unit reads and writes,
// per system in its own file. On Linux the master side of a pseudo-terminal
// whose slave the tool opens. In a Windows program under Wine the same
// pseudo-terminal, held by the Linux program veloxa-pty-bridge
// ($VELOXA_PTY_BRIDGE) across a socket, so that Wine's COM ports reach it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sim {

class UnitLine {
public:
    // Throws std::system_error when no terminal opens.
    UnitLine();
    // Hangs up: the tool's side of the terminal reads an end, and the COM
    // numbers registered for it are gone, before this returns.
    ~UnitLine();
    UnitLine(const UnitLine&) = delete;
    UnitLine& operator=(const UnitLine&) = delete;

    // The terminal the tool opens, e.g. "/dev/pts/7".
    const std::string& DevicePath() const;
    // COM n names this line from now on. Linux: the entry "com<n>" in
    // portsDir. Windows: COM n of the Wine prefix and its SERIALCOMM entry,
    // as a driver announces a port; portsDir is not used there.
    bool RegisterCom(int n, const std::filesystem::path& portsDir);
    // Takes that name away again; false when COM n names another line.
    bool WithdrawCom(int n, const std::filesystem::path& portsDir);

    // Returns when bytes from the tool wait, when Wake() was called, or at `until`.
    void Wait(std::chrono::steady_clock::time_point until);
    void Wake();
    // Bytes from the tool, at most `size`; 0 when none wait.
    size_t Read(uint8_t* bytes, size_t size);
    // Bytes to the tool, at once. A full queue means nobody listens: what
    // does not fit is lost, as on a line.
    void Write(const uint8_t* bytes, size_t count);
    // Throws away what waits unread on the tool's side when that is more than
    // `limit` bytes; the number of bytes thrown away (under Wine: those
    // reported since the last call).
    uint64_t TrimBacklog(int limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace sim
