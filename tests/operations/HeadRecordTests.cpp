// Decoding and formatting of the head record: pure functions, table-driven.
#include "operations/HeadRecord.h"
#include "operations/UnitDisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

// Declared outside the unnamed namespace, because inside it the name would have internal linkage
// and would not link to the real function.
uint8_t ReadTestLevel();

namespace {

std::array<uint8_t, 48> EmptyInfo() {
    std::array<uint8_t, 48> b;
    b.fill(0xFF);
    return b;
}

// Each status bit belongs to one field: 0x01 run mark, 0x02 state byte, 0x04 serial number, 0x08
// programming time, 0x10 firmware mark. Most cases sit on a boundary, such as year 9 refused and
// 10 accepted in the serial number, or 0x3F refused and 0x40 accepted as mark letter.
TEST(CheckInfoTest, BitsForEachBadField) {
    struct Case {
        int offset;
        uint8_t value;
        int status;
    } cases[] = {
        {info::RunMark, 0xA5, 0},
        {info::RunMark, 0x00, 0x01},
        {info::StateByte, 1, 0},
        {info::StateByte, 2, 0x02},
        {info::SerialNumber + 7, 9, 0x04},
        {info::SerialNumber + 7, 10, 0},
        {info::SerialNumber + 6, 13, 0x04},
        {info::SerialNumber + 4, 24, 0x04},
        {info::FirmwareMark + 0, 0x40, 0},
        {info::FirmwareMark + 0, 0x3F, 0x10},
        {info::FirmwareMark + 0, 0xC0, 0},
        {info::FirmwareMark + 3, 5, 0x10},
    };
    // A block of nothing but 0xFF has its own result, 255. One valid byte is enough to leave that
    // state, and the fields still at 0xFF are then not reported as bad.
    EXPECT_EQ(CheckInfoBytes(EmptyInfo()), 255);
    for (const auto& c : cases) {
        // A fresh block for each case keeps an earlier bad byte from adding its bit to the next
        // status.
        auto b = EmptyInfo();
        b[c.offset] = c.value;
        EXPECT_EQ(CheckInfoBytes(b), c.status) << "offset " << c.offset << " value " << int(c.value);
    }
    auto t = EmptyInfo();
    const uint32_t early = 999999999;
    // The time is stored low byte first: 999999999 is 0x3B9AC9FF and becomes FF C9 9A 3B. It is
    // the last refused value; 1000000000 is the first accepted one.
    for (int i = 0; i < 4; ++i) t[info::LastProgTime + i] = static_cast<uint8_t>(early >> (8 * i));
    EXPECT_EQ(CheckInfoBytes(t), 0x08);
    const uint32_t ok = 1000000000;
    for (int i = 0; i < 4; ++i) t[info::LastProgTime + i] = static_cast<uint8_t>(ok >> (8 * i));
    EXPECT_EQ(CheckInfoBytes(t), 0);
}

TEST(PackedInfoTest, RoundTripKeepsTheCarriedFieldsOnly) {
    std::array<uint8_t, 48> b;
    // The 48 values are all different and none is 0xFF, 0xEE or 0, so a byte copied to the wrong
    // place cannot pass for a filler.
    for (int i = 0; i < 48; ++i) b[i] = static_cast<uint8_t>(i + 1);
    uint8_t packed[44];
    std::fill(std::begin(packed), std::end(packed), 0xEE);
    PackInfo(b, packed);
    EXPECT_EQ(packed[0], 0xEE) << "bytes 0..7 are the caller's";
    EXPECT_EQ(packed[8], b[30]);
    EXPECT_EQ(packed[13], b[33]);
    EXPECT_EQ(packed[21], b[37]);
    EXPECT_EQ(packed[40], b[46]);
    EXPECT_EQ(packed[41], b[47]);
    // From offset 8 on, each group of four holds two carried bytes, then 0xFF and 0x00. Group g
    // takes b[30 + 2 * (g - 2)] and the byte after it, so group 10 at offset 40 holds b[46] and
    // b[47]. Nine groups carry the 18 bytes 30 to 47.
    for (int g = 2; g < 11; ++g) {
        EXPECT_EQ(packed[4 * g + 2], 0xFF);
        EXPECT_EQ(packed[4 * g + 3], 0x00);
    }
    std::array<uint8_t, 48> back;
    UnpackInfo(packed, back);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(back[i], 0xFF) << i;
    for (int i = 30; i < 48; ++i) EXPECT_EQ(back[i], b[i]) << i;
}

TEST(LockDecodeTest, Tables) {
    const int boot[4] = {3, 4, 2, 1}, mem[4] = {3, 0, 2, 1};
    // Only the two low bits select the entry; OR with 0xFC sets the other six. The tables differ
    // at v = 1 alone, where boot gives 4 and memory gives 0.
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(DecodeBootLock(static_cast<uint8_t>(v | 0xFC)), boot[v]);
        EXPECT_EQ(DecodeMemLock(static_cast<uint8_t>(v | 0xFC)), mem[v]);
    }
    EXPECT_EQ(DecodeMemLock(0xFC), 3) << "both LB bits programmed: locked";
}

