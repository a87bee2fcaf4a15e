// Start-up: the run mode from the appended package, captions, the build mark,
// what each mode starts with and the ways start-up ends the process.
#include "StationTestSupport.h"
#include "operations/UpdaterBuilder.h"
#include "platform/Platform.h"
#include "station/StartupRules.h"

namespace {

using namespace stationtest;

// An updater needs both a firmware entry and a build entry with a mark; test2.tst gives the tester
// when it stands alone and yields to those two. Firmware names start with six digits, then a small
// letter, @ or nothing, then an underscore: 171211_unit.hex passes, 17121a_ and 171211A_ do not. A
// later fw.hex empties the name found before it. Normal is also the result for a package that fits
// no mode, and the station then ends as corrupted instead of starting.
TEST(StationPackageScan, EntriesDecideModeFirmwareAndBuildMark) {
    struct Case {
        const char* what;
        std::vector<PackageEntryName> entries;
        int mode;
        const char* hex;
        const char* mark;
    };
    const Case cases[] = {
        {"firmware then build",
         {{"171211a_unit_v88.hex"}, {"171212a_TKZ.exe"}},
         modeUpdater,
         "171211a_unit_v88.hex",
         "171212a"},
        {"build then firmware",
         {{"171212a_TKZ.exe"}, {"171211a_unit_v88.hex"}},
         modeUpdater,
         "171211a_unit_v88.hex",
         "171212a"},
        {"build entry without mark", {{"171211a_unit_v88.hex"}, {"tool.exe"}}, modeNormal, "171211a_unit_v88.hex", ""},
        {"firmware without letter",
         {{"171211_unit.hex"}, {"171212a_TKZ.exe"}},
         modeUpdater,
         "171211_unit.hex",
         "171212a"},
        {"five digits", {{"17121a_unit.hex"}, {"171212a_TKZ.exe"}}, modeNormal, "", "171212a"},
        {"capital letter", {{"171211A_unit.hex"}, {"171212a_TKZ.exe"}}, modeNormal, "", "171212a"},
        {"at sign, .mot", {{"171211@_unit.mot"}, {"171212@_TKZ.exe"}}, modeUpdater, "171211@_unit.mot", "171212@"},
        {"tester only", {{"test2.tst"}}, modeTester, "", ""},
        {"tester with firmware and build",
         {{"test2.tst"}, {"171211a_u.hex"}, {"171212a_TKZ.exe"}},
         modeUpdater,
         "171211a_u.hex",
         "171212a"},
        {"the last firmware entry decides",
         {{"171211a_u.hex"}, {"fw.hex"}, {"171212a_TKZ.exe"}},
         modeNormal,
         "",
         "171212a"},
        {"directories are not looked at", {{"171211a_u.hex", true}, {"171212a_TKZ.exe"}}, modeNormal, "", "171212a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageScan s = ScanPackageEntries(c.entries);
        EXPECT_EQ(s.runMode, c.mode);
        EXPECT_EQ(s.hexName, c.hex);
        EXPECT_EQ(s.buildMark, c.mark);
    }
}

// The tester is given no build entry, so its mark is empty and the caption keeps a bare /build:/.
// The strings are spelled out here because some other tests compare a caption with these same
// functions and would not notice a changed blank.
TEST(StationCaptions, KeepTheirExactSpacing) {
    EXPECT_EQ(NormalCaption("171212a"), "Veloxa 2.0 REV       /build:171212a/");
    EXPECT_EQ(UpdaterCaption("171212a", "171211a_unit.hex"),
              "Veloxa 2.0      /build:171212a/      (included: 171211a_unit.hex)");
    EXPECT_EQ(TesterCaption(""), "Veloxa FUSE TESTER       /build:/");
}

// Start returns nothing when the station is up and the process's exit code when it must end. Tests
// of a good start use StartStation; those that look at the exit code make the station with
// MakeStation and call Start themselves. Many tests write a program file, give it a package or
// none, and judge the mode, caption and boxes that follow.
class StationStartup : public StationTest {
protected:
    // A real program: the updater builder copies only programs.
    fs::path ProgramCopy(const std::string& name) {
        const fs::path p = home / name;
        fs::copy_file(VELOXA_BASE_PROGRAM, p);
        return p;
    }
};

TEST_F(StationStartup, NormalModeTakesTheBuildMarkFromTheProgramName) {
    // The mark is the part before the underscore if it has seven characters: six digits, then a
    // letter or a digit. 171212ab has eight and tool.exe has no such part, so both fall back to
    // 010101@.
    const std::pair<const char*, const char*> cases[] = {
        {"171212a_tool.exe", "171212a"},
        {"tool.exe", "010101@"},
        {"1712121_tool.exe", "1712121"},
        {"171212ab_tool.exe", "010101@"},
    };
    for (const auto& [name, mark] : cases) {
        SCOPED_TRACE(name);
        const fs::path own = home / name;
        // This text carries no package at all, and that, unlike a broken package, means the normal
        // tool.
        WriteText(own, "program");
        Station& s = StartStation(own);
        EXPECT_EQ(s.Mode(), modeNormal);
        EXPECT_EQ(s.Caption(), NormalCaption(mark));
    }
    EXPECT_TRUE(view.asked.empty());
}

// The normal tool starts folded, quiet, and without a developer's controls
// unless the marker file says so.
TEST_F(StationStartup, NormalStartShowsNoDeveloperControls) {
    Station& s = StartStation();
    EXPECT_EQ(Screen().runMode, modeNormal);
    EXPECT_EQ(view.screen, Screen()) << "the view was shown the screen as it stands";
    EXPECT_EQ(Screen().caption, s.Caption());
    EXPECT_FALSE(Screen().developer.shown);
    EXPECT_EQ(Screen().fold, Fold::Compact);
    EXPECT_EQ(s.Status().Priority(), 0);
    EXPECT_EQ(s.StatusLine(), "");
    // A start that succeeds registers the keys once; one that ends the process leaves the counter
    // at 0, as PackagesThatGiveNoModeEndTheProcess checks.
    EXPECT_EQ(view.keyRegistrations, 1);
}

// Entries may sit at the package's top or in the folder KAVEX, and the folder shows neither in the
// caption nor in FirmwareEntry. The same kind of names under OTHER are refused in the next test.
TEST_F(StationStartup, PackagesStartUpdaterAndTester) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        int mode;
        const char* caption;
    };
    const Case cases[] = {
        {"updater",
         {"171211a_unit_v88.hex", "171212a_TKZ.exe"},
         modeUpdater,
         "Veloxa 2.0      /build:171212a/      (included: 171211a_unit_v88.hex)"},
        {"updater inside KAVEX",
         {"KAVEX\\171211a_unit_v88.hex", "KAVEX\\171212a_TKZ.exe"},
         modeUpdater,
         "Veloxa 2.0      /build:171212a/      (included: 171211a_unit_v88.hex)"},
        {"tester", {"test2.tst"}, modeTester, "Veloxa FUSE TESTER       /build:/"},
    };
    // What the settings say is overridden: these programs upload on their own.
    WriteText(home / "Veloxa_v2.0_included.ini",
              "[BOOTLOADER]\nAuto=2\nAutoDisconnect=0\nAutoUpload=0\nDir=/data/fw/171211a_demo_ign.hex\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path own = home / (std::string(c.what) + ".exe");
        WriteText(own, std::string(700, 'X'));
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, c.entries, home.path));
        Station& s = StartStation(own);
        EXPECT_EQ(s.Mode(), c.mode);
        EXPECT_EQ(Screen().runMode, c.mode);
        EXPECT_EQ(s.Caption(), c.caption);
        EXPECT_EQ(s.FirmwareEntry(), c.mode == modeUpdater ? "171211a_unit_v88.hex" : "");
        EXPECT_TRUE(view.asked.empty());
        // AUTO off and both switches on, the reverse of the file written above, and the saved
        // firmware path is dropped.
        EXPECT_TRUE(s.State().autoDisconnect);
        EXPECT_TRUE(s.State().autoUpload);
        EXPECT_EQ(s.State().autoMode, AutoMode::Off);
        EXPECT_TRUE(s.State().currentFile.empty());
        EXPECT_TRUE(Screen().autoDisconnect);
        EXPECT_TRUE(Screen().autoUpload);
        EXPECT_EQ(Screen().file, "");
        // The first look at the link names the button by the mode.
        s.Tick();
        EXPECT_EQ(Screen().uploadCaption, c.mode == modeTester ? "Test" : "Upload");
        if (c.mode == modeTester) {
            EXPECT_EQ(Screen().step3Caption, "3)Press Test button");
        }
    }
}

