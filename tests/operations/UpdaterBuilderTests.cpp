// The updater is written whole or not at all, and only from inputs that are
// what they claim to be.
#include "HexTestSupport.h"

#include "container/Kavex.h"
#include "operations/UpdaterBuilder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

using namespace hextest;
namespace fs = std::filesystem;

// The sanitizers end a program whose allocation fails; the builder's test of
// an input larger than the memory needs the plain answer, no memory.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

const std::string kFirmwareName = "171211a_demo_ign.hex";
const std::string kUpdaterName = "171211a_demo_ign_uploader.exe";
const std::string kMark = "171212a";

// Intel HEX of `bytes` random bytes at address 0; random so that the package
// body cannot shrink much.
std::string FirmwareText(size_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (size_t at = 0; at < bytes; at += 16) {
        std::vector<uint8_t> record(16);
        for (uint8_t& b : record) b = static_cast<uint8_t>(random());
        lines.push_back(Data(static_cast<unsigned>(at), record));
    }
    lines.push_back(kEof);
    return Lines(lines, "\r\n");
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A folder holding a base program and a firmware file.
class UpdaterBuilderTest : public testing::Test {
protected:
    void Prepare(const fs::path& at, const std::string& firmwareText) {
        folder = at;
        base = folder / "171212a_base.exe";
        firmware = folder / kFirmwareName;
        updater = folder / kUpdaterName;
        // The builder copies only a program that carries the operator window's mark.
        WriteBytes(base.string(), ReadBytes("/bin/true") + WindowProgramMark());
        WriteBytes(firmware.string(), firmwareText);
    }

    UpdaterBuild Build() const { return Build(base); }
    UpdaterBuild Build(const fs::path& program) const {
        return BuildUpdater(firmware.string(), program.string(), kMark, 0, 0);
    }

    // The original files plus the updater: nothing half-made is left beside them.
    std::set<std::string> Expected(std::set<std::string> more = {}) const {
        more.insert({base.filename().string(), firmware.filename().string(), kUpdaterName});
        return more;
    }

    testsupport::TempFolder scratch{"veloxa-updater-"};
    fs::path folder, base, firmware, updater;
};

TEST_F(UpdaterBuilderTest, TheUpdaterCarriesTheBaseProgramAndTheFirmwareByteForByte) {
    Prepare(scratch.path, "");
    // The second build replaces the first updater.
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        const std::string text = FirmwareText(3000 + seed * 500, seed);
        WriteBytes(firmware.string(), text);
        const UpdaterBuild r = Build();
        EXPECT_EQ(r.errorBox, "");
        EXPECT_TRUE(r.created);
        EXPECT_EQ(r.infoLine, "UPLOADER succesfully created");
        EXPECT_EQ(r.outputPath, updater.string());
        EXPECT_EQ(Names(folder), Expected());

        CKavex back;
        ASSERT_EQ(back.Open(updater, true), 0);
        const std::optional<std::vector<uint8_t>> body = back.Extract("\\", kFirmwareName);
        ASSERT_TRUE(body);
        EXPECT_EQ(std::string(body->begin(), body->end()), text);
        std::vector<std::string> entries;
        for (const KAVEX_FILE& e : back.root.children) entries.push_back(e.Name());
        // The seal first, so that no cut count or lost entry leaves an unsealed package.
        EXPECT_EQ(entries, (std::vector<std::string>{"package.sha256", kFirmwareName, kMark + "_TKZ.exe"}));
        const std::string program = ReadBytes(base.string());
        EXPECT_EQ(ReadBytes(updater.string()).substr(0, program.size()), program);
        EXPECT_NE(fs::status(updater).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
}

TEST_F(UpdaterBuilderTest, APeProgramIsABaseToo) {
    Prepare(scratch.path, FirmwareText(400, 3));
    const fs::path pe = folder / "pe.exe";
    WriteBytes(pe.string(), "MZ" + std::string(600, '\x90') + WindowProgramMark());
    const UpdaterBuild r = Build(pe);
    EXPECT_EQ(r.errorBox, "");
    EXPECT_TRUE(r.created);
    const std::string program = ReadBytes(pe.string());
    EXPECT_EQ(ReadBytes(updater.string()).substr(0, program.size()), program);
}

TEST_F(UpdaterBuilderTest, ABadHexLeavesTheExistingUpdaterAsItWas) {
    Prepare(scratch.path, FirmwareText(2000, 4));
    ASSERT_TRUE(Build().created);
    const std::string good = ReadBytes(updater.string());

    WriteBytes(firmware.string(), ":10000000zz\r\n" + kEof + "\r\n");
    const UpdaterBuild r = Build();
    EXPECT_FALSE(r.created);
    EXPECT_EQ(r.errorBox.rfind("HEX load error\n", 0), 0u) << r.errorBox;
    EXPECT_EQ(ReadBytes(updater.string()), good);
    EXPECT_EQ(Names(folder), Expected());
}

// Two records writing other data to one byte: an updater would refuse every
// unit with it, so none is made and the old one stays.
TEST_F(UpdaterBuilderTest, OverlappingRecordsOfABrokenBuildAreRefused) {
    Prepare(scratch.path, FirmwareText(2000, 7));
    ASSERT_TRUE(Build().created);
    const std::string good = ReadBytes(updater.string());

    WriteBytes(firmware.string(), Lines({Data(0x20, {1, 2, 3, 4}), Data(0x22, {3, 9}), kEof}, "\r\n"));
    UpdaterBuild r = Build();
    EXPECT_FALSE(r.created);
    EXPECT_EQ(r.errorBox, "HEX load error\nHEX has overlapping records with different data at " +
                              DescribeOverlap(HexOverlap{true, 0x23, 1, 2}) + " !!!");
    EXPECT_EQ(ReadBytes(updater.string()), good);
    EXPECT_EQ(Names(folder), Expected());

    // The same bytes twice are no overlap.
    WriteBytes(firmware.string(), Lines({Data(0x20, {1, 2, 3, 4}), Data(0x22, {3, 4}), kEof}, "\r\n"));
    r = Build();
    EXPECT_TRUE(r.created) << r.errorBox;
}

// A program or firmware larger than the memory: the builder says how much it
// could not take, in its own words, and makes nothing.
TEST_F(UpdaterBuilderTest, AnInputLargerThanTheMemoryIsToldInTheBuildersWords) {
    std::ifstream policy("/proc/sys/vm/overcommit_memory");
    int overcommit = 0;
    if (policy >> overcommit && overcommit == 1) GTEST_SKIP() << "this machine grants every allocation";
    Prepare(scratch.path, FirmwareText(1000, 3));
    const uintmax_t huge = uintmax_t{1} << 43; // 8 TiB, of which the disk holds nothing
    const fs::path big = folder / "171212a_big.exe";
    WriteBytes(big.string(), ReadBytes(base.string()));
    std::error_code ec;
    fs::resize_file(big, huge, ec);
    if (ec) GTEST_SKIP() << "no sparse file of 8 TiB here: " << ec.message();
    EXPECT_EQ(Build(big).errorBox, "EXE memory alocation error 8796093022208 bytes");
    fs::resize_file(firmware, huge);
    const UpdaterBuild r = Build();
    EXPECT_EQ(r.errorBox, "HEX memory alocation error 8796093022208 bytes");
    EXPECT_FALSE(r.created);
    EXPECT_EQ(Names(folder),
              (std::set<std::string>{base.filename().string(), firmware.filename().string(), big.filename().string()}));
}

TEST_F(UpdaterBuilderTest, WhatIsNotAProgramIsRefused) {
    Prepare(scratch.path, FirmwareText(2000, 5));
    ASSERT_TRUE(Build().created);
    const std::string good = ReadBytes(updater.string());

    const fs::path empty = folder / "empty.exe", text = folder / "notes.exe", fifo = folder / "fifo.exe",
                   dir = folder / "dir.exe", markedText = folder / "marked.exe", cut = folder / "cut.exe";
    WriteBytes(empty.string(), "");
    WriteBytes(text.string(), "#!/bin/sh\nexit 0\n");
    WriteBytes(markedText.string(), "#!/bin/sh\n# " + WindowProgramMark() + "\n");
    const std::string mark = WindowProgramMark();
    WriteBytes(cut.string(), ReadBytes("/bin/true") + mark.substr(0, mark.size() - 1));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir);
    const std::string cantOpen = "Exe file can't be open ! \n", notProgram = "Exe file is not a program ! \n",
                      notWindow = "Exe file is not the operator window ! \n";
    const struct {
        fs::path program;
        std::string box;
    } cases[] = {
        {"/dev/null", cantOpen},           {dir, cantOpen},        {fifo, cantOpen},
        {folder / "absent.exe", cantOpen}, {empty, notProgram},    {text, notProgram},
        {markedText, notProgram},          {"/bin/ls", notWindow}, {cut, notWindow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string());
        const UpdaterBuild r = Build(c.program);
        EXPECT_FALSE(r.created);
        EXPECT_EQ(r.errorBox, c.box + c.program.string());
        EXPECT_EQ(ReadBytes(updater.string()), good);
    }
    EXPECT_EQ(Names(folder), Expected({"empty.exe", "notes.exe", "fifo.exe", "dir.exe", "marked.exe", "cut.exe"}));
}

// A small disk of the test's own, filled up to leave `room` bytes free.
class FullDiskTest : public UpdaterBuilderTest {
protected:
    void SetUp() override {
        disk = scratch.path / "disk";
        fs::create_directory(disk);
        const std::string command = "mount -t tmpfs -o size=2m tmpfs '" + disk.string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << command;
        mounted = true;
    }
    void TearDown() override {
        if (mounted && std::system(("umount '" + disk.string() + "'").c_str()) != 0)
            ADD_FAILURE() << "the tmpfs at " << disk << " stays mounted";
    }

    void Fill(uintmax_t room) {
        const uintmax_t free = fs::space(disk).available;
        ASSERT_GT(free, room);
        WriteBytes((disk / "filler").string(), std::string((free - room) / 4096 * 4096, 'F'));
        ASSERT_LE(fs::space(disk).available, room + 4096);
    }

    fs::path disk;
    bool mounted = false;
};

TEST_F(FullDiskTest, AnUpdaterThatCannotFitIsNotMadeAndTheOldOneStays) {
    // Room for part of the program copy, then for the copy but not the package.
    const struct {
        const char* what;
        bool copyFits;
    } cases[] = {{"copy", false}, {"package", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(disk / c.what);
        fs::create_directory(disk / c.what);
        Prepare(disk / c.what, FirmwareText(0x8000, 6));
        ASSERT_TRUE(Build().created);
        const std::string good = ReadBytes(updater.string());
        const uintmax_t program = fs::file_size(base);
        ASSERT_GT(good.size(), program + 0x8000) << "the package must need more than the room left";

        ASSERT_NO_FATAL_FAILURE(Fill(c.copyFits ? program + 4 * 4096 : program / 2));
        const UpdaterBuild r = Build();
        EXPECT_FALSE(r.created);
        EXPECT_EQ(r.errorBox, c.copyFits ? "" : "EXE store error");
        EXPECT_EQ(r.infoLine, c.copyFits ? "UPLOADER wasn't succesfully created !!!" : "");
        EXPECT_EQ(ReadBytes(updater.string()), good);
        EXPECT_EQ(Names(folder), Expected());
        fs::remove(disk / "filler");
        fs::remove_all(disk / c.what);
    }
}

} // namespace
