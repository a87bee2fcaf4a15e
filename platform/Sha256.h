#pragma once
// SHA-256: which firmware went into which unit, and whether a package is whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
public:
    Sha256();
    void Add(const uint8_t* bytes, size_t count);
    std::array<uint8_t, 32> Finish();
    // Lower-case hex of a finished digest.
    static std::string Hex(const std::array<uint8_t, 32>& digest);

private:
    void Block(const uint8_t* block);
    std::array<uint32_t, 8> state;
    std::array<uint8_t, 64> pending{};
    size_t pendingCount = 0;
    uint64_t totalBytes = 0;
};

// The hex digest of a whole file; empty when it cannot be read or is no
// regular file (never waited on, nor read without end).
std::string Sha256OfFile(const std::string& utf8Path);
std::string Sha256OfBytes(const uint8_t* bytes, size_t count);