// Three ways to miss a mode: a build entry without a mark, a capital letter in the firmware's
// name, and good names in the wrong folder. A package that is there but gives no mode must not
// fall back to the normal tool; the process ends with exit code 0.
TEST_F(StationStartup, PackagesThatGiveNoModeEndTheProcess) {
    const std::vector<std::vector<std::string>> packages = {
        {"171211a_unit_v88.hex", "tool.exe"},
        {"171211A_unit.hex", "171212a_TKZ.exe"},
        {"OTHER\\171211a_unit_v88.hex", "OTHER\\171212a_TKZ.exe"},
    };
    int n = 0;
    for (const auto& entries : packages) {
        SCOPED_TRACE(n);
        const fs::path own = home / ("bad" + std::to_string(n++) + ".exe");
        WriteText(own, "program");
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, entries, home.path));
        view.asked.clear();
        Station& s = MakeStation(own);
        EXPECT_EQ(s.Start(), std::optional<int>(0));
        ASSERT_EQ(view.asked.size(), 1u);
        EXPECT_EQ(view.asked[0].text, "Application is corrupted !!!");
        EXPECT_EQ(view.asked[0].caption, "Error");
        EXPECT_EQ(view.asked[0].style, boxOkError);
        EXPECT_TRUE(view.asked[0].modalOpen) << "through AskOperator";
        // Never ready: nothing is saved at close.
        s.SaveSettings(10, 20, 300, 200);
        EXPECT_FALSE(fs::exists(home / "Veloxa_v2.0.ini"));
        EXPECT_EQ(view.keyRegistrations, 0);
    }
}