TEST(FormatTest, SerialTimeAndBits) {
    // The bytes run from the low part of the number up to the year: index 7 is year 17, then month
    // 5, day 23, 03:04:05, station 7, and 0xAB last in the text as hex.
    const uint8_t serial[8] = {0xAB, 7, 5, 4, 3, 23, 5, 17};
    EXPECT_EQ(FormatSerial(serial), "170523-030405-007ab");
    // An 0xFF in the year byte alone makes the serial number "none", even with zeros elsewhere.
    const uint8_t none[8] = {0, 0, 0, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(FormatSerial(none), "none");
    EXPECT_EQ(FormatTime(0xFFFFFFFFu), "none");
    ::setenv("TZ", "UTC", 1);
    EXPECT_EQ(FormatTime(1495508645), "23.05.2017-03:04:05");
    EXPECT_EQ(FormatBits(0xE2), "1110_0010  ");
    EXPECT_EQ(CustomerChar(7), '7');
    // Letters count from 200 for 'A', so 201 is 'B', the same numbering CustomerSubversion uses
    // for file names.
    EXPECT_EQ(CustomerChar(201), 'B');
    EXPECT_EQ(CustomerChar(255), 'x');
}

TEST(ProcessorTableTest, NamesAndPageSizes) {
    struct Case {
        int type, family, variant, deviceId;
        const char* name;
        // The page size depends on less than the name does: type 114 with family 1 gives 128 even
        // for the unknown variant 99, while family 0 gives -1.
        int page;
    } cases[] = {
        {7, 0, 0, 0, "(Atmel) ATMega128", 256},
        {21, 0, 0, 0, "(Atmel) ATMega328", 128},
        {3, 0, 0, 0, "(Atmel) ATMega8", 64},
        {50, 0, 0, 0, "unknown Atmel", -1},
        {100, 1, 0, 0, "unknown Microchip", -1},
        {114, 0, 36, 0, "unknown Microchip dsPIC", -1},
        {114, 1, 36, 0x0101, "(Microchip) dsPIC30F4011 (iddev:0x0101)", 128},
        {114, 1, 99, 0, "unknown Microchip dsPIC", 128},
        {130, 2, 71, 0, "(Renesas SH-2) sh7047", 128},
        {130, 1, 71, 0, "unknown Rebesas SH-2", -1},
        {130, 2, 5, 0, "unknown Rebesas SH-2", 128},
        {140, 2, 0, 0, "unknown Renesas", -1},
        {200, 0, 0, 0, "unknown processor", -1},
    };
    for (const auto& c : cases) {
        const auto id = LookupCpu(c.type, c.family, c.variant, c.deviceId);
        EXPECT_EQ(id.name, c.name) << c.type;
        EXPECT_EQ(id.pageSize, c.page) << c.type;
    }
}

TEST(FuseEvaluationTest, AvrTable) {
    // The arguments follow the storage order low, lock, extended, high; the other twelve bytes
    // stay zero.
    auto fuses = [](uint8_t low, uint8_t lock, uint8_t ext, uint8_t high) {
        std::array<uint8_t, 16> f{};
        f[0] = low;
        f[1] = lock;
        f[2] = ext;
        f[3] = high;
        return f;
    };
    EXPECT_EQ(EvaluateAvrFuses(21, fuses(0xE6, 0xFF, 0xFC, 0xD9)), 0);
    // 0x99 differs from the accepted 0xD9 only in bit 0x40, and that one bit raises both 1 and 4.
    EXPECT_EQ(EvaluateAvrFuses(21, fuses(0xE6, 0xFF, 0xFC, 0x99)), 1 | 4);
    EXPECT_EQ(EvaluateAvrFuses(7, fuses(0x2E, 0xFF, 0xFF, 0xC9)), 0);
    EXPECT_EQ(EvaluateAvrFuses(7, fuses(0xEE, 0xFF, 0xFF, 0xD9)), 2 | 4);
    EXPECT_EQ(EvaluateAvrFuses(23, fuses(0x2E, 0xFF, 0xF1, 0xD9)), 2);
    EXPECT_EQ(EvaluateAvrFuses(39, fuses(0x17, 0xFF, 0xFC, 0xD9)), 0);
    EXPECT_EQ(EvaluateAvrFuses(39, fuses(0x18, 0xFF, 0xFC, 0xD9)), 4 | 8);
    EXPECT_EQ(EvaluateAvrFuses(50, fuses(0, 0, 0, 0x00)), 1) << "other types: only the debug test";
}

TEST(TestLevelTest, DeveloperFile) {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string,
    // not a literal.
    std::string tmpl = "/tmp/veloxa-level-" + std::string(6, 'X'); // mkdtemp template
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    ::setenv("VELOXA_HOME", tmpl.c_str(), 1);
    const auto dir = std::filesystem::path(tmpl) / "drive_c";
    std::filesystem::create_directories(dir);
    // The order of the two words does not matter. A number after PC gives the level, also in hex
    // and after spaces; 300 ends as 251, BENCH_STAGE without a number gives 250, and a text with
    // neither gives 0.
    struct Case {
        const char* text;
        int level;
    } cases[] = {
        {"BENCH_STAGE\nPC12\n", 12}, {"BENCH_STAGE\nPC300\n", 251}, {"BENCH_STAGE\n", 250},
        {"PC12\nBENCH_STAGE\n", 12}, {"station PC  0x10\n", 16},    {"nothing here\n", 0},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on the disk
        // before ReadTestLevel opens the file. Changing levels between passes also show that the
        // file is read again on each call.
        std::ofstream(dir / "test_tovik.txt", std::ios::trunc) << c.text;
        EXPECT_EQ(ReadTestLevel(), c.level) << c.text;
    }
    std::filesystem::remove(dir / "test_tovik.txt");
    EXPECT_EQ(ReadTestLevel(), 0) << "no file";
    std::filesystem::remove_all(tmpl);
    ::unsetenv("VELOXA_HOME");
}

} // namespace
