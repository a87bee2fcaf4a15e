/*
 * Loads small Intel HEX and S-record texts and compares the resulting image, or the exact error
 * message, with what the formats and the reader's rules call for. Table cases carry a text with
 * its line rules and address limit, and a parameterised test loads each into an image of its own.
 * Behaviour across several loads, on disk files or without a buffer has separate tests, because an
 * image carries state on: the address limit and the last message outlive a load, while contents,
 * format and page map are made anew. PageHex, whose result a load leaves with 16-byte pages, is
 * also tested directly.
 */
#include "HexTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <numeric>

using namespace hextest;

namespace {

// Counts up in a uint8_t, so values wrap from 0xFF to 0x00. Distinct neighbours make a shifted or
// swapped byte visible.
std::vector<uint8_t> Sequence(uint8_t first, size_t count) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::string Lower(std::string text) {
    // The lambda takes an unsigned char because tolower is undefined for negative values. Colons
    // and digits pass unchanged, so the checksum still holds.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const std::vector<uint8_t> kRow = Sequence(0x10, 16);
// The colon, count, address, type and checksum take 11 characters and the data 242. One more data
// byte makes 255 characters, which LineLongerThan254 shows being refused.
const std::vector<uint8_t> kLongest = Sequence(0x00, 121);  // a 253-character Intel record
// The type, count, address and checksum take 10 characters and the data 244, which just fills the
// longest line. With CrLf ends this also shows that the line end does not count towards the
// length.
const std::vector<uint8_t> kLongestS = Sequence(0x00, 122); // a 254-character S1 record

// A text that must load, with the format to be recognised and the runs of bytes, each given by its
// start address, that must be in the image.
struct ReadCase {
    const char* name;
    std::string text;
    HexLineRules rules;
    uint32_t size;
    // Intel data at or above this address is skipped without an error; S-records take no notice of
    // it.
    uint32_t limit;
    int32_t format;
    Runs expect;
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// Under these rules an empty line is skipped before the first record but is an error after it.
const auto File = HexLineRules::File;
// Under these rules a bare line feed ends the input, even as the very first character, so lines
// need CrLf ends.
const auto Block = HexLineRules::Block;
// Equal to the limit a new image starts with, so cases using it test the default behaviour.
const uint32_t kMiB = 0x100000;
// The highest 32-bit value; the tests use it to have Intel data above 1 MiB stored.
const uint32_t kNoLimit = 0xFFFFFFFF;

class LoadSucceeds : public testing::TestWithParam<ReadCase> {};

TEST_P(LoadSucceeds, StoresTheRecordsBytes) {
    const ReadCase& c = GetParam();
    THexFile image(c.size);
    image.addressLimit = c.limit;
    ASSERT_EQ(0, LoadText(image, c.text, c.rules)) << image.message;
    EXPECT_EQ(c.format, image.format);
    // The limit belongs to the caller, so a load may read it but must leave it as it was.
    EXPECT_EQ(c.limit, image.addressLimit);
    // The whole image is compared, so a stray byte outside the expected runs fails as well.
    EXPECT_TRUE(image.data == Expected(c.size, c.expect));
}

// In DataAtOrAboveLimitLeftOut, Linear(0x10) sets base 0x100000, which equals the limit: the byte
// for 0x100020 is dropped and causes no overflow, although the image has only 0x100 bytes.
// Linear(0) then brings the next byte back to address 1. In S0RestartsTheDataCount the S0 record
// sets the count of data records to 0, so the S5 value 1 covers only the record after it. In
// RemainderOfLongLineIsNextLine, 254 characters form a line of their own and the record behind
// them is read as the next.
INSTANTIATE_TEST_SUITE_P(
    Records, LoadSucceeds,
    testing::Values(
        ReadCase{"IntelLinearAbove64K",
                 Lines({Linear(1), Data(0x1234, {1, 2, 3}), kEof}),
                 File,
                 0x12000,
                 kMiB,
                 hexIntel,
                 {{0x11234, {1, 2, 3}}}},
        ReadCase{"SkippedLinesBeforeRecords",
                 "\n; made by hand\n" + Lines({Data(0x10, {0xAA}), kEof}),
                 File,
                 0x100,
                 kMiB,
                 hexIntel,
                 {{0x10, {0xAA}}}},
        ReadCase{"DataAtOrAboveLimitLeftOut",
                 Lines({Data(0, {1}), Linear(0x10), Data(0x20, {2}), Linear(0), Data(1, {3}), kEof}),
                 File,
                 0x100,
                 kMiB,
                 hexIntel,
                 {{0, {1, 3}}}},
        ReadCase{"BaseEqualToLimitLeftOut",
                 Lines({Linear(1), Data(0, {9}), Linear(0), Data(0, {7}), kEof}),
                 File,
                 0x20000,
                 0x10000,
                 hexIntel,
                 {{0, {7}}}},
        ReadCase{"NoLimitStoresAboveOneMiB",
                 Lines({Linear(0x10), Data(2, {5, 6}), kEof}),
                 File,
                 0x100010,
                 kNoLimit,
                 hexIntel,
                 {{0x100002, {5, 6}}}},
        ReadCase{"SegmentOffsetsWrapWithin64K",
                 Lines({Segment(0x1000), Data(0xFFF8, kRow), kEof}),
                 File,
                 0x20000,
                 kMiB,
                 hexIntel,
                 {{0x1FFF8, Sequence(0x10, 8)}, {0x10000, Sequence(0x18, 8)}}},
        ReadCase{"LinearOffsetsContinuePast64K",
                 Lines({Linear(1), Data(0xFFF8, kRow), kEof}),
                 File,
                 0x20010,
                 kMiB,
                 hexIntel,
                 {{0x1FFF8, kRow}}},
        ReadCase{"LinearRecordEndsSegmentAddressing",
                 Lines({Segment(0x1000), Linear(0), Data(0xFFF8, kRow), kEof}),
                 File,
                 0x10010,
                 kMiB,
                 hexIntel,
                 {{0xFFF8, kRow}}},
        ReadCase{
            "OddByteCount", Lines({Data(0x21, {1, 2, 3}), kEof}), File, 0x100, kMiB, hexIntel, {{0x21, {1, 2, 3}}}},
        ReadCase{"LowerCaseDigitsAndTrailingText",
                 Lines({Lower(Data(0x20, {0xAB, 0xCD})) + " ; note", kEof}),
                 File,
                 0x100,
                 kMiB,
                 hexIntel,
                 {{0x20, {0xAB, 0xCD}}}},
        ReadCase{"CrLfLineEnds", Lines({Data(0, {1}), kEof}, "\r\n"), File, 0x100, kMiB, hexIntel, {{0, {1}}}},
        ReadCase{"LongestLineOf253Characters",
                 Lines({Data(0, kLongest), kEof}),
                 File,
                 0x100,
                 kMiB,
                 hexIntel,
                 {{0, kLongest}}},
        ReadCase{"LongestSRecordWithCrLf",
                 Lines({SRec('1', 0, kLongestS), SRec('9', 0, {})}, "\r\n"),
                 File,
                 0x100,
                 kMiB,
                 hexSRecord,
                 {{0, kLongestS}}},
        ReadCase{"BlockLongestSRecordWithCrLf",
                 Lines({SRec('1', 0, kLongestS), SRec('9', 0, {})}, "\r\n"),
                 Block,
                 0x100,
                 kMiB,
                 hexSRecord,
                 {{0, kLongestS}}},
        ReadCase{"RemainderOfLongLineIsNextLine",
                 std::string(254, 'x') + Lines({Data(5, {1}), kEof}),
                 File,
                 0x100,
                 kMiB,
                 hexIntel,
                 {{5, {1}}}},
        ReadCase{"S19WithCount",
                 Lines({SRec('0', 0, {'H', 'D', 'R'}), SRec('1', 0x10, {1, 2}), SRec('1', 0x12, {3}), SRec('5', 2, {}),
                        SRec('9', 0, {})}),
                 File,
                 0x100,
                 kMiB,
                 hexSRecord,
                 {{0x10, {1, 2, 3}}}},
        ReadCase{"S28",
                 Lines({SRec('2', 0x012345, {4, 5}), SRec('8', 0, {})}),
                 File,
                 0x12400,
                 kMiB,
                 hexSRecord,
                 {{0x12345, {4, 5}}}},
        ReadCase{"S37AtFull32BitAddress",
                 Lines({SRec('3', 0x00100004, {6}), SRec('7', 0, {})}),
                 File,
                 0x100010,
                 kMiB,
                 hexSRecord,
                 {{0x100004, {6}}}},
        ReadCase{"SRecordsIgnoreTheLimit",
                 Lines({SRec('3', 0x00010000, {8}), SRec('7', 0, {})}),
                 File,
                 0x10010,
                 0,
                 hexSRecord,
                 {{0x10000, {8}}}},
        ReadCase{"SRecordFirstCharacterNotExamined",
                 Lines({SRec('1', 0, {1}), "x" + SRec('1', 1, {2}).substr(1), SRec('9', 0, {})}),
                 File,
                 0x100,
                 kMiB,
                 hexSRecord,
                 {{0, {1, 2}}}},
        ReadCase{"S0RestartsTheDataCount",
                 Lines({SRec('1', 0, {1}), SRec('0', 0, {}), SRec('1', 1, {2}), SRec('5', 1, {}), SRec('9', 0, {})}),
                 File,
                 0x100,
                 kMiB,
                 hexSRecord,
                 {{0, {1, 2}}}},
        ReadCase{"BlockCrLfLines",
                 Lines({"made by hand", Data(0, {1}), kEof}, "\r\n"),
                 Block,
                 0x100,
                 kMiB,
                 hexIntel,
                 {{0, {1}}}},
        ReadCase{"BlockEndsWithoutLineFeed", Lines({Data(0, {1})}) + kEof, Block, 0x100, kMiB, hexIntel, {{0, {1}}}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// A text that must be refused, with the complete message. The image size is the same for all
// cases, so it is set in the test.
struct FailCase {
    const char* name;
    std::string text;
    HexLineRules rules;
    uint32_t limit;
    std::string message;
};
void PrintTo(const FailCase& c, std::ostream* out) { *out << c.name; }

class LoadFails : public testing::TestWithParam<FailCase> {};

TEST_P(LoadFails, WithItsMessage) {
    const FailCase& c = GetParam();
    // Addresses 0 to 0xFF exist. Data(0xFF, {1, 2}) fits with its first byte and overflows with
    // its second.
    THexFile image(0x100);
    image.addressLimit = c.limit;
    image.noData = true; // a load starts afresh
    EXPECT_EQ(1, LoadText(image, c.text, c.rules));
    EXPECT_EQ(c.message, image.message);
    // Compares two truth values: the flag must be set with the empty-file message and cleared with
    // all others, although it was true before the load.
    EXPECT_EQ(image.noData, c.message == "LoadHex: PageHex - Empty hex file !") << "only a whole file without data";
}

// Both numbers count from 1, and the position is where the faulty field starts, not the bad digit:
// in ":01000Z0000FF" the Z is character 7, but the address field starts at 4.
std::string InFile(int line, int at) {
    return "LoadHex: Error in file (line:" + std::to_string(line) + ", char:" + std::to_string(at) + ") !";
}
// In an Intel record all bytes including the checksum add up to 0 modulo 256. For ":0100010055AA"
// the first five give 0x57, so 0xA9 would be right and 0xAA is refused.
std::string Checksum(int line) { return "LoadHex: Checksum error (line:" + std::to_string(line) + ") !"; }
// Used when a byte falls outside the image or past 32 bits. Segment 0x10 means base 0x100, so in
// an image of 0x100 bytes even its first byte is outside.
std::string Overflow(int line) { return "LoadHex: Address space overflow (line:" + std::to_string(line) + ") !"; }
// The two cases use types 03 and 05, start address records, which this reader refuses even when
// they are well formed.
std::string Rectype(int line) { return "LoadHex: Unknown rectype (line:" + std::to_string(line) + ") !"; }
// Means that the input stopped before an end record, whether or not a record was seen.
const std::string kUnexpectedEnd = "LoadHex: Unexpected end of file !";
// Judged by the image's contents, not by the records: a file whose data is all 0xFF gets this
// message too.
const std::string kEmpty = "LoadHex: PageHex - Empty hex file !";

INSTANTIATE_TEST_SUITE_P(
    Records, LoadFails,
    testing::Values(
        FailCase{"EmptyInput", "", File, kMiB, kUnexpectedEnd},
        FailCase{"NoRecordAtAll", "hello\n\nworld\n", File, kMiB, kUnexpectedEnd},
        FailCase{"NoEndRecord", Lines({Data(0, {1})}), File, kMiB, kUnexpectedEnd},
        FailCase{"WrongFirstCharacterCountsSkippedLines", Lines({"; note", "", Data(0, {1}), "X" + kEof.substr(1)}),
                 File, kMiB, InFile(4, 1)},
        FailCase{"EmptyLineAfterRecognition", Lines({Data(0, {1}), "", kEof}), File, kMiB, InFile(2, 1)},
        FailCase{"CountNotHex", ":0G0000000F\n", File, kMiB, InFile(1, 2)},
        FailCase{"AddressNotHex", ":01000Z0000FF\n", File, kMiB, InFile(1, 4)},
        FailCase{"TypeNotHex", ":0100000G00FF\n", File, kMiB, InFile(1, 8)},
        FailCase{"SecondDataByteNotHex", ":0300000011G23300\n", File, kMiB, InFile(1, 12)},
        FailCase{"ChecksumMissing", ":0100000055\n", File, kMiB, InFile(1, 12)},
        FailCase{"AddressMissing", ":01\n", File, kMiB, InFile(1, 4)},
        FailCase{"IntelChecksumWrong", Lines({Data(0, {1}), ":0100010055AA", kEof}), File, kMiB, Checksum(2)},
        FailCase{"Rectype03", Lines({Data(0, {1}), Rec(3, 0, {0, 0, 0, 0}), kEof}), File, kMiB, Rectype(2)},
        FailCase{"EndsWithRectype05", Lines({Data(0, {1}), Rec(5, 0, {0, 0, 0, 0})}), File, kMiB, Rectype(2)},
        FailCase{"IntelBeyondImage", Lines({Data(0, {1}), Data(0xFF, {1, 2}), kEof}), File, kMiB, Overflow(2)},
        FailCase{"SegmentBaseBeyondImage", Lines({Segment(0x10), Data(0, {1}), kEof}), File, kMiB, Overflow(2)},
        FailCase{"IntelPast4GiB", Lines({Linear(0xFFFF), Data(0xFFFF, {1, 2}), kEof}), File, kNoLimit, Overflow(2)},
        FailCase{"LineLongerThan254", Lines({Data(0, Sequence(0, 122)), kEof}), File, kMiB, InFile(1, 254)},
        FailCase{"LongLineRemainderCounts", std::string(254, 'x') + ":00000001FE\n", File, kMiB, Checksum(2)},
        FailCase{"SType6", Lines({SRec('1', 0, {1}), "S6030000FC"}), File, kMiB, InFile(2, 2)},
        FailCase{"STypeMissing", Lines({SRec('1', 0, {1}), "S"}), File, kMiB, InFile(2, 2)},
        FailCase{"SCountNotHex", "S1ZZ0000\n", File, kMiB, InFile(1, 3)},
        FailCase{"SAddressNotHex", "S1030Z00FC\n", File, kMiB, InFile(1, 5)},
        FailCase{"S3AddressCut", "S305000000\n", File, kMiB, InFile(1, 5)},
        FailCase{"S1DataNotHex", "S105000011ZZ00\n", File, kMiB, InFile(1, 11)},
        FailCase{"S2DataNotHex", "S206000000ZZ00\n", File, kMiB, InFile(1, 11)},
        FailCase{"S3DataNotHex", "S30700000000ZZ00\n", File, kMiB, InFile(1, 13)},
        FailCase{"SCountBelowAddress", "S10200FD\n", File, kMiB, InFile(1, 3)},
        FailCase{"SChecksumWrong", Lines({SRec('1', 0, {1}), "S1040001020F"}), File, kMiB, Checksum(2)},
        FailCase{"S5CountMismatch", Lines({SRec('1', 0, {1}), SRec('1', 1, {2}), SRec('5', 1, {}), SRec('9', 0, {})}),
                 File, kMiB, InFile(3, 16384)},
        FailCase{"S5CountRestartedByS0",
                 Lines({SRec('1', 0, {1}), SRec('0', 0, {}), SRec('5', 1, {}), SRec('9', 0, {})}), File, kMiB,
                 InFile(3, 16384)},
        FailCase{"SBeyondImage", Lines({SRec('1', 0xFF, {1, 2}), SRec('9', 0, {})}), File, kMiB, Overflow(1)},
        FailCase{"SPast4GiB", Lines({SRec('3', 0xFFFFFFFF, {1, 2}), SRec('7', 0, {})}), File, kMiB, Overflow(1)},
        FailCase{"OnlyErasedBytes", Lines({Data(0, {0xFF, 0xFF}), kEof}), File, kMiB, kEmpty},
        FailCase{"EndRecordOnly", Lines({kEof}), File, kMiB, kEmpty},
        FailCase{"SEndRecordOnly", Lines({SRec('9', 0, {})}), File, kMiB, kEmpty},
        FailCase{"BlockLeadingBareLineFeedEndsInput", "\n" + Lines({Data(0, {1}), kEof}), Block, kMiB, kUnexpectedEnd},
        FailCase{"BlockBareLineFeedEndsInput", Lines({Data(0, {1}), "", kEof}), Block, kMiB, kUnexpectedEnd}),
    [](const testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

TEST(LoadHexText, AddressesPast4GiBNeverWrapToTheStart) {
    // Both texts put two bytes at 0xFFFFFFFF. The second would be at 0x100000000, which becomes 0
    // in 32 bits.
    for (const std::string& text : {Lines({Linear(0xFFFF), Data(0xFFFF, {1, 2}), kEof}),
                                    Lines({SRec('3', 0xFFFFFFFF, {1, 2}), SRec('7', 0, {})})}) {
        THexFile image(0x100);
        // With the default limit the Intel record would be left out instead of reaching the
        // address check.
        image.addressLimit = kNoLimit;
        EXPECT_EQ(1, LoadText(image, text));
        // The load has failed by now, so only the contents can show a wrapped write, which would
        // have left 2 here.
        EXPECT_EQ(0xFF, image.data[0]) << text;
    }
}

TEST(LoadHexText, S0DataGoesToTheHeader) {
    THexFile image(0x100);
    // The data record is needed, since a file with a header alone counts as empty and fails.
    ASSERT_EQ(0, LoadText(image, Lines({SRec('0', 0, {'a', 'b', 'c'}), SRec('1', 0, {1}), SRec('9', 0, {})})));
    EXPECT_EQ('a', image.header[0]);
    EXPECT_EQ('b', image.header[1]);
    EXPECT_EQ('c', image.header[2]);
}

TEST(LoadHexText, FormatIsRecognisedForEveryLoad) {
    THexFile image(0x100);
    const std::string intel = Lines({Data(0, {1}), kEof});
    const std::string srec = Lines({SRec('1', 0, {2}), SRec('9', 0, {})});
    // The same image changes format in both directions. Each text stores a different byte at
    // address 0, so contents left from the load before would be noticed.
    for (const auto& [text, format, byte] :
         {std::tuple{intel, hexIntel, 1}, std::tuple{srec, hexSRecord, 2}, std::tuple{intel, hexIntel, 1}}) {
        ASSERT_EQ(0, LoadText(image, text)) << image.message;
        EXPECT_EQ(format, image.format);
        EXPECT_EQ(byte, image.data[0]);
    }
}

TEST(LoadHexText, KeepsTheCallersAddressLimit) {
    THexFile fresh(0x100);
    EXPECT_EQ(0x100000u, fresh.addressLimit);

    // The worker's limit for a family without one must hold on every load.
    THexFile image(0x100010);
    image.addressLimit = kNoLimit;
    // The byte goes to 0x100000, exactly the default limit, so it is stored only while the raised
    // limit is in force.
    const std::string high = Lines({Linear(0x10), Data(0, {7}), kEof});
    // The S-record text stands in the middle so that a limit changed by that load would show in
    // the next Intel one.
    for (const std::string& text : {high, Lines({SRec('1', 0, {2}), SRec('9', 0, {})}), high}) {
        ASSERT_EQ(0, LoadText(image, text)) << image.message;
        EXPECT_EQ(kNoLimit, image.addressLimit);
    }
    // The second load erased this address, so the 7 must come from the third.
    EXPECT_EQ(7, image.data[0x100000]);
}

TEST(LoadHexText, ErasesOldContentsAndPagesBy16) {
    THexFile image(100);
    // Zero counts as data, so any byte the load fails to erase differs from the expected 0xFF and
    // also marks its page.
    std::fill(image.data.begin(), image.data.end(), 0x00);
    // Leaves a page size of 64 and a matching map, which the load has to replace.
    PageHex(image, 64);
    // 0x41 is 65, and 65 / 16 is 4, so the fifth entry of the page map is the one set.
    ASSERT_EQ(0, LoadText(image, Lines({Data(0x41, {5}), kEof})));
    EXPECT_TRUE(image.data == Expected(100, {{0x41, {5}}}));
    EXPECT_EQ(16, image.pageSize);
    // 100 bytes fill six pages of 16 and four bytes of a seventh, and the short page counts in
    // full.
    EXPECT_EQ(7, image.pageCount);
    EXPECT_EQ(1, image.usedPages);
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0}), image.pageMap);
}

TEST(LoadHexText, MessageOutlivesLaterSuccess) {
    THexFile image(0x100);
    EXPECT_EQ(1, LoadText(image, ""));
    EXPECT_EQ(0, LoadText(image, Lines({Data(0, {1}), kEof})));
    // Success does not clear the text, so a caller must go by the return value and not by whether
    // a message is present.
    EXPECT_EQ(kUnexpectedEnd, image.message);
}

TEST(LoadHexText, ImageWithoutBufferFails) {
    THexFile image;
    // The text itself is valid, which leaves the absent buffer as the only cause of the failure.
    EXPECT_EQ(1, LoadText(image, Lines({Data(0, {1}), kEof})));
    EXPECT_EQ("LoadHex: Not enought memory !", image.message);
}

TEST(LoadHex, ReadsDiskFiles) {
    ScratchDir dir;
    const std::string path = dir.File("fw.hex");
    // A bare line feed on disk is an ordinary skipped line.
    WriteBytes(path, std::string("\n") + Lines({Linear(1), Data(0x10, {1, 2}), kEof}, "\r\n"));
    THexFile image(0x10100);
    ASSERT_EQ(0, LoadHex(image, path)) << image.message;
    EXPECT_TRUE(image.data == Expected(0x10100, {{0x10010, {1, 2}}}));
}

TEST(LoadHex, ReadsFilesLongerThanItsReadChunk) {
    // Many short records put the reader's chunk boundaries at every place in a line.
    ScratchDir dir;
    // The size is 3 * 43690, so reading three bytes per record never runs past the end of the
    // vector.
    const std::vector<uint8_t> bytes = RandomImage(0x1FFFE, 7);
    std::vector<std::string> lines;
    uint32_t upper = 0;
    for (uint32_t at = 0; at < bytes.size(); at += 3) {
        // The high half is taken from a record's first byte. The record at 0xFFFF still belongs to
        // base 0 and its other two bytes continue to 0x10000 and 0x10001; the Linear record comes
        // before the next one, at 0x10002.
        if ((at >> 16) != upper) lines.push_back(Linear(upper = at >> 16));
        lines.push_back(Data(at & 0xFFFF, {bytes[at], bytes[at + 1], bytes[at + 2]}));
    }
    lines.push_back(kEof);
    const std::string path = dir.File("many.hex");
    WriteBytes(path, Lines(lines));
    // Exactly as large as the data, so one address too many would show up as an overflow.
    THexFile image(static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(0, LoadHex(image, path)) << image.message;
    EXPECT_TRUE(image.data == bytes);
}

TEST(LoadHex, FilesThatCannotBeRead) {
    ScratchDir dir;
    THexFile image(0x100);
    EXPECT_EQ(1, LoadHex(image, dir.File("missing.hex")));
    EXPECT_EQ("LoadHex: Can't open file !", image.message);
    // The second attempt expects the same text, and a message stays until it is replaced, so
    // without this the check could pass on the old one.
    image.message.clear();
    EXPECT_EQ(1, LoadHex(image, dir.File("")));
    EXPECT_EQ("LoadHex: Can't open file !", image.message);

    const std::string path = dir.File("fw.hex");
    WriteBytes(path, Lines({Data(0, {1}), kEof}));
    // The file was just written and can be opened, so the failure comes from the image without a
    // buffer.
    THexFile unsized;
    EXPECT_EQ(1, LoadHex(unsized, path));
    EXPECT_EQ("LoadHex: Not enought memory !", unsized.message);
}

// Addresses to be written in an erased image, and the map PageHex must build: one entry per page,
// 1 where the page holds data.
struct PageCase {
    const char* name;
    uint32_t size;
    std::vector<uint32_t> written;
    int pageSize;
    std::vector<uint8_t> map;
};
void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

class PageHexCases : public testing::TestWithParam<PageCase> {};

TEST_P(PageHexCases, MarksPagesHoldingData) {
    const PageCase& c = GetParam();
    THexFile image(c.size);
    // Any value but 0xFF makes a page count as used; 0x00 is the one farthest from it.
    for (uint32_t at : c.written) image.data[at] = 0x00;
    // The count comes from the expected map, so a case cannot contradict itself.
    const int used = static_cast<int>(std::count(c.map.begin(), c.map.end(), 1));
    EXPECT_EQ(used, PageHex(image, c.pageSize));
    EXPECT_EQ(used, image.usedPages);
    EXPECT_EQ(c.pageSize, image.pageSize);
    EXPECT_EQ(static_cast<int>(c.map.size()), image.pageCount);
    EXPECT_EQ(c.map, image.pageMap);
}

// PageEdges writes the last byte of page 0, the first of page 1 and the last of page 3, so a
// boundary off by one would mark a wrong page. In LargePages, 1000 bytes at 256 a page make four
// pages, and address 999 falls in the last, which has 232 bytes.
INSTANTIATE_TEST_SUITE_P(Pages, PageHexCases,
                         testing::Values(PageCase{"Erased", 64, {}, 16, {0, 0, 0, 0}},
                                         PageCase{"PageEdges", 64, {15, 16, 63}, 16, {1, 1, 0, 1}},
                                         PageCase{"ShortLastPage", 100, {99}, 16, {0, 0, 0, 0, 0, 0, 1}},
                                         PageCase{"LargePages", 1000, {0, 999}, 256, {1, 0, 0, 1}},
                                         PageCase{"OneBytePages", 5, {1, 3}, 1, {0, 1, 0, 1, 0}}),
                         [](const testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST(PageHex, RejectsPageSizeBelowOne) {
    THexFile image(64);
    // Sets a valid state first, so the checks at the end can show that a refused call changes
    // nothing.
    PageHex(image, 16);
    // -1 is distinct from a valid result, as 0 already means that no page holds data.
    EXPECT_EQ(-1, PageHex(image, 0));
    EXPECT_EQ(-1, PageHex(image, -8));
    EXPECT_EQ(16, image.pageSize);
    EXPECT_EQ(4, image.pageCount);
}

TEST(THexFile, ConstructionAndResize) {
    THexFile empty;
    EXPECT_FALSE(empty.HasBuffer());
    EXPECT_EQ(0u, empty.size);
    EXPECT_EQ(hexUnknown, empty.format);

    THexFile image(40);
    EXPECT_EQ(40u, image.size);
    EXPECT_TRUE(image.data == std::vector<uint8_t>(40, 0xFF));
    EXPECT_EQ(hexUnknown, image.format);

    image.data[3] = 0;
    image.format = hexSRecord;
    image.addressLimit = 1234;
    PageHex(image, 16);
    // Resizing erases all bytes, even those below the old size, but keeps the format and the
    // limit.
    ASSERT_TRUE(image.Resize(70));
    EXPECT_EQ(70u, image.size);
    EXPECT_TRUE(image.data == std::vector<uint8_t>(70, 0xFF));
    EXPECT_EQ(hexSRecord, image.format);
    EXPECT_EQ(1234u, image.addressLimit);
    // The map still describes the old 40 bytes in three pages, with the erased byte 3 marked in
    // the first; 70 bytes would need five. PageHex or a load must run before the map is used
    // again.
    EXPECT_EQ((std::vector<uint8_t>{1, 0, 0}), image.pageMap);
}

} // namespace