// An updater as the builder makes it, from a small program that carries the
// window's mark; its bytes and where its package's marker starts.
struct BuiltUpdater {
    std::string bytes;
    size_t marker = 0;
};

// Makes a base program and a firmware file, runs the real builder on them and finds the package in
// its output. The EXPECTs don't stop it, so after a failed build the marker may be npos.
BuiltUpdater BuildSmallUpdater(const fs::path& folder) {
    const fs::path base = folder / "171212a_base", firmware = folder / "171211a_demo_ign.hex";
    // The literal is split because E is a hex digit: in one piece the escape would run on as
    // \x7fE. The first four bytes are the start of an ELF program.
    WriteText(base, "\x7f"
                    "ELF" +
                        WindowProgramMark() + std::string(600, 'P'));
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    WriteText(firmware, IntelHex(data));
    const UpdaterBuild r = BuildUpdater(firmware.string(), base.string(), "171212a", 0, 0);
    EXPECT_TRUE(r.created) << r.errorBox << r.infoLine;
    BuiltUpdater u{ReadText(r.outputPath), 0};
    // The package follows the program, so the last match is its marker even if the program's own
    // bytes held the same text.
    u.marker = u.bytes.rfind("##KAVEX_HEADER##");
    EXPECT_NE(u.marker, std::string::npos);
    return u;
}

