#pragma once
// A tiny raw-terminal client that talks to the virtual unit the way the tool
// does, with its own frame coding written straight from the protocol rules.

#include "sim/UnitProtocol.h"
#include "sim/VirtualUnit.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {

using Bytes = std::vector<uint8_t>;

constexpr int AnswerTimeoutMs = 1000;

class Client {
public:
    explicit Client(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Write(const Bytes& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
    }

    std::optional<uint8_t> ReadByte(int timeoutMs = AnswerTimeoutMs) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
        uint8_t b = 0;
        if (::read(fd, &b, 1) != 1) return std::nullopt;
        return b;
    }

    // The next n bytes, each waited for up to timeoutMs; fewer when one
    // did not come.
    Bytes ReadBytes(size_t n, int timeoutMs = AnswerTimeoutMs) const {
        Bytes out;
        while (out.size() < n) {
            const auto b = ReadByte(timeoutMs);
            if (!b) break;
            out.push_back(*b);
        }
        return out;
    }

    // Everything that arrives within ms.
    Bytes ReadFor(int ms) const {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            if (auto b = ReadByte(static_cast<int>(left.count()))) out.push_back(*b);
        }
    }

    // Drops whatever the unit sent so far.
    void Discard() const { ::tcflush(fd, TCIFLUSH); }

    // Waits for a beacon (true) or gives up after timeoutMs.
    bool WaitBeacon(int timeoutMs = AnswerTimeoutMs) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
            if (auto b = ReadByte(10); b && *b == sim::BeaconByte) return true;
        return false;
    }

    // The first byte that is not a beacon; a beacon may still be on its way
    // when the attention byte goes out.
    std::optional<uint8_t> ReadAnswerByte(int timeoutMs = AnswerTimeoutMs) const {
        for (;;) {
            auto b = ReadByte(timeoutMs);
            if (!b || *b != sim::BeaconByte) return b;
        }
    }

private:
    int fd;
};

// Command frame: command, length (256 as 0), data (scrambled for low nibble 8),
// CRC low, CRC high.
inline Bytes CommandFrame(uint8_t command, const Bytes& plain = {0}) {
    Bytes f{command, static_cast<uint8_t>(plain.size() & 0xFF)};
    for (size_t i = 0; i < plain.size(); ++i) {
        const bool scrambled = (command & 0x0F) == 0x08;
        f.push_back(scrambled ? static_cast<uint8_t>((plain[i] ^ sim::DataMask) + i + 1) : plain[i]);
    }
    const uint16_t crc = sim::FrameCrc(f);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

inline Bytes Le(uint32_t value, int width) {
    Bytes b;
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return b;
}

// What the unit said to one command frame.
struct Answer {
    enum Kind { None, Ack, Frame, Truncated } kind = None;
    uint8_t ack = 0;  // Ack
    uint8_t what = 0; // Frame
    uint8_t index = 0;
    uint8_t dlen = 0;
    Bytes data; // descrambled
    bool crcOk = false;
    Bytes wire; // every byte as it came
};

inline Answer ReadAnswer(const Client& c, int timeoutMs = AnswerTimeoutMs) {
    Answer a;
    auto first = c.ReadByte(timeoutMs);
    if (!first) return a;
    a.wire.push_back(*first);
    if (*first & 0x80) {
        a.kind = Answer::Ack;
        a.ack = *first;
        a.index = *first & 0x0F;
        return a;
    }
    a.kind = Answer::Truncated;
    a.what = *first;
    auto next = [&]() {
        auto b = c.ReadByte(200);
        if (b) a.wire.push_back(*b);
        return b;
    };
    auto index = next();
    auto dlen = next();
    if (!index || !dlen) return a;
    a.index = *index;
    a.dlen = *dlen;
    const size_t n = *dlen == 0 ? 256 : *dlen;
    Bytes raw;
    for (size_t i = 0; i < n; ++i) {
        auto b = next();
        if (!b) return a;
        raw.push_back(*b);
    }
    auto lo = next();
    auto hi = next();
    if (!lo || !hi) return a;
    Bytes covered{a.what, a.index, a.dlen};
    covered.insert(covered.end(), raw.begin(), raw.end());
    a.crcOk = sim::FrameCrc(covered) == (*lo | (*hi << 8));
    for (size_t i = 0; i < n; ++i)
        a.data.push_back(static_cast<uint8_t>(static_cast<uint8_t>(raw[i] - (a.dlen - i)) ^ sim::DataMask));
    a.kind = Answer::Frame;
    return a;
}

inline Answer Exchange(const Client& c, uint8_t command, const Bytes& plain = {0}) {
    c.Write(CommandFrame(command, plain));
    return ReadAnswer(c);
}

// A pause on the line: only for pauses the unit must notice, which load can
// only lengthen. Anything else waits for an event (testsupport::WaitUntil).
inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace simtest
