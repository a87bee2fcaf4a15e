// The settings file, its defaults, and what closing asks and keeps.
#include "StationTestSupport.h"
#include "station/IniStore.h"
#include "station/StartupRules.h"

namespace {

using namespace stationtest;

// The default here is -1, which no well-formed row yields, so a refused text can't pass for a
// parsed one. Apart from blanks around it, the whole text has to be one decimal number: 12abc is
// not 12, and 0x10 is neither 0 nor 16. 99999999999 doesn't fit an int, and +-5 has two signs. A
// key that isn't present gives the default even if its text is a number.
TEST(StationSettingNumber, DecimalIntegersOrTheDefault) {
    struct Case {
        const char* text;
        bool present;
        int expected;
    };
    const Case cases[] = {
        {"12", true, 12},  {" 7 ", true, 7},          {"-3", true, -3},  {"+5", true, 5},
        {"abc", true, -1}, {"12abc", true, -1},       {"", true, -1},    {"0x10", true, -1},
        {"12", false, -1}, {"99999999999", true, -1}, {"+-5", true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SettingNumber(c.text, c.present, -1), c.expected);
    }
}

// The rectangle keeps its size when it is moved and is cut down only where the monitor is too
// small. Beyond the last monitor: it is 870 wide, so its left edge becomes 3200 - 870 = 2330. The
// tie sticks out 100 on either side of x = 1280, and the first monitor wins. The wide one, 1600,
// starts at 0 and is cut to 1280, its height untouched.
TEST(StationFitRectToMonitors, MovesOntoTheMonitorItSticksOutOfLeast) {
    const std::vector<ScreenRect> two = {{0, 0, 1280, 1024}, {1280, 0, 3200, 1080}};
    struct Case {
        const char* what;
        ScreenRect in, out;
    };
    const Case cases[] = {
        {"inside", {100, 100, 970, 221}, {100, 100, 970, 221}},
        {"beyond the last monitor", {4000, 100, 4870, 221}, {2330, 100, 3200, 221}},
        {"left of every monitor", {-500, 100, -100, 200}, {0, 100, 400, 200}},
        {"a tie goes to the first", {1180, 10, 1380, 110}, {1080, 10, 1280, 110}},
        {"taller than its monitor", {100, -50, 300, 1200}, {100, 0, 300, 1024}},
        {"wider than its monitor", {-100, 10, 1500, 110}, {0, 10, 1280, 110}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FitRectToMonitors(c.in, two), c.out);
    }
    EXPECT_EQ(FitRectToMonitors({5, 5, 10, 10}, {}), (ScreenRect{5, 5, 10, 10})) << "no monitor: unchanged";
}

// The settings pass through a real file here: a station reads it at start, MayClose decides
// whether closing may go on, and SaveSettings writes it back. The two steps of closing are
// separate calls, so a refused close saves nothing.
class StationSettings : public StationTest {
protected:
    fs::path NormalIni() const { return home / "Veloxa_v2.0.ini"; }
    // Has to come before StartStation, which is where the test level is taken; the AUTO test
    // starts once without it and once with it.
    void DeveloperLevel() { WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n"); }
    // A key of the file as it is on disk.
    static std::optional<std::string> Saved(const fs::path& file, const char* key) {
        // A store of its own reads the file again, so a value that the station merely holds in
        // memory can't satisfy a check.
        IniStore ini(file);
        EXPECT_TRUE(ini.Load());
        return ini.Value("BOOTLOADER", key);
    }
};

TEST_F(StationSettings, CloseSavesAndStartRestoresEveryKey) {
    DeveloperLevel();
    AttachUnit(sim::Profile("avr-m328"), 105);
    Station& f = StartStation();
    f.PortChosen(105);
    f.SetAutoDisconnect(true);
    f.SetAutoUpload(true);
    f.FileEdited("/data/fw/171211a_demo_ign.hex");
    // AUTO on, its link closed.
    f.Auto();
    // The first Connect opens the link and the second closes it by hand, which turns AUTO into
    // OnDisconnected, the state saved as 2.
    f.Connect();
    ASSERT_TRUE(f.LinkOpen()) << f.StatusLine();
    f.Connect();
    ASSERT_EQ(f.State().autoMode, AutoMode::OnDisconnected);
    ASSERT_TRUE(f.MayClose());
    // Left, top, width and height, in that order, as the keys below show.
    f.SaveSettings(300, 200, 870, 180);

    const std::pair<const char*, const char*> keys[] = {
        {"Left", "300"},         {"Top", "200"},      {"Width", "870"},
        {"Height", "180"},       {"ComPort", "105"},  {"Auto", "2"},
        {"AutoDisconnect", "1"}, {"AutoUpload", "1"}, {"Dir", "/data/fw/171211a_demo_ign.hex"},
    };
    for (const auto& [key, value] : keys) EXPECT_EQ(Saved(NormalIni(), key), std::optional<std::string>(value)) << key;

    // The second station has nothing but the saved file to take these values from.
    Station& g = StartStation();
    EXPECT_EQ(g.SavedNumber("Left"), std::optional<int>(300));
    EXPECT_EQ(g.SavedNumber("Top"), std::optional<int>(200));
    EXPECT_EQ(g.State().comPort, 105);
    EXPECT_EQ(Screen().chosenPort, 105);
    EXPECT_EQ(g.State().autoMode, AutoMode::OnDisconnected);
    EXPECT_TRUE(g.State().autoDisconnect);
    EXPECT_TRUE(g.State().autoUpload);
    EXPECT_EQ(g.State().currentFile, "/data/fw/171211a_demo_ign.hex");
    EXPECT_TRUE(Screen().autoDisconnect);
    EXPECT_TRUE(Screen().autoUpload);
    // AUTO on and not connected: the field shows the detection, not to be edited.
    EXPECT_TRUE(Screen().autoOn);
    // The detection text reaches the field with a tick. It must not reach currentFile, or the next
    // save would write it to Dir.
    g.Tick();
    EXPECT_EQ(Screen().file, "...automatic detection of actual version...");
    EXPECT_EQ(g.State().currentFile, "/data/fw/171211a_demo_ign.hex") << "detection texts are not the operator's file";
    EXPECT_FALSE(g.LinkOpen()) << "only AUTO state 1 connects at start";
}

// Saving through a link replaces the link; its target (a device node when
// run as root) is never written, and a device in the file's place stays so.
TEST_F(StationSettings, SavingNeverWritesThroughALinkOrIntoADevice) {
    if (VELOXA_TESTS_ON_WINDOWS) GTEST_SKIP() << "symbolic links and /dev/null are Linux files";
    const fs::path target = home / "elsewhere.ini";
    WriteText(target, "[BOOTLOADER]\nComPort=102\n");
    fs::create_symlink(target, NormalIni());
    Station& f = StartStation();
    EXPECT_EQ(f.State().comPort, 102) << "read through the link";
    f.PortChosen(104);
    ASSERT_TRUE(f.MayClose());
    f.SaveSettings(0, 0, 870, 180);
    EXPECT_EQ(ReadText(target), "[BOOTLOADER]\nComPort=102\n");
    // is_symlink looks at the name itself without following it, so false means the link is gone
    // and not merely that its target is a plain file.
    EXPECT_FALSE(fs::is_symlink(NormalIni()));
    EXPECT_EQ(Saved(NormalIni(), "ComPort"), std::optional<std::string>("104"));

    fs::remove(NormalIni());
    fs::create_symlink("/dev/null", NormalIni());
    Station& g = StartStation();
    g.PortChosen(106);
    ASSERT_TRUE(g.MayClose());
    g.SaveSettings(0, 0, 870, 180);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_FALSE(fs::is_symlink(NormalIni())) << "the link to the device was replaced by a file";
}

TEST_F(StationSettings, MissingOrNonNumericValuesGiveTheDefaults) {
    // Left is malformed and Top is absent, and both must come out the same. A lenient reader would
    // take 12 from 12abc and 1 from 1x, and so move the window and switch on AutoDisconnect.
    WriteText(NormalIni(), "[BOOTLOADER]\nLeft=12abc\nComPort=abc\nAuto=\nAutoDisconnect=1x\n");
    Station& f = StartStation();
    // No position: the view keeps its designed one.
    EXPECT_EQ(f.SavedNumber("Left"), std::nullopt);
    EXPECT_EQ(f.SavedNumber("Top"), std::nullopt);
    EXPECT_EQ(f.State().comPort, 1);
    EXPECT_EQ(f.State().autoMode, AutoMode::Off);
    EXPECT_FALSE(f.State().autoDisconnect);
    EXPECT_FALSE(f.State().autoUpload);
    EXPECT_TRUE(f.State().currentFile.empty());
    EXPECT_FALSE(Screen().autoDisconnect);
    EXPECT_FALSE(Screen().autoOn);
}

TEST_F(StationSettings, UpdaterKeepsItsOwnFile) {
    // Port 102 is there to be noticed: an updater that read this file would start with it instead
    // of the default 1.
    WriteText(NormalIni(), "[BOOTLOADER]\nComPort=102\n");
    const std::string before = ReadText(NormalIni());
    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path));
    Station& f = StartStation(own);
    EXPECT_EQ(f.State().comPort, 1) << "the normal tool's settings are not read";
    f.PortChosen(107);
    ASSERT_TRUE(f.MayClose());
    f.SaveSettings(0, 0, 800, 280);
    EXPECT_EQ(ReadText(NormalIni()), before);
    const fs::path included = home / "Veloxa_v2.0_included.ini";
    EXPECT_EQ(f.SettingsPath(), included.string());
    EXPECT_EQ(Saved(included, "ComPort"), std::optional<std::string>("107"));
    // SetAutoDisconnect isn't called in this test, so the 1 comes from the mode.
    EXPECT_EQ(Saved(included, "AutoDisconnect"), std::optional<std::string>("1")) << "the updater's override";
}