// The same package as builders wrote it before packages were sealed.
std::string OlderUpdater(const fs::path& folder, const std::string& program) {
    const fs::path p = folder / "older";
    WriteText(p, program);
    CKavex k;
    EXPECT_EQ(k.Open(p, true), 2);
    WriteText(folder / "fw.hex", IntelHex(std::vector<uint8_t>(300, 0x42)));
    const uint64_t size = fs::file_size(folder / "fw.hex");
    // Firmware first, build second: DamagedUpdatersEndAsCorrupted computes its offsets from this
    // order.
    EXPECT_EQ(k.AddFile("\\", folder / "fw.hex", "171211a_demo_ign.hex", std::nullopt, false, size), 0);
    // The build entry has no content; its name alone carries the mark.
    EXPECT_EQ(k.AddEmpty("\\", "171212a_TKZ.exe"), 0);
    EXPECT_EQ(k.SaveInPlace(), 0);
    return ReadText(p);
}

// Overwrites width bytes from that offset, lowest byte first: 0x8004 with width 2 becomes 04 80.
// The text is passed by value, so the caller's good copy stays whole, and at() throws for an
// offset past the end instead of writing there.
std::string Changed(std::string bytes, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A damaged updater never starts, least of all as the full tool with the
// full tool's settings; an intact one, sealed or from before, starts as an updater.
TEST_F(StationStartup, DamagedUpdatersEndAsCorrupted) {
    const BuiltUpdater u = BuildSmallUpdater(home.path);
    // A package opens with a 32-byte header that begins with the marker text, followed by records
    // of 79 bytes. Sealed, the root is at m + 32, the seal at m + 111 and the firmware at m + 190.
    // Within a record the name comes first, the offset is at 53, the size at 57 and the count at
    // 73.
    const size_t m = u.marker, root = m + 32, seal = root + 79, fw = seal + 79;
    const std::string older = OlderUpdater(home.path, std::string(1000, 'P'));
    // Without a seal the firmware's record comes straight after the root.
    const size_t om = older.rfind("##KAVEX_HEADER##"), ofw = om + 32 + 79;
    // Root, firmware and build records take 3 * 79 = 237 bytes after the header, so the first
    // stream starts at om + 269.
    const size_t oStream = om + 32 + 79 + 2 * 79;
    ASSERT_NE(om, std::string::npos);
    // The full tool's settings name another firmware: a damaged updater must not take it.
    WriteText(home / "Veloxa_v2.0.ini", "[BOOTLOADER]\nDir=" + (home / "171211a_demo_ign.hex").string() + "\n");
    struct Case {
        const char* what;
        std::string program;
        bool corrupted;
    };
    // A good sealed root counts 0x8003, for seal, firmware and build, and an older one 0x8002. The
    // letter b still makes a well-formed firmware name, so the name rules alone would accept it.
    // Size 300 is the number of data bytes; the HEX text they were packed as is more than twice as
    // long. The cut at m + 20 keeps the 16 characters of marker text and loses the rest of the
    // header.
    const Case cases[] = {
        {"intact", u.bytes, false},
        {"built before sealing", older, false},
        {"cut after the root record", u.bytes.substr(0, m + 111), true},
        {"cut inside the records", u.bytes.substr(0, fw + 40), true},
        {"cut inside the firmware", u.bytes.substr(0, u.bytes.size() - 20), true},
        {"cut inside the marker", u.bytes.substr(0, m + 20), true},
        {"root count one over", Changed(u.bytes, root + 73, 0x8004, 2), true},
        {"root count one short", Changed(u.bytes, root + 73, 0x8002, 2), true},
        {"root count zero", Changed(u.bytes, root + 73, 0x8000, 2), true},
        {"firmware offset beyond the file", Changed(u.bytes, fw + 53, 0x7FFFFFF0, 4), true},
        {"version mark letter", Changed(u.bytes, fw + 6, 'b', 1), true},
        {"marker byte", Changed(u.bytes, m + 5, 'x', 1), true},
        {"older: count one over", Changed(older, om + 32 + 73, 0x8003, 2), true},
        {"older: firmware size", Changed(older, ofw + 57, 300, 4), true},
        {"older: firmware stream", Changed(older, oStream + 10, 0x55, 1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path own = home / "171211a_demo_ign_uploader.exe";
        WriteText(own, c.program);
        view.asked.clear();
        Station& s = MakeStation(own);
        const std::optional<int> end = s.Start();
        if (!c.corrupted) {
            EXPECT_EQ(end, std::nullopt);
            EXPECT_EQ(s.Mode(), modeUpdater);
            EXPECT_TRUE(view.asked.empty());
            continue;
        }
        EXPECT_EQ(end, std::optional<int>(0));
        ASSERT_EQ(view.asked.size(), 1u);
        EXPECT_EQ(view.asked[0].text, "Application is corrupted !!!");
        EXPECT_EQ(view.asked[0].caption, "Error");
        EXPECT_EQ(view.asked[0].style, boxOkError);
        EXPECT_FALSE(s.LinkOpen());
    }
}

// Whatever bit of a sealed updater's package is flipped, and wherever it is
// cut, the program is neither the full tool nor an updater.
TEST_F(StationStartup, NoFlippedBitOrCutOfAPackageStartsAProgram) {
    const BuiltUpdater u = BuildSmallUpdater(home.path);
    const fs::path probe = home / "probe";
    CKavex package;
    int started = 0;
    auto check = [&](const std::string& program, const std::string& what) {
        WriteText(probe, program);
        const OwnPackage own = ReadOwnPackage(package, probe.string());
        if (!own.corrupted) {
            ++started;
            // ADD_FAILURE doesn't stop the loops, so one run lists every change that got through.
            ADD_FAILURE() << what << " starts in mode " << own.scan.runMode;
        }
    };
    for (size_t at = u.marker; at < u.bytes.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = u.bytes;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            check(changed, "byte " + std::to_string(at - u.marker) + " bit " + std::to_string(bit));
        }
    // Starts one past the marker: a cut right at it leaves a plain program without a package,
    // which is no damage to be found. With one byte of the marker left, the program already has to
    // count as corrupted.
    for (size_t n = u.marker + 1; n < u.bytes.size(); ++n)
        check(u.bytes.substr(0, n), "cut at " + std::to_string(n - u.marker));
    EXPECT_EQ(started, 0);
    // The same reader object, after all those refused files, has to accept the good one, so
    // nothing of them may stay behind in it.
    WriteText(probe, u.bytes);
    EXPECT_FALSE(ReadOwnPackage(package, probe.string()).corrupted);
}

// Exit code 1 sets this apart from a corrupted package, which ends with 0.
TEST_F(StationStartup, AMissingProgramFileEndsWithExitCodeOne) {
    Station& s = MakeStation(home / "gone.exe");
    EXPECT_EQ(s.Start(), std::optional<int>(1));
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, "Can't open myself !");
    EXPECT_EQ(view.asked[0].caption, "Error");
    EXPECT_EQ(view.asked[0].style, boxOk);
    EXPECT_FALSE(view.asked[0].modalOpen) << "a box of its own, not AskOperator";
}

TEST_F(StationStartup, MarkerFileSkipsVerification) {
    Station& plain = StartStation();
    EXPECT_FALSE(plain.SkipsVerify());
    EXPECT_FALSE(plain.RequestContext().SkipVerify);
    EXPECT_EQ(plain.Caption().find("<non verify>"), std::string::npos);
    // An empty file is enough: its presence counts, not its text. A new station is started to pick
    // it up.
    WriteText(home / "drive_c" / "Test_Tovik_tkz.txt", "");
    Station& marked = StartStation();
    EXPECT_TRUE(marked.SkipsVerify());
    EXPECT_TRUE(marked.RequestContext().SkipVerify) << "what the uploads run under";
    EXPECT_EQ(marked.Caption(), NormalCaption("171212a") + " <non verify>");
}

// A program copied and given a package by the builder finds that package in
// its own file.
TEST_F(StationStartup, ProgramCopiesStartInTheModeOfTheirPackage) {
    const fs::path builder = ProgramCopy("171212a_veloxa.exe");
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(64, 0x5A)));

    Station& s = StartStation(builder);
    s.ChooseFile(firmware.string());
    ASSERT_NO_FATAL_FAILURE(BuildUpdaterAndWait());
    EXPECT_TRUE(view.asked.empty()) << (view.asked.empty() ? "" : view.asked[0].text);
    EXPECT_EQ(s.StatusLine(), "UPLOADER succesfully created");
    EXPECT_EQ(Screen().statusTone, Tone::Success);
    const fs::path updater = home / "171211a_demo_ign_uploader.exe";
    EXPECT_TRUE(Screen().updaterListShown);
    EXPECT_EQ(Screen().updaterList, "0x1010(AVR ignition demo unit) ");
    EXPECT_EQ(Screen().updaterPath, updater.string());
    ASSERT_TRUE(fs::exists(updater));

    const fs::path tester = ProgramCopy("tester.exe");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(tester, {"test2.tst"}, home.path));

    struct Run {
        fs::path program;
        int mode;
        std::string caption, firmware;
    };
    // The builder's own file is started again to show that building left it without a package. The
    // updater runs from the file the station wrote, the tester from a copy that was given its
    // package by the test.
    const Run runs[] = {
        {builder, modeNormal, "Veloxa 2.0 REV       /build:171212a/", ""},
        {updater, modeUpdater, "Veloxa 2.0      /build:171212a/      (included: 171211a_demo_ign.hex)",
         "171211a_demo_ign.hex"},
        {tester, modeTester, "Veloxa FUSE TESTER       /build:/", ""},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.program.filename().string());
        Station& copy = StartStation(r.program);
        EXPECT_EQ(copy.Mode(), r.mode);
        EXPECT_EQ(copy.Caption(), r.caption);
        EXPECT_EQ(copy.FirmwareEntry(), r.firmware);
    }
}

