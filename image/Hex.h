#pragma once
// The memory image of a unit's program flash, and its Intel HEX and
// Motorola S-record files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum HexFormat : int32_t { hexUnknown = 0, hexIntel = 1, hexSRecord = 2 };

// The first byte that a record of a load wrote over a byte an earlier record
// of the same load had written with another value: two records of a broken
// build. Not a load failure; the later record wins, as it always did. The
// same bytes written twice are no overlap.
struct HexOverlap {
    bool found = false;
    uint32_t address = 0;    // index into the image
    int64_t earlierLine = 0; // the record whose byte was overwritten (0: the file could not be read again)
    int64_t laterLine = 0;   // the record that overwrote it
};

// "0x0012a0 (lines 12 and 40)".
std::string DescribeOverlap(const HexOverlap& overlap);

// Flat flash image; 0xFF is the erased value and counts as empty everywhere.
class THexFile {
public:
    // No buffer: a load fails until the image is sized.
    THexFile() = default;
    // A buffer of `size` erased bytes (no buffer when it cannot be allocated).
    explicit THexFile(uint32_t size);

    // Drops the old contents and gives `newSize` erased bytes. The format,
    // the address limit and the page map stay; the caller pages again.
    // False (and no buffer) when the memory cannot be had.
    bool Resize(uint32_t newSize);

    bool HasBuffer() const { return !data.empty(); }

    int32_t format = hexUnknown;
    uint32_t size = 0;
    std::vector<uint8_t> data;
    int32_t usedPages = 0;
    int32_t pageCount = 0;
    int32_t pageSize = 0;
    // Intel HEX data under an extended base at or above this is skipped.
    // A fresh image reads Intel HEX with a limit of 1 MiB.
    uint32_t addressLimit = 0x100000;
    std::vector<uint8_t> pageMap;
    std::array<uint8_t, 256> header{};
    // What the last load found; cleared when a load begins.
    HexOverlap overlap;
    bool noData = false; // the file was whole but held no data record
    // Text of the last failed load or store; a success leaves it alone.
    std::string message;
};

// How a text is cut into lines: a file on disk, or a firmware entry of the
// package, where a carriage return ends the text and a bare line feed ends
// the input.
enum class HexLineRules { File, Block };

// 0 loaded, 1 failed with `message` set.
int LoadHex(THexFile& image, const std::string& path);

// The reader behind LoadHex, over a text already in memory.
int LoadHexText(THexFile& image, const uint8_t* text, size_t length, HexLineRules rules);

// Writes the image as Intel HEX. 0 written, 1 failed with `message` set.
int StoreHex(THexFile& image, const std::string& path);

// Writes the image as Intel HEX into a new file: the first of nameFor(1),
// nameFor(2), ... that no file has, never replacing one. 0 written (its
// name in `stored`), 1 failed with `message` set.
int StoreHexAsNew(THexFile& image, const std::function<std::string(int)>& nameFor, std::string& stored);

// The text StoreHex writes.
std::string FormatHex(const THexFile& image);

// Rebuilds the page map; the number of used pages, or -1 when the map cannot
// be had (or the page size is not positive).
int PageHex(THexFile& image, int pageSize);
