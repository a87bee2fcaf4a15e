// Start-up: the run mode from the appended package, captions, the build mark,
// what each mode starts with and the ways start-up ends the process.
#include "StationTestSupport.h"
#include "station/StartupRules.h"

namespace {

using namespace stationtest;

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
        {"build entry without mark",
         {{"171211a_unit_v88.hex"}, {"tool.exe"}},
         modeNormal,
         "171211a_unit_v88.hex",
         ""},
        {"firmware without letter",
         {{"171211_unit.hex"}, {"171212a_TKZ.exe"}},
         modeUpdater,
         "171211_unit.hex",
         "171212a"},
        {"five digits", {{"17121a_unit.hex"}, {"171212a_TKZ.exe"}}, modeNormal, "", "171212a"},
        {"capital letter", {{"171211A_unit.hex"}, {"171212a_TKZ.exe"}}, modeNormal, "", "171212a"},
        {"at sign, .mot",
         {{"171211@_unit.mot"}, {"171212@_TKZ.exe"}},
         modeUpdater,
         "171211@_unit.mot",
         "171212@"},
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
        {"directories are not looked at",
         {{"171211a_u.hex", true}, {"171212a_TKZ.exe"}},
         modeNormal,
         "",
         "171212a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageScan s = ScanPackageEntries(c.entries);
        EXPECT_EQ(s.runMode, c.mode);
        EXPECT_EQ(s.hexName, c.hex);
        EXPECT_EQ(s.buildMark, c.mark);
    }
}

TEST(StationCaptions, KeepTheirExactSpacing) {
    EXPECT_EQ(NormalCaption("171212a"), "Veloxa 2.0 REV       /build:171212a/");
    EXPECT_EQ(UpdaterCaption("171212a", "171211a_unit.hex"),
              "Veloxa 2.0      /build:171212a/      (included: 171211a_unit.hex)");
    EXPECT_EQ(TesterCaption(""), "Veloxa FUSE TESTER       /build:/");
}

class StationStartup : public StationTest {
protected:
    // A real program: the updater builder copies only programs.
    fs::path ProgramCopy(const std::string& name) {
        const fs::path p = home / name;
        fs::copy_file(VELOXA_SIM_PROGRAM, p);
        return p;
    }
};

TEST_F(StationStartup, NormalModeTakesTheBuildMarkFromTheProgramName) {
    const std::pair<const char*, const char*> cases[] = {
        {"171212a_tool.exe", "171212a"},
        {"tool.exe", "010101@"},
        {"1712121_tool.exe", "1712121"},
        {"171212ab_tool.exe", "010101@"},
    };
    for (const auto& [name, mark] : cases) {
        SCOPED_TRACE(name);
        const fs::path own = home / name;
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
    EXPECT_EQ(view.keyRegistrations, 1);
}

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
        EXPECT_EQ(s.AutoDisconnect, 1);
        EXPECT_EQ(s.AutoUpload, 1);
        EXPECT_EQ(s.AutoState, 0);
        EXPECT_TRUE(s.CurrentFile.empty());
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
    updaterCopyWaitMs = 300;
    Station& s = StartStation(builder);
    s.ChooseFile(firmware.string());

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
    EXPECT_EQ(view.asked.size(), 2u);
    ASSERT_TRUE(TickUntil([&] { return !s.UpdaterBuilding(); }, 20000));
    EXPECT_EQ(s.StatusLine(), "UPLOADER succesfully created");
    EXPECT_TRUE(Screen().updaterEnabled);
    EXPECT_FALSE(Screen().buildingUpdater);
    EXPECT_EQ(Screen().updaterPath, updater.string());
    EXPECT_NE(ReadText(updater), "an updater handed out last week");
}

} // namespace
