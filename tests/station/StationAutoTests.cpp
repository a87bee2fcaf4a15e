// AUTO mode: the directory table and its installation file, and the search
// for the newest fitting firmware against identified virtual units.
#include "StationTestSupport.h"

#include "operations/HwTable.h"
#include "station/AutoDirTable.h"

#include <map>
#include <set>

namespace {

using namespace stationtest;

// A folder as the table gives it back: with the system's separators.
std::string Native(fs::path folder) { return folder.make_preferred().string(); }

TEST(StationAutoDirTable, BuiltInRowsCoverTheSuppliedKeys) {
    const auto rows = BuiltInAutoDirRows();
    ASSERT_EQ(rows.size(), 26u);
    std::map<uint16_t, std::set<int>> conditions;
    int mot = 0;
    for (const AUTO_DIR_ROW& row : rows) {
        SCOPED_TRACE(row.Directory);
        EXPECT_NE(FindHwRow(row.HwKey), nullptr) << "a key the hardware table knows";
        EXPECT_EQ(row.Directory.back(), '\\');
        EXPECT_TRUE(conditions[row.HwKey].insert(row.Customer).second) << "one row per key and condition";
        mot += row.Extension == "mot";
        EXPECT_TRUE(row.Extension == "hex" || row.Extension == "mot");
    }
    EXPECT_EQ(conditions.size(), 24u);
    EXPECT_EQ(mot, 3);
    int split = 0;
    for (const auto& [key, set] : conditions) {
        if (set.size() == 1) continue;
        ++split;
        EXPECT_EQ(set, (std::set<int>{0, 2, 3})) << std::hex << key;
    }
    EXPECT_EQ(split, 1);
}

TEST(StationAutoDirTable, WindowsFoldersMapBelowTheHome) {
    const fs::path home = "/home/op/.config/veloxa";
    const struct {
        const char* directory;
        const char* local;
    } cases[] = {
        {R"(\\fwserver\release\DemoUnit\)", "/home/op/.config/veloxa/network/fwserver/release/DemoUnit/"},
        {R"(F:\firmware\kart\)", "/home/op/.config/veloxa/drive_f/firmware/kart/"},
        {R"(c:\fw)", "/home/op/.config/veloxa/drive_c/fw/"},
        {"/srv/firmware/demo/", "/srv/firmware/demo/"},
        {"/srv/firmware/demo", "/srv/firmware/demo/"},
        {R"(firmware\demo\)", "/home/op/.config/veloxa/firmware/demo/"},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalAutoDir(c.directory, home), Native(c.local)) << c.directory;
}

TEST(StationAutoDirTable, InstallationLinesAndTheirMistakes) {
    const struct {
        const char* line;
        bool row;
        int key, customer;
        const char* extension;
        const char* directory;
    } cases[] = {
        {"0x1010 * hex /srv/fw/demo/", true, 0x1010, -1, "hex", "/srv/fw/demo/"},
        {"  4100\t2\tmot  \\\\server\\fw\\r50  ", true, 4100, 2, "mot", "\\\\server\\fw\\r50\\"},
        {"0x1004 - hex /srv/my firmware/", true, 0x1004, -1, "hex", "/srv/my firmware/"},
        {"# 0x1010 * hex /srv/fw/", false, 0, 0, "", ""},
        {"", false, 0, 0, "", ""},
        {"0x1010 * hex", false, 0, 0, "", ""},
        {"0x10000 * hex /srv/fw/", false, 0, 0, "", ""},
        {"0x1010 256 hex /srv/fw/", false, 0, 0, "", ""},
        {"0x1010 * bin /srv/fw/", false, 0, 0, "", ""},
        {"key * hex /srv/fw/", false, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<AUTO_DIR_ROW> row = ParseAutoDirLine(c.line);
        ASSERT_EQ(row.has_value(), c.row);
        if (!row) continue;
        EXPECT_EQ(row->HwKey, c.key);
        EXPECT_EQ(row->Customer, c.customer);
        EXPECT_EQ(row->Extension, c.extension);
        EXPECT_EQ(row->Directory, c.directory);
    }
}

TEST(StationAutoDirTable, AnInstallationFileReplacesTheBuiltInRows) {
    ScratchHome home;
    std::vector<AUTO_DIR_ROW> rows = LoadAutoDirTable(home.path);
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(rows[0].Directory, Native(home.path / "network/fwserver/release/CdiM8/"));

    WriteText(home / AutoDirFileName, "# ours\n0x1010 * hex fw\\demo\nbroken line\n0x3050 * mot /srv/r50/\n");
    rows = LoadAutoDirTable(home.path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Directory, Native(home.path / "fw/demo/"));
    EXPECT_EQ(rows[1].Directory, Native("/srv/r50/"));
}

class StationAuto : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n"); // AUTO is a developer function
    }

