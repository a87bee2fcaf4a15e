/*
 * Builds the inputs and expected results that the image tests compare. Rec turns bytes into an
 * Intel HEX line, the short builders below it wrap Rec, and Lines joins such lines into text that
 * LoadText hands to the loader. Expected and RandomImage start from a vector of 0xFF and overwrite
 * parts of it; ImageOf puts such a vector into a THexFile.
 */
#pragma once
// Shared helpers of the image tests: scratch folders, record builders, random images.

#include "tests/support/TempFolder.h"
#include "image/Hex.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hextest {

class ScratchDir : public testsupport::TempFolder {
public:
    ScratchDir() : TempFolder("veloxa-image-") {}
    std::string File(const std::string& name) const { return (path / name).string(); }
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    WriteBytes(path, std::string(bytes.begin(), bytes.end()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Hex2(unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

// One Intel HEX record line (without line end), checksum filled in.
inline std::string Rec(unsigned type, unsigned offset, const std::vector<uint8_t>& bytes) {
    // The count takes one byte, so bytes may hold at most 255 entries; the offset is cut to its
    // low 16 bits.
    std::vector<unsigned> all{static_cast<unsigned>(bytes.size()), (offset >> 8) & 0xFF, offset & 0xFF, type};
    all.insert(all.end(), bytes.begin(), bytes.end());
    unsigned sum = 0;
    std::string line = ":";
    for (unsigned value : all) {
        line += Hex2(value);
        sum += value;
    }
    // Two's complement of the byte sum: Segment(1) adds 02+00+00+02+00+01 = 05 and ends in FB. The
    // outer mask turns 0x100 into 00 when the sum is a multiple of 256.
    return line + Hex2((0x100 - (sum & 0xFF)) & 0xFF);
}

inline std::string Data(unsigned offset, const std::vector<uint8_t>& bytes) { return Rec(0x00, offset, bytes); }
inline std::string Segment(unsigned segment) { return Rec(0x02, 0, {uint8_t(segment >> 8), uint8_t(segment)}); }
inline std::string Linear(unsigned upper) { return Rec(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }
inline const std::string kEof = ":00000001FF";

// One S-record line; the address takes 2, 3 or 4 bytes by type.
inline std::string SRec(char type, uint32_t address, const std::vector<uint8_t>& bytes) {
    const unsigned addressBytes = (type == '2' || type == '8') ? 3 : (type == '3' || type == '7') ? 4 : 2;
    // Counts the address, the data and the checksum byte itself: type '1' with 16 data bytes gives
    // 2 + 16 + 1 = 0x13.
    const unsigned count = addressBytes + static_cast<unsigned>(bytes.size()) + 1;
    unsigned sum = count;
    std::string line = std::string("S") + type + Hex2(count);
    for (unsigned i = addressBytes; i-- > 0;) {
        line += Hex2((address >> (8 * i)) & 0xFF);
        sum += (address >> (8 * i)) & 0xFF;
    }
    for (uint8_t byte : bytes) {
        line += Hex2(byte);
        sum += byte;
    }
    // Ones' complement here, unlike Rec, and the sum includes the count: type '9' at address 0
    // without data sums to 3 and ends in FC.
    return line + Hex2(~sum & 0xFF);
}

inline std::string Lines(const std::vector<std::string>& lines, const char* end = "\n") {
    std::string text;
    for (const auto& line : lines) text += line + end;
    return text;
}

inline int LoadText(THexFile& image, const std::string& text, HexLineRules rules = HexLineRules::File) {
    return LoadHexText(image, reinterpret_cast<const uint8_t*>(text.data()), text.size(), rules);
}

// An erased image with runs of bytes placed at their indexes.
using Runs = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
inline std::vector<uint8_t> Expected(uint32_t size, const Runs& runs) {
    std::vector<uint8_t> image(size, 0xFF);
    // at() throws when a run passes the end of the image; a later run overwrites an earlier one.
    for (const auto& [at, bytes] : runs)
        for (size_t i = 0; i < bytes.size(); ++i) image.at(at + i) = bytes[i];
    return image;
}

// Runs of random data (0xFF bytes inside included) separated by gaps of
// random length; fixed seed, so failures repeat.
inline std::vector<uint8_t> RandomImage(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> image(size, 0xFF);
    size_t at = random() % 40;
    while (at < size) {
        const size_t length = 1 + random() % 700;
        for (size_t i = 0; i < length && at < size; ++i, ++at) image[at] = static_cast<uint8_t>(random());
        // About one gap in three may reach 4999 bytes, the others stay below 40. The index may
        // pass size here, which ends the loop.
        at += random() % 3 == 0 ? random() % 5000 : random() % 40;
    }
    return image;
}

inline THexFile ImageOf(const std::vector<uint8_t>& bytes) {
    THexFile image(static_cast<uint32_t>(bytes.size()));
    image.data = bytes;
    return image;
}

} // namespace hextest
