// Updater and tester mode: the firmware comes from the running program's package.
#include "HexTestSupport.h"

#include "container/Kavex.h"
#include "container/RunValues.h"
#include "operations/TKZchan.h"

#include <gtest/gtest.h>

using namespace hextest;

namespace {

// The entry name begins with a version mark. The damaged-entry test expects this exact text inside
// the load message, so a change here has to be made there too.
const std::string kName = "240101A_test.hex";

class PackagedLoad : public testing::Test {
protected:
    // ProcessPackage() gives the same package object to the whole process. Without the Clear, a
    // package attached by one test would still be open in the next.
    void TearDown() override { ProcessPackage().Clear(); }

    static RunContext Context(int mode, const std::string& entry) {
        RunContext c;
        c.Mode = mode;
        c.PackageEntry = entry;
        return c;
    }

    // Appends a package holding `text` under `entry` to a stand-in executable and
    // makes it the process's package; inside a folder "KAVEX" when asked.
    void Attach(const std::string& entry, const std::string& text, bool inKavexFolder) {
        // The text goes to disk first because AddFile reads its source from a path. The file stays
        // there afterwards, so a later load given this path would find valid firmware on the disk
        // as well.
        WriteBytes(dir.File("fw.hex"), text);
        WriteBytes(dir.File("tool"), std::string(1000, 'E'));
        CKavex package;
        ASSERT_EQ(0, package.AddFile("", dir.File("fw.hex"), entry, std::nullopt, false, 0));
        ASSERT_EQ(0, package.AddEmpty("", "240101A"));
        if (inKavexFolder) {
            KAVEX_FILE folder;
            folder.SetName("KAVEX");
            folder.children = std::move(package.root.children);
            // The low part of flags carries the child count, so it is computed after the move,
            // when the folder holds both entries: DirectoryFlag | 2. The root is then left with
            // one child, the folder.
            folder.flags = static_cast<uint16_t>(KAVEX_FILE::DirectoryFlag | folder.children.size());
            package.root.children = {std::move(folder)};
            package.root.flags = KAVEX_FILE::DirectoryFlag | 1;
        }
        ASSERT_EQ(0, package.Save(dir.File("tool"), 1000));
        ASSERT_EQ(0, ProcessPackage().Open(dir.File("tool"), false));
    }

    ScratchDir dir;
};

// Long enough to be stored compressed in the package.
const std::string kFirmware =
    Lines({"made by hand", Linear(1), Data(0x10, {1, 2, 3, 4, 5, 6, 7, 8}), Data(0x20, {9}), kEof}, "\r\n");
// Linear(1) puts 1 in the upper address half, so the records at 0x10 and 0x20 land at 0x10010 and
// 0x10020.
const Runs kFirmwareBytes{{0x10010, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x10020, {9}}};

struct PackagedCase {
    const char* name;
    int mode;
    bool inKavexFolder;
};
void PrintTo(const PackagedCase& c, std::ostream* out) { *out << c.name; }

// PackagedLoad derives from testing::Test, which has no parameter, so WithParamInterface adds
// GetParam().
class PackagedModes : public PackagedLoad, public testing::WithParamInterface<PackagedCase> {};

TEST_P(PackagedModes, LoadTheCarriedFirmware) {
    const PackagedCase& c = GetParam();
    Attach(kName, kFirmware, c.inKavexFolder);
    // An ASSERT inside Attach only leaves Attach. This check stops the test body from running on
    // with no package open.
    if (HasFatalFailure()) return;
    THexFile image(0x10100);
    // The path names a file that does not exist, so a result of 0 can only come from the package.
    ASSERT_EQ(0, LoadFirmware(image, dir.File("not-there.hex"), Context(c.mode, kName))) << image.message;
    EXPECT_TRUE(image.data == Expected(0x10100, kFirmwareBytes));
}

INSTANTIATE_TEST_SUITE_P(Modes, PackagedModes,
                         testing::Values(PackagedCase{"UpdaterRoot", modeUpdater, false},
                                         PackagedCase{"TesterRoot", modeTester, false},
                                         PackagedCase{"UpdaterKavexFolder", modeUpdater, true}),
                         [](const testing::TestParamInfo<PackagedCase>& info) { return std::string(info.param.name); });

TEST_F(PackagedLoad, MissingEntryFails) {
    Attach(kName, kFirmware, false);
    if (HasFatalFailure()) return;
    THexFile image(0x10100);
    // fw.hex is on the disk with good content, yet the load has to fail: a missing entry does not
    // fall back to the file.
    EXPECT_EQ(1, LoadFirmware(image, dir.File("fw.hex"), Context(modeUpdater, "other.hex")));
    EXPECT_EQ("LoadHex: Not enought memory !", image.message);
}

// A carried firmware that does not unpack says so, in the root and in "KAVEX".
TEST_F(PackagedLoad, ADamagedEntrySaysSo) {
    for (bool inKavexFolder : {false, true}) {
        SCOPED_TRACE(inKavexFolder);
        Attach(kName, kFirmware, inKavexFolder);
        if (HasFatalFailure()) return;
        KAVEX_FILE& root = ProcessPackage().root;
        // AddFile ran before AddEmpty, so the firmware is child 0, one level deeper when the
        // folder is used. The name check below guards that order.
        KAVEX_FILE& entry = inKavexFolder ? root.children[0].children[0] : root.children[0];
        ASSERT_EQ(entry.Name(), kName);
        entry.size += 1; // the stored body no longer gives the length its record says
        THexFile image(0x10100);
        EXPECT_EQ(1, LoadFirmware(image, dir.File("fw.hex"), Context(modeUpdater, kName)));
        EXPECT_EQ("LoadHex: Damaged firmware in the package (240101A_test.hex) !", image.message);
    }
}

TEST_F(PackagedLoad, UsesTheBlockLineRules) {
    // A bare line feed is a skipped line on disk but ends a packaged text.
    const std::string text = Lines({Data(0, {1}), "", kEof});
    Attach(kName, text, false);
    if (HasFatalFailure()) return;
    THexFile image(0x100);
    // The same bytes give two results. Read from the disk, the load stops at the empty second
    // line; read from the package, it runs out of text before the end record.
    EXPECT_EQ(1, LoadFirmware(image, dir.File("fw.hex"), Context(modeNormal, kName)));
    EXPECT_EQ("LoadHex: Error in file (line:2, char:1) !", image.message);

    EXPECT_EQ(1, LoadFirmware(image, dir.File("fw.hex"), Context(modeUpdater, kName)));
    EXPECT_EQ("LoadHex: Unexpected end of file !", image.message);
}

TEST_F(PackagedLoad, NormalModeReadsTheDisk) {
    Attach(kName, kFirmware, false);
    if (HasFatalFailure()) return;
    THexFile image(0x10100);
    // The package does hold the entry named in the context, but normal mode goes by the path and
    // fails on the missing file.
    EXPECT_EQ(1, LoadFirmware(image, dir.File("not-there.hex"), Context(modeNormal, kName)));
    EXPECT_EQ("LoadHex: Can't open file !", image.message);
}

} // namespace
