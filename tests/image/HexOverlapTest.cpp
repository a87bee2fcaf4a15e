// Records of one file that write the same byte: the same value twice is
// harmless, another value is a broken build, noted with where it happened.
#include "HexTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <regex>

using namespace hextest;

namespace overlaptest {
namespace {

// The fill value is a uint8_t, so a run that passes 0xFF goes on at 0x00. Sequence(0x18, 8) gives
// 0x18 to 0x1F.
std::vector<uint8_t> Sequence(uint8_t first, size_t count) {
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Byte k of the row is 0x10 + k, so a value in the image tells which byte of a record landed
// there: 0x18 is the ninth.
const std::vector<uint8_t> kRow = Sequence(0x10, 16);
// All four fields are compared with this, so a load without an overlap must also put address and
// lines back to their defaults, not just clear the flag.
const HexOverlap kNone{};

// A byte at every other address (more gaps than a small image keeps runs
// for), then a byte into a gap and one over a byte written at line 3.
std::string ManyGapsThenBack() {
    std::vector<std::string> lines;
    for (unsigned at = 0; at <= 40; at += 2) lines.push_back(Data(at, {1}));
    lines.push_back(Data(3, {5}));
    lines.push_back(Data(4, {7}));
    lines.push_back(kEof);
    return Lines(lines);
}

// One text with the overlap its load must note. The braces of the expected value give found,
// address, earlier line and later line, in that order.
struct OverlapCase {
    const char* name;
    std::string text;
    HexLineRules rules;
    uint32_t size;
    HexOverlap expect;
    // An int, because 0x00 and 0xFF are both values worth checking; -1 stands outside the byte
    // range and means that no byte is checked.
    int laterByte; // the image's byte at the address after the load (the later record wins)
};
// Failures then show the case's name instead of a dump of its bytes. GoogleTest finds this by the
// argument's type, so it must stay in the namespace of OverlapCase.
void PrintTo(const OverlapCase& c, std::ostream* out) { *out << c.name; }

class OverlapNoted : public testing::TestWithParam<OverlapCase> {};

TEST_P(OverlapNoted, WithItsAddressAndBothLines) {
    const OverlapCase& c = GetParam();
    THexFile image(c.size);
    // A text that no load produces, so the check after the load can tell an untouched message from
    // one that was cleared or replaced.
    image.message = "an earlier failure";
    // An image that held an overlap before: every load says its own.
    image.overlap = {true, 1, 2, 3};
    // An overlap still counts as success, hence 0. The test stops here on a failure, as the fields
    // below would then not describe a finished load.
    ASSERT_EQ(0, LoadText(image, c.text, c.rules)) << image.message;
    EXPECT_EQ("an earlier failure", image.message) << "an overlap is no load failure";
    // The fields are compared one by one, so a failure names the part that is wrong: a right
    // address with a wrong earlier line points at the line search alone.
    EXPECT_EQ(c.expect.found, image.overlap.found);
    EXPECT_EQ(c.expect.address, image.overlap.address);
    EXPECT_EQ(c.expect.earlierLine, image.overlap.earlierLine);
    EXPECT_EQ(c.expect.laterLine, image.overlap.laterLine);
    if (c.laterByte >= 0) {
        // at() throws if the address lies outside the image, which fails the test instead of
        // reading past the buffer.
        EXPECT_EQ(c.laterByte, image.data.at(c.expect.address));
    }
}

const auto File = HexLineRules::File;

INSTANTIATE_TEST_SUITE_P(
    Records, OverlapNoted,
    testing::Values(
        OverlapCase{"AdjacentRecords", Lines({Data(0, {1, 2}), Data(2, {3, 4}), kEof}), File, 0x100, kNone, -1},
        OverlapCase{"SameBytesTwice", Lines({Data(0x10, {1, 2, 3, 4}), Data(0x12, {3, 4}), kEof}), File, 0x100, kNone,
                    -1},
        OverlapCase{"FirstDifferingByteOfTheRecord",
                    Lines({Data(0x10, {1, 2, 3, 4}), Data(0x12, {3, 9}), kEof}),
                    File,
                    0x100,
                    {true, 0x13, 1, 2},
                    9},
        OverlapCase{"ErasedValueWrittenIsData",
                    Lines({Data(0x10, {0xFF}), Data(0x10, {0x00}), kEof}),
                    File,
                    0x100,
                    {true, 0x10, 1, 2},
                    0x00},
        OverlapCase{"DataOverwrittenWithTheErasedValue",
                    Lines({Data(0, {1}), Data(0x10, {0x5A}), Data(0x10, {0xFF}), kEof}),
                    File,
                    0x100,
                    {true, 0x10, 2, 3},
                    0xFF},
        OverlapCase{"EarlierLineIsTheLastWriterOfTheByte",
                    Lines({Data(0x20, {1}), Data(0x20, {1}), Data(0x20, {2}), kEof}),
                    File,
                    0x100,
                    {true, 0x20, 2, 3},
                    2},
        OverlapCase{"OnlyTheFirstIsNoted",
                    Lines({Data(0, {1, 2}), Data(1, {7}), Data(0, {8}), kEof}),
                    File,
                    0x100,
                    {true, 1, 1, 2},
                    7},
        OverlapCase{"IntoARunOfRecordsSkippedLinesCounted",
                    "; built by hand\n" +
                        Lines({Data(0, kRow), Data(16, kRow), Data(32, kRow), Data(48, kRow), Data(40, {0}), kEof}),
                    File,
                    0x100,
                    {true, 40, 4, 6},
                    0},
        OverlapCase{"RecordsOfMixedLengths",
                    Lines({Data(0, {1, 2, 3}), Data(3, kRow), Data(19, kRow), Data(20, {0}), kEof}),
                    File,
                    0x100,
                    {true, 20, 3, 4},
                    0},
        OverlapCase{"BackIntoAGapOnly", Lines({Data(0, {1}), Data(8, {2}), Data(4, {3}), kEof}), File, 0x100, kNone,
                    -1},
        OverlapCase{"BackAfterMoreGapsThanRunsAreKeptFor", ManyGapsThenBack(), File, 0x100, {true, 4, 3, 23}, 7},
        OverlapCase{"SegmentWrapOntoErasedBytes", Lines({Segment(0x1000), Data(0xFFF8, kRow), kEof}), File, 0x20000,
                    kNone, -1},
        OverlapCase{"SegmentWrapOntoWrittenBytes",
                    Lines({Segment(0x1000), Data(0, {0xAA, 0xAA}), Data(0xFFF8, kRow), kEof}),
                    File,
                    0x20000,
                    {true, 0x10000, 2, 3},
                    0x18},
        OverlapCase{"SegmentWrapOntoTheSameBytes",
                    Lines({Segment(0x1000), Data(0, Sequence(0x18, 8)), Data(0xFFF8, kRow), kEof}), File, 0x20000,
                    kNone, -1},
        OverlapCase{"WrappedBytesOverwritten",
                    Lines({Segment(0x1000), Data(0xFFF8, kRow), Data(4, {0}), kEof}),
                    File,
                    0x20000,
                    {true, 0x10004, 2, 3},
                    0},
        OverlapCase{"RecordAfterTheWrappedBytes",
                    Lines({Segment(0x1000), Data(0xFFF8, kRow), Data(8, {1}), Data(7, {2}), kEof}),
                    File,
                    0x20000,
                    {true, 0x10007, 2, 4},
                    2},
        OverlapCase{"LinearContinuesPast64K", Lines({Linear(1), Data(0, {0xAA}), Data(0xFFF8, kRow), kEof}), File,
                    0x20010, kNone, -1},
        OverlapCase{"TwoSegmentsOnOneByte",
                    Lines({Segment(0x1000), Data(0x10, {1}), Segment(0x1001), Data(0, {2}), kEof}),
                    File,
                    0x20000,
                    {true, 0x10010, 2, 4},
                    2},
        OverlapCase{"S1AndS3OnOneAddress",
                    Lines({SRec('1', 0x100, {1, 2}), SRec('3', 0x100, {1, 3}), SRec('9', 0, {})}),
                    File,
                    0x200,
                    {true, 0x101, 1, 2},
                    3},
        OverlapCase{"S2SameBytesTwice", Lines({SRec('2', 0x10000, {4, 5}), SRec('2', 0x10001, {5}), SRec('8', 0, {})}),
                    File, 0x10100, kNone, -1},
        OverlapCase{"S0LineCounts",
                    Lines({SRec('0', 0, {'h'}), SRec('1', 0x10, {1}), SRec('1', 0x10, {2}), SRec('9', 0, {})}),
                    File,
                    0x100,
                    {true, 0x10, 2, 3},
                    2},
        OverlapCase{"PackagedText",
                    Lines({Data(0, {1}), Data(0, {2}), kEof}, "\r\n"),
                    HexLineRules::Block,
                    0x100,
                    {true, 0, 1, 2},
                    2}),
    [](const testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

// The address has at least six hex digits, padded with zeros, and grows when it needs more.
TEST(HexOverlap, Described) {
    EXPECT_EQ("0x0012a0 (lines 12 and 40)", DescribeOverlap({true, 0x12A0, 12, 40}));
    EXPECT_EQ("0x10000004 (lines 1 and 2)", DescribeOverlap({true, 0x10000004, 1, 2}));
    // An earlier line of 0 means that no such line is known, since lines count from 1; the text
    // then names the later line alone.
    EXPECT_EQ("0x000004 (line 9)", DescribeOverlap({true, 4, 0, 9}));
}

// The earlier line is found by reading the file again from its start, past
// the reader's chunks.
TEST(HexOverlap, InADiskFileLongerThanTheReadChunk) {
    ScratchDir dir;
    std::vector<std::string> lines;
    // Starts at 0, the base in force before any address record, so the first 64K needs no Linear
    // record.
    uint32_t upper = 0;
    for (uint32_t at = 0; at < 0x20000; at += 16) {
        // The argument also updates upper, so a Linear record appears only where the high half
        // changes: here once, before address 0x10000.
        if ((at >> 16) != upper) lines.push_back(Linear(upper = at >> 16));
        // The record holds only the low 16 bits of the address; the Linear record before it
        // supplies the rest.
        lines.push_back(Data(at & 0xFFFF, kRow));
    }
    // Back to base 0. Without this the next record would land at 0x10013, in the second 64K.
    lines.push_back(Linear(0));
    lines.push_back(Data(0x13, {0}));
    lines.push_back(kEof);
    const std::string path = dir.File("long.hex");
    WriteBytes(path, Lines(lines, "\r\n"));
    THexFile image(0x20000);
    ASSERT_EQ(0, LoadHex(image, path)) << image.message;
    EXPECT_TRUE(image.overlap.found);
    EXPECT_EQ(0x13u, image.overlap.address);
    EXPECT_EQ(2, image.overlap.earlierLine);
    EXPECT_EQ(static_cast<int64_t>(lines.size()) - 1, image.overlap.laterLine);
}

// ---- the same files through srec_cat, which reports contradictory bytes ----

const std::string kSrecCat = SREC_CAT_PATH;

// Random records over a few hundred bytes, a part of them repeating what is
// already there; Intel HEX under linear or segment records (segment values
// that alias each other, offsets that wrap), or S-records of one kind. The
// image holds 0x30000 bytes.
struct OverlapFile {
    std::string text;
    std::vector<uint8_t> image; // the later record wins
};

// Builds the text and, beside it, the image a correct reader must end up with. Each byte goes into
// the record and the model at the same moment, so the two cannot drift apart.
OverlapFile RandomOverlaps(const std::string& kind, uint32_t size, uint32_t seed) {
    // The standard fixes this generator's output for a seed, and plain remainders are used instead
    // of library distributions, so a seed gives the same file on every platform.
    std::mt19937 random(seed);
    // The last value written to each absolute address. It supplies the bytes to repeat and, at the
    // end, the expected image.
    std::map<uint32_t, uint8_t> memory;
    std::vector<std::string> lines;
    // Forty records of 1 to 16 bytes crowd a narrow range of addresses, which makes overlaps
    // frequent.
    for (int r = 0; r < 40; ++r) {
        const unsigned count = 1 + random() % 16;
        uint32_t base = 0, offset = 0;
        // Each byte keeps its own absolute address, because a record that wraps in its segment is
        // not one continuous run.
        std::vector<uint32_t> at(count);
        if (kind == "segment") {
            // The bases are 0x10000, 0x10010 and 0x1FF00, so one byte can be reached in several
            // ways: 0x1FFF0 is offset 0xFFF0 of the first and 0xF0 of the third.
            static const unsigned segments[] = {0x1000, 0x1001, 0x1FF0};
            const unsigned segment = segments[random() % 3];
            lines.push_back(Segment(segment));
            // Gives the last 16 offsets of the segment or 0 to 0x10F, so some records start just
            // below the wrap.
            offset = (0xFFF0 + random() % 0x120) & 0xFFFF;
            base = segment * 16;
            // The mask applies to the offset before the base is added. Four bytes at offset 0xFFFE
            // of segment 0x1000 go to 0x1FFFE, 0x1FFFF, 0x10000 and 0x10001.
            for (unsigned k = 0; k < count; ++k) at[k] = base + ((offset + k) & 0xFFFF);
        } else {
            offset = random() % 0x180;
            // S1 has a 16-bit address field and so stays at base 0. The other kinds lie above 64K,
            // where the upper address part matters.
            base = kind == "linear" ? 0x10000 : kind == "S1" ? 0 : 0x10000;
            if (kind == "linear") lines.push_back(Linear(1));
            for (unsigned k = 0; k < count; ++k) at[k] = base + offset + k;
        }
        // Every fourth file only ever repeats what is there.
        const bool repeat = seed % 4 == 0 || random() % 3 == 0;
        // With just four values, differing records often agree in some bytes, so the first
        // contradiction need not be the first byte of a record. 0xFF is included because it is
        // also the value of unwritten bytes.
        static const uint8_t values[] = {0x00, 0x01, 0x5A, 0xFF};
        std::vector<uint8_t> bytes(count);
        for (unsigned k = 0; k < count; ++k) {
            const auto known = memory.find(at[k]);
            // A repeating record copies what is known and draws a value only for addresses not yet
            // written, so a file made solely of such records holds no contradiction.
            bytes[k] = repeat && known != memory.end() ? known->second : values[random() % 4];
            memory[at[k]] = bytes[k];
        }
        // Intel records carry the offset alone, with the base on the line before; S-records carry
        // the full address.
        if (kind == "linear" || kind == "segment") lines.push_back(Data(offset, bytes));
        else lines.push_back(SRec(kind == "S1" ? '1' : kind == "S2" ? '2' : '3', base + offset, bytes));
    }
    lines.push_back(kind == "linear" || kind == "segment" ? kEof : SRec('9', 0, {}));
    // Bytes without a record stay 0xFF, the value srec_cat is told to fill with.
    OverlapFile file{Lines(lines), std::vector<uint8_t>(size, 0xFF)};
    // The highest address possible is 0x2FEFF, from base 0x1FF00 and offset 0xFFFF, so size must
    // be above that or at() throws.
    for (const auto& [address, value] : memory) file.image.at(address) = value;
    return file;
}

class OverlapAsPeerSees : public testing::TestWithParam<const char*> {};

TEST_P(OverlapAsPeerSees, SameFirstAddressLineAndImage) {
    if (kSrecCat.empty()) GTEST_SKIP() << "srec_cat not found";
    const std::string kind = GetParam();
    const uint32_t size = 0x30000;
    // Counts the files in which srec_cat reports a contradiction, to prove at the end that both
    // outcomes occurred.
    int found = 0;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        // Puts the seed into each failure below, which is enough to build the same file again.
        SCOPED_TRACE("seed " + std::to_string(seed));
        const OverlapFile file = RandomOverlaps(kind, size, seed);
        ScratchDir dir;
        WriteBytes(dir.File("p.txt"), file.text);
        // Relative names keep srec_cat's wrapped messages short.
        const std::string command = "cd '" + dir.path.string() + "' && '" + kSrecCat +
                                    "' -contradictory-bytes=warning -redundant-bytes=ignore "
                                    "-disable-sequence-warnings p.txt " +
                                    (kind == "linear" || kind == "segment" ? "-intel" : "-motorola") +
                                    " -fill 0xFF 0 " + std::to_string(size) + " -o back.bin -binary 2>peer.txt";
        // Contradictions are set to be warnings, so the exit status stays 0 and the text lands in
        // peer.txt. The cd affects the child shell alone.
        ASSERT_EQ(0, std::system(command.c_str()));
        std::string said = ReadBytes(dir.File("peer.txt"));
        // srec_cat breaks long messages over lines. With all white space made single blanks, the
        // pattern matches wherever the break fell.
        said = std::regex_replace(said, std::regex("\\s+"), " ");
        // The matches point into said, so said must stay alive and unchanged while they are read.
        // Group 1 is the line, group 2 the address without its 0x.
        std::smatch first;
        // The search stops at the first match, and so at the first contradiction reported, which
        // is the one the reader has to note.
        const bool peerFound =
            std::regex_search(said, first, std::regex("p\\.txt: ([0-9]+): warning: multiple 0x([0-9A-Fa-f]+) values"));

        THexFile image(size);
        ASSERT_EQ(0, LoadText(image, file.text)) << image.message;
        // Checked before our own reader's image: if the model and srec_cat disagree, the expected
        // bytes themselves are in doubt. Comparing inside ASSERT_TRUE avoids printing 196608
        // bytes.
        ASSERT_TRUE(ReadBytes(dir.File("back.bin")) == std::string(file.image.begin(), file.image.end()))
            << "the generator's image is the peer's";
        EXPECT_TRUE(image.data == file.image);
        // Must stop on a mismatch, since the groups read below are empty when the pattern found
        // nothing.
        ASSERT_EQ(peerFound, image.overlap.found) << said;
        if (!peerFound) continue;
        ++found;
        EXPECT_EQ(std::stoul(first[2].str(), nullptr, 16), image.overlap.address) << said;
        EXPECT_EQ(std::stoll(first[1].str()), image.overlap.laterLine) << said;
        // The pattern takes no earlier line from srec_cat's message, so that line is only held to
        // its range here; exact values are tested in the cases above.
        EXPECT_LT(image.overlap.earlierLine, image.overlap.laterLine);
        EXPECT_GE(image.overlap.earlierLine, 1);
    }
    // With no contradiction in any file, the comparisons above would pass without testing an
    // address or a line.
    EXPECT_GT(found, 0) << "the files put the reader to the test";
    EXPECT_LT(found, 24) << "some files have no contradiction";
}

INSTANTIATE_TEST_SUITE_P(Formats, OverlapAsPeerSees, testing::Values("linear", "segment", "S1", "S2", "S3"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace overlaptest