    // The folder the built-in row of the demo unit (0x1010) stands for.
    fs::path DemoFolder() {
        const fs::path folder = home / "network" / "fwserver" / "release" / "DemoUnit";
        fs::create_directories(folder);
        return folder;
    }

    bool Idle() { return !station->Channel().Busy.load() && station->Channel().Operation.load() == opNone; }

    std::vector<uint8_t> Firmware() {
        std::vector<uint8_t> bytes(300);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 1);
        return bytes;
    }

    // A locked demo unit (HW key 0x1010, patterns "demo_ign;ign_a").
    sim::UnitConfig DemoUnit(uint8_t runMark) {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.info = InfoBlock(runMark); // firmware mark 171211a
        return config;
    }

    // AUTO switched on, then the unit identified; the detection has run.
    void DetectOn(int com) {
        station->Auto();
        ASSERT_EQ(station->State().autoMode, AutoMode::On);
        // The tick that saw the unit identified has run the detection.
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        ASSERT_TRUE(station->State().detectionDone);
    }
};

// Files that fit by either pattern of the unit's list compete by their marks;
// names of other units, other customer versions and other types do not count.
TEST_F(StationAuto, NewestFittingFileIsChosenAndUploadedOverAnOlderFirmware) {
    const fs::path folder = DemoFolder();
    for (const char* name : {"171002a_demo_ign.hex", "171104b_IGN_A-v2.HEX", "171212c_demo_ign.hex",
                             "171220a_tci_m64.hex", "171230a_demo_ign_2.hex", "171231a_demo_ign.mot"})
        WriteText(folder / name, IntelHex(Firmware()));
    fs::create_directories(folder / "171231z_demo_ign.hex"); // a folder, not a file
    sim::VirtualUnit& unit = AttachUnit(DemoUnit(0xA5), 170);
    Station& s = StartStation();
    s.SetAutoUpload(true);
    ASSERT_TRUE(s.State().autoUpload);
    ASSERT_NO_FATAL_FAILURE(DetectOn(170));

    const auto& asked = view.asked;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(asked[0].style, boxOkWarning);
    EXPECT_EQ(asked[0].text, "There is more valid HEX files in directory !\n"
                             "\n              171002a"
                             "\n              171104b"
                             "\n              171212c"
                             "\n\nVerify correct version manually !");
    const std::string chosen = (folder / "171212c_demo_ign.hex").string();
    EXPECT_EQ(Screen().file, chosen);
    EXPECT_EQ(s.State().detectedFile, chosen);
    EXPECT_EQ(s.State().upload, UploadStep::Requested) << "171212c is newer than the unit's 171211a";

    ASSERT_TRUE(TickUntil([&] { return s.StatusLine() == "HEX succesfully uploaded"; }, 20000)) << s.StatusLine();
    const std::vector<uint8_t> flash = unit.Flash();
    const std::vector<uint8_t> written = Firmware();
    EXPECT_TRUE(std::equal(written.begin(), written.end(), flash.begin()));
    // Identified afresh, the unit carries the file's mark: no second upload.
    ASSERT_TRUE(TickUntil([&] {
        return Idle() && s.State().upload == UploadStep::None && s.Channel().Published().Head.TableStatus == 0;
    }));
    // Whether a tick caught the re-identification after the upload depends on
    // timing; a new connection always runs the detection once more.
    const size_t warningsBefore = asked.size();
    s.Connect();
    ASSERT_EQ(s.State().autoMode, AutoMode::OnDisconnected) << "AUTO on, disconnected";
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(170));
    EXPECT_EQ(s.State().autoMode, AutoMode::On);
    EXPECT_EQ(Screen().unit.versionMark, "171212c_");
    EXPECT_EQ(asked.size(), warningsBefore + 1) << "the detection ran again";
    const uint64_t writes = unit.Stats().flashWrites;
    for (int i = 0; i < 5; ++i) s.Tick();
    EXPECT_EQ(s.State().upload, UploadStep::None);
    EXPECT_EQ(unit.Stats().flashWrites, writes);

    // Switched off, the detection result stays as the operator's file.
    s.Auto();
    EXPECT_EQ(s.State().currentFile, chosen);
    EXPECT_EQ(Screen().file, chosen);
    EXPECT_FALSE(Screen().autoOn) << "the operator may edit the field again";
}

