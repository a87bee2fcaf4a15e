// Ranges typed by an operator and files the tool writes: no overflow, no
// half-written file, no write through a link or into a device.
#include "image/Hex.h"
#include "operations/Commands.h"
#include "platform/Platform.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Both ends of a range are inclusive and the end is clipped to the last cell, so 1000..1100 in
// 1024 bytes counts 1023 - 1000 + 1 = 24. A difference that does not fit an int is expected to
// saturate: INT_MIN up to the clipped 1023 gives INT_MAX. Reading and writing differ only for a
// start equal to the capacity, which a read accepts with a count of 0.
TEST(EeRangeTest, AnyTwoNumbersGiveACountWithoutOverflow) {
    struct Case {
        int from, to, capacity;
        bool readOk, writeOk;
        int count;
    } cases[] = {
        {0x10, 0x1f, 1024, true, true, 16},
        {1000, 1100, 1024, true, true, 24},                 // clipped at the end
        {1024, 1030, 1024, true, false, 0},                 // starts at the end: nothing to read
        {0x7FFFFFFF, INT_MIN, 1024, false, false, INT_MIN}, // what "0x7FFFFFFF 0x80000000" parses to
        {INT_MIN, INT_MAX, 1024, true, true, INT_MAX},
        {5, 4, 1024, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        // No case expects -1, so a count of 0 has to come from the call.
        int n = -1;
        EXPECT_EQ(EeReadRange(c.from, c.to, c.capacity, n), c.readOk);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(EeWriteRange(c.from, c.to, c.capacity, n), c.writeOk);
        EXPECT_EQ(n, c.count);
    }
}

// Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty string.
std::string Contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReplaceFileTest, AFailedWriteKeepsTheOldFileAndLeavesNothingBeside) {
    testsupport::TempFolder dir("veloxa-replace-");
    const fs::path file = dir / "old.hex";
    // The unnamed stream closes at the end of the statement, so the contents are on disk before
    // the replacement starts.
    std::ofstream(file) << "old contents";
    // The callback reports failure after it has already written something, so the old contents
    // survive only if those bytes went elsewhere.
    EXPECT_EQ(platform::ReplaceFile(file,
                                    [](std::FILE* f) {
                                        std::fputs("partial", f);
                                        return false;
                                    }),
              platform::Replaced::WriteFailed);
    EXPECT_EQ(Contents(file), "old contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << "no temporary left";
    EXPECT_EQ(platform::ReplaceFile(file, [](std::FILE* f) { return std::fputs("new", f) >= 0; }),
              platform::Replaced::Done);
    EXPECT_EQ(Contents(file), "new");
}

TEST(ReplaceFileTest, ALinkIsReplacedNotFollowedAndADeviceIsNeverWritten) {
    testsupport::TempFolder dir("veloxa-replace-");
    const fs::path target = dir / "target", link = dir / "settings.ini";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, link);
    ASSERT_EQ(platform::ReplaceFile(link, [](std::FILE* f) { return std::fputs("saved", f) >= 0; }),
              platform::Replaced::Done);
    EXPECT_EQ(Contents(target), "keep");
    // is_symlink looks at the entry itself, so this shows that a regular file took the link's
    // place.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(Contents(link), "saved");

    THexFile image(16);
    image.data.assign(16, 0x11);
    EXPECT_NE(StoreHex(image, "/dev/null"), 0) << "a device is not a file to replace";
    // Replacing by rename could turn the device node into a regular file, hence the check of its
    // type.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_NE(StoreHex(image, dir.path.string()), 0) << "nor is a folder";
}

// /dev/zero once ran for ever at full load, deaf to Ctrl-C.
TEST(LoadHexTest, EndlessOrHugeInputsAreRefusedAtOnce) {
    testsupport::TempFolder dir("veloxa-huge-");
    const fs::path huge = dir / "261215a_demo_ign.hex";
    std::ofstream(huge) << ":00000001FF\r\n";
    // The file starts with a valid end record, so only its size can cause the refusal.
    fs::resize_file(huge, uint64_t{4} << 30); // sparse: no disk space taken
    THexFile image(250000);
    EXPECT_NE(LoadHex(image, huge.string()), 0);
    EXPECT_EQ(image.message, "LoadHex: File too large for the unit !");
    EXPECT_NE(LoadHex(image, "/dev/zero"), 0);
    EXPECT_EQ(image.message, "LoadHex: Can't open file !");
}

} // namespace
