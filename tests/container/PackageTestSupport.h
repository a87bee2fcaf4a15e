#pragma once
// Helpers shared by the package tests: a scratch folder, byte files, and an
// independent little-endian writer/reader for package blocks.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "container/Kavex.h"

namespace pkgtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class ScratchDir : public testsupport::TempFolder {
public:
    ScratchDir() : TempFolder("veloxa-pkg-") {}
};

inline void WriteBytes(const fs::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Whole, in one read: the tests read programs of many megabytes.
inline Bytes ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes data(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Deterministic bytes that zlib cannot shrink.
inline Bytes NoiseBytes(size_t n, uint32_t seed) {
    Bytes out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return out;
}

// Text lines in the manner of a firmware file: compresses to about a third.
inline Bytes TextBytes(size_t n, uint32_t seed) {
    const char hex[] = "0123456789ABCDEF";
    Bytes noise = NoiseBytes(n, seed);
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (i % 44 == 43) ? '\n' : static_cast<uint8_t>(hex[noise[i] % 6]);
    return out;
}

inline Bytes Repeated(size_t n, uint8_t value) { return Bytes(n, value); }

inline uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
inline uint32_t Le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b.at(at)) | (static_cast<uint32_t>(b.at(at + 1)) << 8) |
           (static_cast<uint32_t>(b.at(at + 2)) << 16) | (static_cast<uint32_t>(b.at(at + 3)) << 24);
}
inline uint64_t Le64(const Bytes& b, size_t at) { return Le32(b, at) | (static_cast<uint64_t>(Le32(b, at + 4)) << 32); }

// One 79-byte entry record written field by field.
inline Bytes Record(std::string_view name, uint32_t offset, uint32_t size, uint32_t storedSize, uint16_t flags,
                    uint64_t time = 0) {
    Bytes r(79, 0);
    for (size_t i = 0; i < name.size() && i < 53; ++i) r[i] = static_cast<uint8_t>(name[i]);
    auto put = [&](size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(53, offset, 4);
    put(57, size, 4);
    put(61, storedSize, 4);
    put(65, time, 8);
    put(73, flags, 2);
    return r;
}

inline Bytes MarkerBytes() {
    const auto& m = CKavex::Marker();
    return Bytes(m.begin(), m.end());
}

// A parsed record at a block offset (from the marker's first byte).
struct StoredRecord {
    std::string name;
    uint32_t offset, size, storedSize;
    uint64_t time;
    uint16_t flags;
};
inline StoredRecord ParseRecord(const Bytes& file, size_t at) {
    std::string name;
    for (size_t i = 0; i < 53 && file.at(at + i) != 0; ++i) name += static_cast<char>(file[at + i]);
    return {
        name, Le32(file, at + 53), Le32(file, at + 57), Le32(file, at + 61), Le64(file, at + 65), Le16(file, at + 73)};
}

// Every directory's child count agrees with its records.
inline bool CountsAgree(const KAVEX_FILE& dir) {
    if (dir.Count() != dir.children.size()) return false;
    for (const KAVEX_FILE& child : dir.children)
        if (child.IsDirectory() && !CountsAgree(child)) return false;
    return true;
}

inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

} // namespace pkgtest
