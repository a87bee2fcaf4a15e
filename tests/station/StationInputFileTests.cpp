// Names of input files that are no regular files: a FIFO, a device, a
// folder, or nothing there at all. None of them is ever waited on or read:
// the station refuses them in the command line's words and goes on.
#include "StationTestSupport.h"

#include "station/IniStore.h"
#include "tests/support/SpecialFiles.h"

namespace {

using namespace stationtest;

enum class Kind { Fifo, Device, Folder, Missing };

class StationInputFile : public StationTest {
protected:
    sim::UnitConfig LockedUnit() {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC;    // lock bits programmed
        config.info = InfoBlock(); // mark 171211a: the name checks compare the file's
        return config;
    }

    // FIFOs, and devices under a name of one's own, are Linux names.
    static bool LinuxOnly(Kind kind) { return VELOXA_TESTS_ON_WINDOWS && (kind == Kind::Fifo || kind == Kind::Device); }
    // `path` made as `kind`.
    static bool Make(Kind kind, const fs::path& path) {
        fs::create_directories(path.parent_path());
        switch (kind) {
        case Kind::Fifo: return MakeFifo(path);
        case Kind::Device: return MakeDeviceName(path);
        case Kind::Folder: return fs::create_directory(path);
        case Kind::Missing: return true;
        }
        return false;
    }

    // Runs `call` as the view would; one that waits on the FIFO at `path`
    // fails the test, freed from the other end.
    static bool Returns(const std::function<void()>& call, const fs::path& path) {
        return ReturnsWithin(call, [path] { ReleaseFifo(path); });
    }

    static std::string Line(const std::string& text) { return text.substr(0, StationStatus::MaxText); }
    static std::string NotAFile(const fs::path& p) { return p.string() + " is not a regular file"; }

    bool Idle() { return !station->Channel().Busy.load() && station->Channel().Operation.load() == opNone; }
};

// The firmware of the settings' "Dir" is tested when Upload is pressed: a
// name that is no file is refused there, before any port is opened.
TEST_F(StationInputFile, UploadRefusesAFileOfTheSettingsThatIsNoFile) {
    const struct {
        Kind kind;
        const char* folder;
        bool noFile; // refused as no regular file; otherwise as one that cannot be opened
    } cases[] = {
        {Kind::Fifo, "p", true},
        {Kind::Device, "d", true},
        {Kind::Folder, "f", true},
        {Kind::Missing, "m", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path path = home / c.folder / "171213a_demo_ign.hex";
        if (LinuxOnly(c.kind)) continue;
        ASSERT_TRUE(Make(c.kind, path));
        WriteText(home / "Veloxa_v2.0.ini", "[BOOTLOADER]\nComPort=243\nDir=" + IniStore::Escape(path.string()) + "\n");
        Station& s = StartStation();
        ASSERT_EQ(s.State().currentFile, path.string());
        if (!Returns([&] { s.Upload(); }, path)) {
            ADD_FAILURE() << "Upload waited on the file";
            continue;
        }
        EXPECT_EQ(s.StatusLine(), Line(c.noFile ? NotAFile(path) : "Can't open file !"));
        EXPECT_EQ(Screen().statusTone, Tone::Failure);
        EXPECT_EQ(s.Status().Hold(), 160);
        EXPECT_FALSE(s.LinkOpen()) << "nothing is connected for a file that can't be uploaded";
        EXPECT_EQ(s.State().upload, UploadStep::None);
        EXPECT_TRUE(view.asked.empty()) << view.asked[0].text;
    }
}

// Every other way a file reaches the station, with a unit identified (whose
// name checks look at the file's date): chosen in a dialog or dropped, an
// EEPROM file to write, and a firmware that stopped being a file between the
// press of Upload and its posting.
TEST_F(StationInputFile, NoWayTakesOrReadsANameThatIsNoFile) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    AttachUnit(LockedUnit(), 240);
    Station& s = StartStation();
    const fs::path kept = home / "171211a_demo_ign.hex";
    WriteText(kept, IntelHex({1, 2, 3, 4}));
    s.FileEdited(kept.string());
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(240));

