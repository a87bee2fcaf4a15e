// What the operator is left with after an operation: a failed upload says so
// until the operator acts, and a new connection never shows an old request.
#include "StationTestSupport.h"

namespace {

using namespace stationtest;

class StationOutcome : public StationTest {
protected:
    sim::UnitConfig LockedUnit() {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC;
        config.info = InfoBlock(); // serial number and mark for the result line
        return config;
    }
    fs::path Firmware() {
        const fs::path file = home / "171211a_demo_ign.hex";
        WriteText(file, IntelHex(std::vector<uint8_t>(4096, 0x5A)));
        return file;
    }
    // Starts an upload and holds it once the unit has been written to.
    void UploadUnderWay(sim::VirtualUnit& unit) {
        station->FileEdited(Firmware().string());
        station->Upload();
        CTKZchan& ch = station->Channel();
        ASSERT_TRUE(TickUntil([&] {
            return ch.Busy.load() && ch.Operation.load() == opUpload && ch.StepOf(ch.Busy.load()) >= 7;
        }));
        unit.HoldAnswers(true);
    }
    std::string History() const {
        std::string all;
        for (const std::string& s : view.statuses) all += "\n  " + s;
        return all;
    }
    // The failure text of `cause`, as the operator sees it.
    bool Failure(const std::string& cause) const {
        const std::string tail = " - unit NOT programmed !";
        const std::string& s = station->StatusLine();
        return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0 &&
               s.find(cause) != std::string::npos;
    }
    bool StaysFor(int ticks, const std::string& text) {
        for (int i = 0; i < ticks; ++i) {
            station->Tick();
            if (station->StatusLine() != text) return false;
        }
        return true;
    }
};

// Each way an upload can end short of success leaves a red text that says the
// unit is not programmed, and no question stands between it and the operator.
TEST_F(StationOutcome, AFailedUploadSaysSoUntilTheOperatorActs) {
    struct Case {
        const char* name;
        std::function<void(sim::VirtualUnit&)> fail;
        std::string cause; // the phase that fails depends on where the upload was
        size_t questions;
        std::string look; // where the result line sends the operator
    };
    const std::vector<Case> cases = {
        {"port vanished", [this](sim::VirtualUnit&) { units.clear(); }, // the adapter is pulled
         "COM port dismounted", 0, "check the cable and the COM port"},
        {"operator disconnected",
         [this](sim::VirtualUnit& unit) {
             unit.HoldAnswers(false); // a worker waiting on held answers would outlast the close
             view.answers = {answerYes};
             station->Connect();
         },
         "Disconnected during upload", 1, "check the cable and the power, then power the unit off and on"},
        {"unit went silent",
         [](sim::VirtualUnit& unit) {
             unit.SetSilent(true);
             unit.HoldAnswers(false);
         },
         "comunication failed, UNFINISHED...", 0, "check the cable and the power, then power the unit off and on"},
    };
    int com = 180;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        units.clear();
        sim::VirtualUnit& unit = AttachUnit(LockedUnit(), ++com);
        Station& s = StartStation();
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        ASSERT_NO_FATAL_FAILURE(UploadUnderWay(unit));
        view.asked.clear();
        c.fail(unit);
        ASSERT_TRUE(TickUntil([&] { return Failure(c.cause); }, 20000)) << History();
        EXPECT_EQ(Screen().statusTone, Tone::Failure);
        // Whatever the link does next (closed, waiting, the port list
        // rescanned), the text stays.
        const std::string text = s.StatusLine();
        EXPECT_TRUE(StaysFor(250, text)) << s.StatusLine();
        EXPECT_EQ(view.asked.size(), c.questions);
        // Counted once, however many ways it failed, and named as the upload
        // found it: the mark it had is gone once the writing began.
        const std::string& result = Screen().result;
        EXPECT_EQ(result.rfind("FAIL  SN 171211-101530-00512  was mark 171211a_  at ", 0), 0u) << result;
        EXPECT_NE(result.find("This session: 0 passed, 1 failed   " + c.look), std::string::npos) << result;
        EXPECT_EQ(Screen().resultTone, Tone::Failure);
        // The operator acts (here: Connect, whatever it then finds): the text goes.
        s.Connect();
        EXPECT_NE(s.StatusLine(), text);
    }
}

