// Cross-checks with srec_cat, an independent reader and writer of these formats.
#include "HexTestSupport.h"

#include <gtest/gtest.h>

using namespace hextest;

namespace {

const std::string kSrecCat = SREC_CAT_PATH;

// Keeps blanks and shell signs in a path literal. The text must hold no single quote itself, as
// that would end the quoting.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Returns 0 only when the command succeeds; its error text is dropped, so a failed check shows
// just the status.
int Shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// The seed fixes the image, so a failing case can be repeated exactly.
struct PeerCase {
    const char* name;
    const char* output; // srec_cat's output format options
    uint32_t size;
    uint32_t seed;
};
void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class PeerWritesWeRead : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerWritesWeRead, SameBytes) {
    if (kSrecCat.empty()) GTEST_SKIP() << "srec_cat not found";
    const PeerCase& c = GetParam();
    ScratchDir dir;
    const std::vector<uint8_t> bytes = RandomImage(c.size, c.seed);
    WriteBytes(dir.File("in.bin"), bytes);
    // Runs of 0xFF become gaps, so the files have holes as real firmware does.
    ASSERT_EQ(0, Shell(Quote(kSrecCat) + " " + Quote(dir.File("in.bin")) + " -binary -unfill 0xFF 8 -o " +
                       Quote(dir.File("peer.txt")) + " " + c.output));
    THexFile image(c.size);
    // Intel data at or above the limit is left out without an error, so the highest limit is set
    // to keep all of the file.
    image.addressLimit = 0xFFFFFFFF;
    ASSERT_EQ(0, LoadHex(image, dir.File("peer.txt"))) << image.message;
    // The dropped 0xFF runs come back because bytes without a record read as 0xFF.
    EXPECT_TRUE(image.data == bytes);
}

// S19 addresses have 16 bits, so its image stays below 64K; the others pass it and need the upper
// address part.
INSTANTIATE_TEST_SUITE_P(
    Formats, PeerWritesWeRead,
    testing::Values(PeerCase{"IntelLinear", "-intel", 0x30000, 11},
                    PeerCase{"IntelSegment", "-intel -address-length=3", 0x30000, 12},
                    PeerCase{"S19", "-motorola -address-length=2 -execution-start-address 0", 0xF000, 13},
                    PeerCase{"S28", "-motorola -address-length=3 -execution-start-address 0", 0x30000, 14},
                    PeerCase{"S37", "-motorola -address-length=4 -execution-start-address 0", 0x30000, 15}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

struct StoreCase {
    const char* name;
    uint32_t size;
    uint32_t seed;
};
void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class WeWritePeerReads : public testing::TestWithParam<StoreCase> {};

TEST_P(WeWritePeerReads, SameBytes) {
    if (kSrecCat.empty()) GTEST_SKIP() << "srec_cat not found";
    const StoreCase& c = GetParam();
    ScratchDir dir;
    std::vector<uint8_t> bytes = RandomImage(c.size, c.seed);
    // If the last byte were 0xFF, a file that stopped short would still match, because srec_cat
    // fills the missing end with 0xFF.
    bytes.back() = 0x00;
    THexFile image = ImageOf(bytes);
    ASSERT_EQ(0, StoreHex(image, dir.File("ours.hex"))) << image.message;
    // The fill closes gaps and extends the output to the full size, so back.bin compares byte for
    // byte with the image.
    ASSERT_EQ(0, Shell(Quote(kSrecCat) + " " + Quote(dir.File("ours.hex")) + " -intel -fill 0xFF 0 " +
                       std::to_string(c.size) + " -o " + Quote(dir.File("back.bin")) + " -binary"));
    const std::string back = ReadBytes(dir.File("back.bin"));
    EXPECT_TRUE(back == std::string(bytes.begin(), bytes.end()));
}

// 0x123 is no multiple of 16, so the image ends within a row; 0x118000 crosses 0x100000, the
// default address limit.
INSTANTIATE_TEST_SUITE_P(Images, WeWritePeerReads,
                         testing::Values(StoreCase{"Small", 0x123, 21}, StoreCase{"Above64K", 0x30000, 22},
                                         StoreCase{"PastOneMiB", 0x118000, 23}),
                         [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

} // namespace
