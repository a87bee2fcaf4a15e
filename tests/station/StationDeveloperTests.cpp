// The developer commands: file dialogs and their start folders, EEPROM
// ranges with their guards, and single bytes while the channel is busy.
#include "StationTestSupport.h"

#include "platform/Sha256.h"
#include "records/Records.h"
#include "tests/support/SpecialFiles.h"

namespace {

using namespace stationtest;

class StationDeveloper : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    }
    bool Idle() { return !station->Channel().Busy.load() && station->Channel().Operation.load() == opNone; }
};

// "/EXEDIR folder" moves the start folder of the dialogs that start in the
// program's folder; "Open File" starts at the file in use.
TEST_F(StationDeveloper, DialogsStartInTheProgramFolderOrTheExedirFolder) {
    const std::string programFolder = home.path.string();
    const struct {
        std::string exeDir, folder;
    } cases[] = {
        {"/data/fw", "/data/fw"},
        {"", programFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exeDir);
        exeDir = c.exeDir;
        view.dialogs.clear();
        Station& s = StartStation();
        s.FileEdited("/fw/171211a_demo_ign.hex");
        s.OpenFile(true);
        s.OpenFile(false);
        s.Download();
        s.ReadEeprom("0x0000", "0x3FFF");
        const auto& dialogs = view.dialogs;
        ASSERT_EQ(dialogs.size(), 4u) << "ER from 0 passes with length 0 when no EEPROM is known";
        EXPECT_EQ(dialogs[0].initialDir, c.folder);
        EXPECT_EQ(dialogs[0].fileName, "");
        EXPECT_EQ(dialogs[1].initialDir, "");
        EXPECT_EQ(dialogs[1].fileName, "/fw/171211a_demo_ign.hex");
        EXPECT_EQ(dialogs[2].initialDir, c.folder);
        EXPECT_EQ(dialogs[3].initialDir, c.folder);
        EXPECT_EQ(s.State().currentFile, "/fw/171211a_demo_ign.hex") << "cancelled dialogs change nothing";
    }
}

// A chosen name without any dot gets the extension; a dot anywhere in the
// path, even in a folder, keeps it as it is.
TEST_F(StationDeveloper, DownloadNamesGetHexOnlyWithoutADot) {
    Station& s = StartStation();
    const struct {
        std::string chosen, stored;
    } cases[] = {
        {"/data/dump", "/data/dump.hex"},
        {"/fw.old/dump", "/fw.old/dump"},
        {"/data/dump.bin", "/data/dump.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        view.chosenFiles = {c.chosen};
        s.PortChosen(215); // no unit: the download stays unrequested
        s.Download();
        EXPECT_EQ(s.State().currentFile, c.stored);
        EXPECT_EQ(Screen().file, c.stored);
        EXPECT_EQ(s.State().download, RequestStep::None);
    }
    ASSERT_EQ(view.dialogs.size(), 3u);
    EXPECT_TRUE(view.dialogs[0].save);
    EXPECT_TRUE(view.dialogs[0].overwritePrompt);
    EXPECT_EQ(view.dialogs[0].filter, "Intel hex (*.hex)|*.HEX");
}

// ER may start at the very end (length 0) and cuts at the capacity; EW needs
// a start inside the EEPROM. Both name their file ".bin" when it has no dot.
TEST_F(StationDeveloper, EepromRangesKeepToTheUnitsEeprom) {
    if (VELOXA_TESTS_ON_WINDOWS) GTEST_SKIP() << "16 KiB over TWI are 65,000 frames: minutes under Wine";
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 150);
    std::vector<uint8_t> content(0x4000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ (i >> 8));
    unit.SetEeprom(0, content);
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(150));
    s.Tick();
    ASSERT_EQ(EepromKind(s.Channel().Published().Head, true).EeCapacity, 0x4000);

    // Ranges that offer no dialog at all.
    const struct {
        const char *from, *to;
        bool write;
    } refused[] = {
        {"0x4001", "0x4001", false}, // negative length
        {"0x4000", "0x4010", true},  // EW start not inside
        {"20000", "0x7FFF", true},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.from);
        view.dialogs.clear();
        r.write ? s.WriteEeprom(r.from, r.to) : s.ReadEeprom(r.from, r.to);
        EXPECT_TRUE(view.dialogs.empty());
    }
    // A start at the very end passes ER with length 0 (cancelled here).
    view.dialogs.clear();
    s.ReadEeprom("0x4000", "0x7FFF");
    ASSERT_EQ(view.dialogs.size(), 1u);
    EXPECT_EQ(view.dialogs[0].filter, "Binary (*.bin)|*.BIN");
    EXPECT_TRUE(view.dialogs[0].save);

    // The whole EEPROM, asked for twice over.
    view.chosenFiles = {(home / "ee").string()};
    s.ReadEeprom("0x0000", "0x7FFF");
    s.ReadByte("0x60"); // the channel reads the EEPROM meanwhile
    EXPECT_EQ(Screen().byteData, "bussy");
    EXPECT_EQ(Screen().byteTone, Tone::Warning);
    // The colour holds for 25 ticks, while the read goes on.
    int ticksWarned = 0;
    ASSERT_TRUE(TickUntil(
        [&] {
            if (Screen().byteTone == Tone::Warning) ++ticksWarned;
            return s.StatusLine() == "EE data (BIN) succesfully stored" && Screen().byteTone == Tone::Neutral;
        },
        30000))
        << s.StatusLine();
    EXPECT_EQ(ticksWarned, 24) << "the 25th tick takes the colour away";
    const std::string read = ReadText(home / "ee.bin");
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), content);
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));

    // EW from 0x3FF0 writes the 16 bytes left, however long the file is.
    std::string patch(64, '\0');
    for (size_t i = 0; i < patch.size(); ++i) patch[i] = static_cast<char>(0xA0 + i);
    WriteText(home / "patch.bin", patch);
    view.chosenFiles = {(home / "patch").string()};
    view.dialogs.clear();
    s.WriteEeprom("0x3FF0", "0x7FFF");
    ASSERT_EQ(view.dialogs.size(), 1u);
    EXPECT_FALSE(view.dialogs[0].save);
    // The status says how much of the file went where.
    ASSERT_TRUE(TickUntil(
        [&] {
            return s.StatusLine() ==
                   "EE data (BIN) succesfully uploaded: 16 bytes 0x3FF0-0x3FFF, 48 of the file left out";
        },
        30000))
        << s.StatusLine();
    const std::vector<uint8_t> after = unit.Eeprom();
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x3FF0, after.end()),
              std::vector<uint8_t>(patch.begin(), patch.begin() + 16));
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 0x3FF0),
              std::vector<uint8_t>(content.begin(), content.begin() + 0x3FF0));

    // Their rows, under the names the command line stores too.
    RecordStore store((home / "records.sqlite").string());
    std::vector<ProductionRecord> rows;
    ASSERT_TRUE(store.Open() && store.Read({}, rows)) << store.Error();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ((std::pair{rows[0].operation, rows[0].sha256}),
              (std::pair{std::string("ee-read"), Sha256OfFile((home / "ee.bin").string())}));
    EXPECT_EQ((std::pair{rows[1].operation, rows[1].sha256}),
              (std::pair{std::string("ee-write"), Sha256OfFile((home / "patch.bin").string())}));
}