TEST_F(StationSettings, AutoConnectsAtStartOnlyForDevelopers) {
    AttachUnit(sim::Profile("avr-m328"), 101);
    WriteText(NormalIni(), "[BOOTLOADER]\nComPort=101\nAuto=1\n");
    {
        Station& f = StartStation();
        EXPECT_EQ(f.State().autoMode, AutoMode::Off);
        EXPECT_FALSE(f.LinkOpen());
        EXPECT_FALSE(Screen().autoOn) << "the file stays the operator's to choose";
        ASSERT_TRUE(f.MayClose());
        f.SaveSettings(0, 0, 870, 180);
        EXPECT_EQ(Saved(NormalIni(), "Auto"), std::optional<std::string>("0"));
    }
    // The first station saved Auto as 0, so the file is written again; otherwise the developer's
    // start would find AUTO off and would not connect.
    WriteText(NormalIni(), "[BOOTLOADER]\nComPort=101\nAuto=1\n");
    DeveloperLevel();
    Station& g = StartStation();
    EXPECT_EQ(g.State().testLevel, 5);
    EXPECT_TRUE(g.LinkOpen());
    EXPECT_EQ(g.State().autoMode, AutoMode::On);
    EXPECT_FALSE(Screen().portChangeable);
}

TEST_F(StationSettings, ClosingDuringAnOperationAsksFirst) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC; // locked
    sim::VirtualUnit& unit = AttachUnit(config, 102);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(2048, 0x11)));
    Station& f = StartStation();
    f.FileEdited(firmware.string());
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(102));
    unit.HoldAnswers(true); // the upload stays under way until the station is closed
    f.Upload();
    // Waits for both the posted step and the busy channel, so that the close below really meets an
    // operation under way.
    ASSERT_TRUE(TickUntil([&] { return f.State().upload == UploadStep::Posted && f.Channel().Busy.load(); }));

    // Questions asked while connecting are dropped, so the count below is that of MayClose alone.
    view.answers = {answerNo};
    view.asked.clear();
    EXPECT_FALSE(f.MayClose());
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, "Connection is in procces...\nAre you sure to disconnect now ?");
    EXPECT_EQ(view.asked[0].style, boxYesNoWarning);
    EXPECT_FALSE(fs::exists(NormalIni())) << "nothing saved";
    EXPECT_TRUE(f.Channel().Busy.load()) << "the upload goes on";

    view.answers = {answerYes};
    // Yes lets closing go on although the unit is still holding its answers back.
    EXPECT_TRUE(f.MayClose());
}