// The updater's single button connects and starts: an adapter pulled in
// mid-upload leaves the same text and result.
TEST_F(StationOutcome, AnUpdaterThatLosesItsPortSaysTheUnitIsNotProgrammed) {
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 189);
    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path));
    Station& s = StartStation(own);
    ASSERT_EQ(s.Mode(), modeUpdater);
    s.PortChosen(189);
    s.Upload();
    CTKZchan& ch = s.Channel();
    ASSERT_TRUE(TickUntil([&] {
        return ch.Busy.load() && ch.Operation.load() == opUpload && ch.StepOf(ch.Busy.load()) >= 3;
    }));
    unit.HoldAnswers(true);
    view.asked.clear();
    units.clear();
    ASSERT_TRUE(TickUntil([&] { return Failure("COM port dismounted"); }, 20000)) << History();
    EXPECT_TRUE(view.asked.empty());
    EXPECT_FALSE(s.LinkOpen());
    EXPECT_TRUE(StaysFor(100, s.StatusLine()));
    EXPECT_EQ(Screen().result.rfind("FAIL  SN ", 0), 0u) << Screen().result;
}

// A unit that comes back after a failed upload is a new start: the failure
// gives way to what the unit now is.
TEST_F(StationOutcome, AUnitConnectingAgainReplacesTheFailure) {
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 185);
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(185));
    ASSERT_NO_FATAL_FAILURE(UploadUnderWay(unit));
    unit.SetSilent(true);
    unit.HoldAnswers(false);
    ASSERT_TRUE(TickUntil([&] { return Failure("comunication failed"); }, 20000)) << s.StatusLine();
    const std::string failure = s.StatusLine();
    ASSERT_TRUE(TickUntil([&] { return !s.Channel().Connected.load(); }, 20000)) << "the unit is lost";
    EXPECT_EQ(s.StatusLine(), failure) << "waiting for a unit changes nothing";
    unit.SetSilent(false);
    ASSERT_TRUE(TickUntil([&] { return s.StatusLine().rfind("Ignition connected", 0) == 0; }, 20000)) << s.StatusLine();
}

// After an upload that ends in the automatic disconnect, the next connection
// shows the unit, not the worker's last step of the old link.
TEST_F(StationOutcome, ReconnectAfterAutomaticDisconnectShowsTheUnit) {
    AttachUnit(LockedUnit(), 186);
    Station& s = StartStation();
    s.PortChosen(186);
    s.FileEdited(Firmware().string());
    s.SetAutoDisconnect(true);
    s.Upload();
    ASSERT_TRUE(TickUntil([&] { return s.StatusLine() == "HEX succesfully uploaded"; }, 20000)) << s.StatusLine();
    // The head read after the upload ends between two ticks: the next tick
    // disconnects before anything shows its end.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !s.Channel().Busy.load(); }));
    s.Tick();
    ASSERT_FALSE(s.LinkOpen());
    // The unit answers before the next tick looks: that tick asks for its
    // head before anything is shown.
    s.Connect();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.Channel().Connected.load() != 0; }));
    ASSERT_TRUE(TickUntil([&] { return s.StatusLine() == "Ignition connected"; })) << s.StatusLine();
    EXPECT_EQ(Screen().result.rfind("PASS  SN ", 0), 0u) << Screen().result;
    EXPECT_EQ(Screen().resultTone, Tone::Success);
}

// Before an upload the operator sees the chosen file's mark beside the
// unit's, and which is newer.
TEST_F(StationOutcome, TheChosenFilesMarkStandsBesideTheUnits) {
    sim::UnitConfig config = LockedUnit();
    config.info = InfoBlock(0xA5); // firmware mark 171211a
    AttachUnit(config, 187);
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(187));
    const struct {
        const char* name;
        std::string shown;
    } cases[] = {
        {"171212b_demo_ign.hex", "HEX file: 171212b_  (newer than the unit's)"},
        {"171211a_demo_ign.hex", "HEX file: 171211a_  (same as the unit's)"},
        {"171001a_demo_ign.hex", "HEX file: 171001a_  (older than the unit's)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = home / c.name;
        WriteText(file, IntelHex({1, 2, 3}));
        s.FileEdited(file.string());
        s.Tick();
        EXPECT_EQ(Screen().unit.versionMark, "171211a_");
        EXPECT_TRUE(Screen().fileMarkShown);
        EXPECT_EQ(Screen().fileMark, c.shown);
    }
    s.FileEdited((home / "missing.hex").string());
    s.Tick();
    EXPECT_FALSE(Screen().fileMarkShown) << "no file, no mark";
}