// LD with the address "abc" reads address 0 (b switches to base 2, c is no
// binary digit); ST with the data "bussy" left by an LD writes 0.
TEST_F(StationDeveloper, OddFieldTextsReadAndWriteAsParsed) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 151);
    unit.SetData(0x00, {0x5A});
    unit.SetData(0x60, {0x77});
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(151));

    s.ReadByte("abc");
    EXPECT_EQ(Screen().byteData, "0x5a");

    s.WriteByte("0x60", "bussy");
    EXPECT_EQ(unit.Data()[0x60], 0x00);
    EXPECT_EQ(Screen().byteTone, Tone::Success);
}

// A download or EEPROM file that can't be written is refused before the unit
// is read for it, as the command line refuses it: a FIFO or a device at the
// name, a name too long for Linux (a download's also once the unit's mark
// and name are put before it), or a name Windows takes for a device.
TEST_F(StationDeveloper, FilesThatCantBeWrittenAreRefusedBeforeTheUnitIsRead) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.info = InfoBlock(0xA5); // a stable firmware, 171211a
    AttachUnit(config, 152);
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(152));
    const std::string put = "171211a_AVR ignition demo unit_"; // before a download's chosen name

    enum class Kind { Fifo, Device, Name };
    const bool windows = VELOXA_TESTS_ON_WINDOWS;
    const struct {
        bool download;
        Kind kind;
        std::string name;          // as chosen in the dialog, in the scratch home
        bool here;                 // applies to this system
        std::string written, says; // the file it would have been written to, and the refusal after it
    } cases[] = {
        {true, Kind::Fifo, "p.hex", !windows, put + "p.hex", " is not a regular file"},
        {true, Kind::Device, "d.hex", !windows, put + "d.hex", " is not a regular file"},
        {true, Kind::Name, std::string(240, 'n') + ".hex", !windows, put + std::string(240, 'n') + ".hex",
         " has a name of 275 bytes, longer than its folder takes (255): file name too long"},
        {false, Kind::Fifo, "p.bin", !windows, "p.bin", " is not a regular file"},
        {false, Kind::Device, "d", !windows, "d.bin", " is not a regular file"},
        {false, Kind::Name, std::string(248, 'n'), !windows, std::string(248, 'n') + ".bin",
         " has a name of 252 bytes, too long for its folder (255) with the 15 added while it is written: "
         "file name too long"},
        {false, Kind::Name, "NUL.bin", windows, "NUL.bin", " names the Windows device NUL, not a file"},
        {false, Kind::Name, "Com3", windows, "Com3.bin", " names the Windows device COM3, not a file"},
    };
    for (const auto& c : cases) {
        if (!c.here) continue;
        SCOPED_TRACE(c.written);
        const fs::path written = home / c.written;
        if (c.kind == Kind::Fifo) {
            ASSERT_TRUE(MakeFifo(written));
        }
        if (c.kind == Kind::Device) {
            ASSERT_TRUE(MakeDeviceName(written));
        }
        s.ClearStatus(status::ClearAll);
        view.asked.clear();
        const uint32_t posted = s.Channel().PostedSeq();
        view.chosenFiles = {(home / c.name).string()};
        if (c.download) {
            s.Download();
            ASSERT_EQ(s.State().download, RequestStep::Requested);
            ASSERT_TRUE(TickUntil([&] { return s.State().download != RequestStep::Requested; }));
            EXPECT_EQ(s.State().download, RequestStep::None);
        } else {
            s.ReadEeprom("0x0000", "0x000F");
        }
        EXPECT_EQ(s.Channel().PostedSeq(), posted) << "nothing was asked of the unit";
        EXPECT_EQ(s.StatusLine(), (written.string() + c.says).substr(0, StationStatus::MaxText));
        EXPECT_EQ(Screen().statusTone, Tone::Failure);
        EXPECT_TRUE(view.asked.empty()) << view.asked[0].text;
        EXPECT_TRUE(s.LinkOpen());
    }
}

} // namespace