// No operation is started here: an open link is enough for the question, and No leaves that link
// open.
TEST_F(StationSettings, ClosingAConnectedStationAsks) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    AttachUnit(config, 103);
    Station& f = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(103));
    view.asked.clear();
    view.answers = {answerNo};
    EXPECT_FALSE(f.MayClose());
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, "Connection is in procces...\nAre you sure to disconnect now ?");
    EXPECT_TRUE(f.LinkOpen());
    view.answers = {answerYes};
    EXPECT_TRUE(f.MayClose());
}

// Enter or Escape on a box gives its default: No on every question that
// overrides a check, so a hand on the keyboard never overrides by accident.
TEST_F(StationSettings, QuestionsAnswerNoByDefault) {
    Station& f = StartStation();
    f.FileEdited((home / "171211a_demo_ign.hex").string());
    const std::string bootloader = (home / "bootloader_m328.hex").string();
    // The one queued answer serves the first choice; with the list used up, the view answers the
    // second one Yes.
    view.answers = {answerNo};
    f.ChooseFile(bootloader);
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, "Bootloader HEX choosen...\nAre you sure to use it ?");
    EXPECT_EQ(view.asked[0].style, boxYesNoWarning);
    EXPECT_EQ(view.asked[0].DefaultAnswer(), answerNo);
    EXPECT_EQ(f.State().currentFile, (home / "171211a_demo_ign.hex").string()) << "No keeps the file";
    f.ChooseFile(bootloader); // answered Yes
    EXPECT_EQ(f.State().currentFile, bootloader);
    EXPECT_EQ(Screen().file, bootloader);
    EXPECT_EQ(f.AskOperator("There is no valid HEX in unit", "Error", boxOkError), answerOk);
    EXPECT_EQ(view.asked.back().DefaultAnswer(), answerOk) << "a box with one button";
}

} // namespace