    enum class Way { OpenFile, FromExe, Drop, EepromWrite, UploadPosted };
    const char* const refusedUpload = " - unit NOT programmed !";
    const struct {
        Way way;
        Kind kind;
        const char* name;
        std::string status;   // after the path, or the whole text when it starts with no space
        bool taken;           // the name became the file in use, or the request was posted
        std::string box = {}; // the one message box shown
    } cases[] = {
        {Way::OpenFile, Kind::Fifo, "open-p", " is not a regular file", false},
        {Way::OpenFile, Kind::Device, "open-d", " is not a regular file", false},
        {Way::OpenFile, Kind::Folder, "open-f", " is not a regular file", false},
        {Way::OpenFile, Kind::Missing, "open-m", "", true}, // the name alone is checked, as ever
        {Way::FromExe, Kind::Fifo, "exe-p", " is not a regular file", false},
        {Way::FromExe, Kind::Device, "exe-d", " is not a regular file", false},
        {Way::FromExe, Kind::Folder, "exe-f", " is not a regular file", false},
        {Way::Drop, Kind::Fifo, "drop-p", " is not a regular file", false},
        {Way::Drop, Kind::Device, "drop-d", " is not a regular file", false},
        {Way::Drop, Kind::Folder, "drop-f", " is not a regular file", false},
        {Way::EepromWrite, Kind::Fifo, "ee-p", " is not a regular file", false},
        {Way::EepromWrite, Kind::Device, "ee-d", " is not a regular file", false},
        {Way::EepromWrite, Kind::Folder, "ee-f", " is not a regular file", false},
        {Way::EepromWrite, Kind::Missing, "ee-m", "Loading BIN file - failed...", true},
        {Way::UploadPosted, Kind::Fifo, "up-p", std::string(" is not a regular file") + refusedUpload, false},
        {Way::UploadPosted, Kind::Device, "up-d", std::string(" is not a regular file") + refusedUpload, false},
        {Way::UploadPosted, Kind::Folder, "up-f", std::string(" is not a regular file") + refusedUpload, false},
        {Way::UploadPosted, Kind::Missing, "up-m", std::string("HEX lodaing - failed...") + refusedUpload, true,
         "LoadHex: Can't open file !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (LinuxOnly(c.kind)) continue;
        ASSERT_TRUE(TickUntil([&] { return Idle() && s.State().upload == UploadStep::None; }, 20000)) << s.StatusLine();
        const fs::path path = home / c.name / (c.way == Way::EepromWrite ? "ee.bin" : "171213a_demo_ign.hex");
        if (c.way == Way::UploadPosted) {
            fs::create_directories(path.parent_path());
            WriteText(path, IntelHex({5, 6, 7, 8}));
            s.FileEdited(path.string());
            s.Upload();
            ASSERT_EQ(s.State().upload, UploadStep::Requested) << s.StatusLine();
            fs::remove(path); // the file goes before the upload is posted
        }
        ASSERT_TRUE(Make(c.kind, path));
        if (c.way != Way::UploadPosted) s.FileEdited(kept.string());
        s.ClearStatus(status::ClearAll);
        view.asked.clear();
        const uint32_t posted = s.Channel().PostedSeq();
        const bool returned = Returns(
            [&] {
                switch (c.way) {
                case Way::OpenFile:
                    view.chosenFiles = {path.string()};
                    s.OpenFile(false);
                    break;
                case Way::FromExe:
                    view.chosenFiles = {path.string()};
                    s.OpenFile(true);
                    break;
                case Way::Drop: s.ChooseFile(s.DroppableFirmware({path.string()})); break;
                case Way::EepromWrite:
                    view.chosenFiles = {path.string()};
                    s.WriteEeprom("0x0000", "0x000F");
                    break;
                case Way::UploadPosted: s.Tick(); break;
                }
            },
            path);
        if (!returned) {
            ADD_FAILURE() << "the station waited on the file";
            continue;
        }
        if (c.taken && c.status.empty()) {
            EXPECT_EQ(s.State().currentFile, path.string());
            EXPECT_TRUE(view.asked.empty()) << view.asked[0].text;
            continue;
        }
        if (c.taken) {
            EXPECT_NE(s.Channel().PostedSeq(), posted) << "the worker finds out";
            ASSERT_TRUE(TickUntil(
                [&] { return Idle() && s.State().upload == UploadStep::None && s.StatusLine() != ""; }, 20000));
        } else {
            EXPECT_EQ(s.Channel().PostedSeq(), posted) << "nothing was asked of the unit";
        }
        const std::string expected = c.status[0] == ' ' ? path.string() + c.status : c.status;
        EXPECT_EQ(s.StatusLine(), Line(expected));
        EXPECT_EQ(Screen().statusTone, Tone::Failure);
        EXPECT_EQ(s.State().currentFile, c.way == Way::UploadPosted ? path.string() : kept.string());
        EXPECT_EQ(s.State().upload, UploadStep::None);
        if (c.box.empty()) {
            EXPECT_TRUE(view.asked.empty()) << view.asked[0].text;
        } else {
            ASSERT_EQ(view.asked.size(), 1u);
            EXPECT_EQ(view.asked[0].text, c.box);
        }
        EXPECT_TRUE(s.LinkOpen());
    }
}

} // namespace