// Only a stable, correctly marked firmware in the unit can be newer than the
// file; the warning names eight marks at most; a scan started while the
// warning stands does nothing.
TEST_F(StationAuto, NineFilesListEightMarksAndEqualMarksAskNothing) {
    const fs::path folder = DemoFolder();
    for (int day = 1; day <= 9; ++day)
        WriteText(folder / ("17120" + std::to_string(day) + "a_demo_ign.hex"), IntelHex({1}));
    AttachUnit(DemoUnit(0xFF), 171);
    Station& s = StartStation();
    s.SetAutoUpload(true);
    std::string nestedResult = "not run";
    view.whileAsked = [&](const OperatorQuestion&) {
        if (!view.asked.empty()) return;
        s.ScanFirmwareDir(folder.string() + "/", "demo_ign", "hex", 0);
        nestedResult = s.State().detectedFile;
    };
    ASSERT_NO_FATAL_FAILURE(DetectOn(171));
    ASSERT_EQ(view.asked.size(), 1u);
    std::string listed;
    for (int day = 1; day <= 8; ++day) listed += "\n              17120" + std::to_string(day) + "a";
    EXPECT_EQ(view.asked[0].text,
              "There is more valid HEX files in directory !\n" + listed + "\n\nVerify correct version manually !");
    EXPECT_EQ(nestedResult, "") << "the nested scan left the emptied result alone";
    EXPECT_EQ(Screen().file, (folder / "171209a_demo_ign.hex").string());
    EXPECT_EQ(s.State().upload, UploadStep::Requested) << "run mark not 0xA5: any valid file counts as newer";
}

TEST_F(StationAuto, AStableUnitWithTheSameMarkIsNotUploadedAgain) {
    WriteText(DemoFolder() / "171211a_demo_ign.hex", IntelHex({1}));
    AttachUnit(DemoUnit(0xA5), 172);
    Station& s = StartStation();
    s.SetAutoUpload(true);
    ASSERT_NO_FATAL_FAILURE(DetectOn(172));
    EXPECT_TRUE(view.asked.empty()) << "one file: no warning";
    EXPECT_EQ(Screen().file, (DemoFolder() / "171211a_demo_ign.hex").string());
    EXPECT_EQ(s.State().upload, UploadStep::None);
}

// What the file field shows when the search finds nothing, and what
// switching AUTO off then leaves as the operator's file.
TEST_F(StationAuto, MessagesWhenNothingIsFound) {
    if (VELOXA_TESTS_ON_WINDOWS) GTEST_SKIP() << "a drive folder in the table stands for one below the home";
    struct Case {
        const char* what;
        uint16_t hwKey;
        const char* installation; // autodirs.txt, %s for the scratch home; empty: built-in rows
        bool createFolder;
        std::string shown;   // %s for the scratch home
        bool becomesCurrent; // the text becomes CurrentFile after AUTO off
    };
    const Case cases[] = {
        {"not in the table", 0x1031, "", true, "...ignition not in automatic database...", false},
        {"empty folder", 0x1010, "", true, "...not found HEX in specified dir..", true},
        {"missing folder", 0x1010, "0x1010 * hex %s/gone/\n", false,
         "...Directory %s/gone/ not accesible, autodetection failed, reconnect network and restart "
         "application...",
         false},
    };
    auto fill = [this](std::string text) {
        for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s"))
            text.replace(at, 2, home.path.string());
        return text;
    };
    int com = 173;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view.asked.clear();
        fs::remove(home / AutoDirFileName);
        if (*c.installation) WriteText(home / AutoDirFileName, fill(c.installation));
        if (c.createFolder) DemoFolder();
        sim::UnitConfig config = DemoUnit(0xFF);
        config.hwKey = c.hwKey;
        AttachUnit(config, com);
        Station& s = StartStation();
        s.SetAutoUpload(true);
        s.FileEdited("/fw/171211a_demo_ign.hex");
        ASSERT_NO_FATAL_FAILURE(DetectOn(com));
        EXPECT_EQ(Screen().file, fill(c.shown));
        EXPECT_EQ(s.State().upload, UploadStep::None);
        EXPECT_TRUE(view.asked.empty());
        s.Auto();
        EXPECT_EQ(s.State().currentFile, c.becomesCurrent ? fill(c.shown) : "/fw/171211a_demo_ign.hex");
        ++com;
    }
}

// Once a folder was out of reach, it stays so for the rest of the run.
TEST_F(StationAuto, AnUnreachableFolderIsNotTriedAgain) {
    if (VELOXA_TESTS_ON_WINDOWS) GTEST_SKIP() << "a drive folder in the table stands for one below the home";
    WriteText(home / AutoDirFileName, "0x1010 * hex " + home.path.string() + "/late/\n");
    AttachUnit(DemoUnit(0xFF), 176);
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(DetectOn(176));
    EXPECT_NE(Screen().file.find("not accesible"), std::string::npos) << Screen().file;
    fs::create_directories(home / "late");
    WriteText(home / "late" / "171211a_demo_ign.hex", IntelHex({1}));
    s.Connect();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(176));
    s.Tick();
    EXPECT_TRUE(s.State().detectionDone);
    EXPECT_NE(Screen().file.find("not accesible"), std::string::npos) << Screen().file;
}

} // namespace