// Building an updater takes seconds: the station goes on ticking, says what
// it does, and never replaces an earlier updater without asking.
TEST_F(StationStartup, UpdaterIsBuiltAsideAndAnOldOneIsReplacedOnlyWhenAllowed) {
    const fs::path builder = ProgramCopy("171212a_veloxa.exe");
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(64, 0x5A)));
    const fs::path updater = home / "171211a_demo_ign_uploader.exe";
    WriteText(updater, "an updater handed out last week");
    // Slows the copy, so that the building state lasts long enough to be checked and the second
    // press falls inside it.
    updaterCopyWaitMs = 300;
    Station& s = StartStation(builder);
    s.ChooseFile(firmware.string());

    // No must leave things as they were: no build under way and the old file's text untouched.
    view.answers = {answerNo};
    s.CreateUpdater();
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, "File already exists:\n" + updater.string() + "\nOverwrite it ?");
    EXPECT_EQ(view.asked[0].style, boxYesNoWarning);
    EXPECT_FALSE(s.UpdaterBuilding());
    EXPECT_EQ(ReadText(updater), "an updater handed out last week");

    view.answers = {answerYes};
    s.CreateUpdater();
    EXPECT_TRUE(s.UpdaterBuilding()) << "the call returns while the copy is made";
    EXPECT_EQ(s.StatusLine(), "Creating special updater...");
    EXPECT_FALSE(Screen().updaterEnabled);
    EXPECT_TRUE(Screen().buildingUpdater);
    s.CreateUpdater(); // a second press meanwhile starts nothing
    // One box for the No and one for the Yes; the press during the build asked nothing.
    EXPECT_EQ(view.asked.size(), 2u);
    ASSERT_TRUE(TickUntil([&] { return !s.UpdaterBuilding(); }, 20000));
    EXPECT_EQ(s.StatusLine(), "UPLOADER succesfully created");
    EXPECT_TRUE(Screen().updaterEnabled);
    EXPECT_FALSE(Screen().buildingUpdater);
    EXPECT_EQ(Screen().updaterPath, updater.string());
    EXPECT_NE(ReadText(updater), "an updater handed out last week");
}

} // namespace
