/*
 * Checks the Intel HEX text that FormatHex makes of an image and the files that StoreHex writes.
 * One table compares the text with expected records for hand-placed runs, a second stores random
 * images and loads them back, and the plain tests cover refused targets and an image without data.
 */
#include "HexTestSupport.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace hextest;

namespace {

std::vector<uint8_t> Bytes(uint8_t first, size_t count) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> Part(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    return {bytes.begin() + from, bytes.begin() + from + count};
}

// 38 bytes split into rows of 16, 16 and 6; the values rise from 0x40 to 0x65, so a shifted row
// shows.
const std::vector<uint8_t> kRun = Bytes(0x40, 38);

// A full row: one byte, then erased bytes up to a used next row.
std::vector<uint8_t> RowFrom(uint8_t first) {
    std::vector<uint8_t> row(16, 0xFF);
    row[0] = first;
    return row;
}

struct WriteCase {
    const char* name;
    uint32_t size;
    Runs runs;
    std::vector<std::string> lines;
};
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class StoreWrites : public testing::TestWithParam<WriteCase> {};

TEST_P(StoreWrites, TheExpectedRecords) {
    const WriteCase& c = GetParam();
    THexFile image = ImageOf(Expected(c.size, c.runs));
    EXPECT_EQ(Lines(c.lines, "\r\n"), FormatHex(image));
}

// Rows align to 16 bytes and the segment names the first used row: a byte at 0x13 gives segment
// 0x0001, offset 3. Offsets run on while they fit 16 bits, so in RunAcross64K address 0x10000 is
// still offset 0x10 of segment 0x0FFF, while 0x10020 is out of reach of segment 0 and needs
// segment 0x1002. Address 0x11FFF0 is beyond even segment 0xFFFF, so linear records take over. A
// first byte at address 3 is padded with 0xFF from offset 0.
INSTANTIATE_TEST_SUITE_P(
    Images, StoreWrites,
    testing::Values(
        WriteCase{"AllErased", 0x40, {}, {kEof}},
        WriteCase{"RunInsideOneRow", 0x40, {{0x13, Bytes(1, 8)}}, {":020000020001FB", Data(0x03, Bytes(1, 8)), kEof}},
        WriteCase{"ContiguousRun",
                  0x40,
                  {{0, kRun}},
                  {":020000020000FC", Data(0x00, Part(kRun, 0, 16)), Data(0x10, Part(kRun, 16, 16)),
                   Data(0x20, Part(kRun, 32, 6)), kEof}},
        WriteCase{
            "SingleByteInHighSegment", 0x10010, {{0x10005, {0x5A}}}, {":020000021000EC", Data(0x05, {0x5A}), kEof}},
        WriteCase{"RunAcross64K",
                  0x10010,
                  {{0xFFF8, Bytes(1, 16)}},
                  {":020000020FFFEE", Data(0x08, Bytes(1, 8)), Data(0x10, Bytes(9, 8)), kEof}},
        WriteCase{"FirstRowStartsAtColumnZero",
                  0x40,
                  {{3, {0x77}}},
                  {":020000020000FC", Data(0x00, {0xFF, 0xFF, 0xFF, 0x77}), kEof}},
        WriteCase{"ErasedBytesInsideTheSpan",
                  0x40,
                  {{0x25, {1}}, {0x2A, {2}}},
                  {":020000020002FA", Data(0x05, {1, 0xFF, 0xFF, 0xFF, 0xFF, 2}), kEof}},
        WriteCase{"RunIntoShortLastRow",
                  0x25,
                  {{0x1E, Bytes(1, 7)}},
                  {":020000020001FB", Data(0x0E, Bytes(1, 2)), Data(0x10, Bytes(3, 5)), kEof}},
        WriteCase{"NewSegmentBeyondTheWindow",
                  0x10030,
                  {{0, {1}}, {0x10020, {2}}},
                  {":020000020000FC", Data(0x00, {1}), ":020000021002EA", Data(0x00, {2}), kEof}},
        WriteCase{"BeyondOneMiB",
                  0x120010,
                  {{0xFFFF8, Bytes(1, 16)}, {0x11FFF0, {0xA1}}, {0x120000, {0xA2}}},
                  {":02000002FFFFFE", Data(0x08, Bytes(1, 8)), Data(0x10, Bytes(9, 8)), Linear(0x11),
                   Data(0xFFF0, RowFrom(0xA1)), Linear(0x12), Data(0x00, {0xA2}), kEof}}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

struct RoundCase {
    const char* name;
    uint32_t size;
    uint32_t seed;
};
void PrintTo(const RoundCase& c, std::ostream* out) { *out << c.name; }

class StoreThenLoad : public testing::TestWithParam<RoundCase> {};

TEST_P(StoreThenLoad, GivesTheSameImage) {
    const RoundCase& c = GetParam();
    ScratchDir dir;
    std::vector<uint8_t> bytes = RandomImage(c.size, c.seed);
    bytes.back() = 0x3C; // the last byte of the image is written too
    THexFile image = ImageOf(bytes);
    const std::string path = dir.File("out.hex");
    ASSERT_EQ(0, StoreHex(image, path)) << image.message;
    EXPECT_EQ(FormatHex(image), ReadBytes(path));

    THexFile back(c.size);
    // The highest 32-bit value, above the last address of the largest case, 0x110122.
    back.addressLimit = 0xFFFFFFFF;
    ASSERT_EQ(0, LoadHex(back, path)) << back.message;
    // Comparing whole vectors also covers the gaps: bytes that no record carried must equal the
    // original there too.
    EXPECT_TRUE(back.data == bytes);
}

// PastOneMiB ends at 0x110122, beyond 0x10FFEF, the highest address a segment record can reach
// (0xFFFF0 + 0xFFFF), so its last byte needs a linear record.
INSTANTIATE_TEST_SUITE_P(Images, StoreThenLoad,
                         testing::Values(RoundCase{"Small", 0x101, 1}, RoundCase{"OddSize", 0x2345, 2},
                                         RoundCase{"Above64K", 0x30000, 3}, RoundCase{"PastOneMiB", 0x110123, 4}),
                         [](const testing::TestParamInfo<RoundCase>& info) { return std::string(info.param.name); });

TEST(StoreHex, FileThatCannotBeCreated) {
    ScratchDir dir;
    THexFile image(0x40);
    // The parent folder does not exist, and StoreHex must fail rather than create it.
    EXPECT_EQ(1, StoreHex(image, dir.File("missing/out.hex")));
    EXPECT_EQ("StoreHex: Can't create file !", image.message);
}

// A file is replaced by renaming a finished one over it, which would replace
// a device node too (as root): devices are refused before anything is written.
TEST(StoreHex, ADeviceIsNotAFileToWrite) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    THexFile image = ImageOf(RandomImage(0x40000, 5));
    EXPECT_EQ(1, StoreHex(image, "/dev/full"));
    EXPECT_EQ("StoreHex: Can't create file !", image.message);
    // Still a character device, so no regular file was renamed over it.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// Storing an image with no data succeeds and writes just the end record, but loading that file
// returns 1, so the round trip does not hold for it.
TEST(StoreHex, ErasedImageGivesAFileThatDoesNotLoad) {
    ScratchDir dir;
    THexFile image(0x100);
    const std::string path = dir.File("empty.hex");
    ASSERT_EQ(0, StoreHex(image, path));
    EXPECT_EQ(":00000001FF\r\n", ReadBytes(path));
    EXPECT_EQ(1, LoadHex(image, path));
    EXPECT_EQ("LoadHex: PageHex - Empty hex file !", image.message);
}

} // namespace