// A HEX or S-record file dropped on the window is chosen as the Open File
// dialog chooses it, checks included; other drops are refused.
TEST_F(StationOutcome, ADroppedFirmwareFileFillsTheFileField) {
    sim::UnitConfig config = LockedUnit();
    config.info = InfoBlock(0xA5);
    AttachUnit(config, 188);
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(188));
    // What a view does with a drop: accepted only for a firmware file.
    auto drop = [&](const fs::path& file) {
        const std::string firmware = s.DroppableFirmware({file.string()});
        if (firmware.empty()) return false;
        s.ChooseFile(firmware);
        return true;
    };
    const fs::path newer = home / "171212b_demo_ign.mot";
    WriteText(newer, "S00600004844521B\nS9030000FC\n");
    EXPECT_TRUE(drop(newer));
    EXPECT_EQ(s.State().currentFile, newer.string());
    EXPECT_EQ(Screen().file, newer.string());

    const fs::path notes = home / "notes.txt";
    WriteText(notes, "x");
    EXPECT_FALSE(drop(notes));
    EXPECT_EQ(s.State().currentFile, newer.string());
    // A refused drop says why on the status line, and chooses nothing.
    const struct {
        std::vector<std::string> paths;
        const char* said;
    } refused[] = {
        {{notes.string()}, "Not a firmware file: drop a .hex, .mot, .s19, .s28, .s37 or .srec file"},
        {{newer.string(), newer.string()}, "Drop one firmware file at a time"},
        {{}, "Drop one firmware file at a time"},
    };
    for (const auto& r : refused) {
        s.Drop(r.paths);
        EXPECT_EQ(s.StatusLine(), r.said);
        EXPECT_EQ(s.State().currentFile, newer.string());
    }

    // Another unit's file asks as the dialog does; No keeps the old choice.
    const fs::path other = home / "171212a_tci_m64.hex";
    WriteText(other, IntelHex({1}));
    view.answers = {answerNo};
    view.asked.clear();
    EXPECT_TRUE(drop(other));
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, "Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???");
    EXPECT_EQ(s.State().currentFile, newer.string());
    EXPECT_EQ(Screen().file, newer.string());
}

} // namespace

namespace {

using namespace stationtest;

// The result line speaks of one unit: a new upload marks the last outcome as
// the previous unit's, and a unit without firmware info is named by its key.
TEST_F(StationOutcome, TheResultLineNamesTheUnitItSpeaksOf) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    sim::VirtualUnit& unit = AttachUnit(config, 190); // no firmware info yet
    Station& s = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(190));
    s.FileEdited(Firmware().string());
    s.Upload();
    CTKZchan& ch = s.Channel();
    ASSERT_TRUE(TickUntil([&] { return ch.Busy.load() && ch.StepOf(ch.Busy.load()) >= 7; }));
    unit.SetSilent(true);
    ASSERT_TRUE(TickUntil([&] { return Screen().resultTone == Tone::Failure; }, 20000)) << History();
    EXPECT_EQ(Screen().result.rfind("FAIL  0x1010 - AVR ignition demo unit, no firmware info  at ", 0), 0u)
        << Screen().result;

    // Powered again, the unit takes the next upload: while it runs, the
    // failure is the previous unit's.
    unit.SetSilent(false);
    unit.PowerOff();
    unit.PowerOn();
    s.Connect();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(190));
    unit.HoldAnswers(true);
    s.Upload();
    ASSERT_TRUE(TickUntil([&] { return s.State().upload == UploadStep::Posted; }));
    EXPECT_EQ(Screen().result.rfind("Previous unit: FAIL  0x1010", 0), 0u) << Screen().result;
    EXPECT_EQ(Screen().resultTone, Tone::Neutral);
    unit.HoldAnswers(false);
    ASSERT_TRUE(TickUntil([&] { return Screen().resultTone == Tone::Success; }, 20000)) << History();
    EXPECT_EQ(Screen().result.rfind("PASS  SN ", 0), 0u) << Screen().result;
    EXPECT_NE(Screen().result.find("This session: 1 passed, 1 failed"), std::string::npos) << Screen().result;
}

} // namespace
