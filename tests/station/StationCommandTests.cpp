// The commands the start-up and the tick lean on: connect, upload with its
// checks in both modes, download, single bytes, the calibration hand-over,
// and the hot key.
#include "StationTestSupport.h"

#include "link/Protocol.h"
#include "platform/Sha256.h"
#include "records/Records.h"

namespace {

using namespace stationtest;

// Each test attaches a simulated unit to its own port number, starts the station, issues a command
// and then lets TickUntil drive the ticks until the expected state shows. The assertions read the
// station's state, the fake view and the simulated unit's memory.
class StationCommand : public StationTest {
protected:
    // 0xFC clears the two lowest bits of this byte. The tests for an unlocked unit set it to 0xFF
    // instead, and normal mode refuses to program such a unit.
    sim::UnitConfig LockedUnit() {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC; // lock bits programmed
        return config;
    }
    // The bytes run 3, 10, 17 and so on, cut to eight bits: index 36 gives 255 and index 37 gives
    // 262 - 256 = 6. As 7 is odd, the pattern repeats only after 256 bytes, so data written at a
    // wrong offset inside that span fails the comparison.
    std::vector<uint8_t> Firmware() {
        std::vector<uint8_t> bytes(600);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        return bytes;
    }
    // Both conditions must hold: the channel isn't busy and no operation code is left standing in
    // it. It reads the station, so StartStation has to come first.
    bool Idle() { return !station->Channel().Busy.load() && station->Channel().Operation.load() == opNone; }
};

// The main road: upload, the unit read again, then the firmware read back.
TEST_F(StationCommand, UploadThenDownloadInNormalMode) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 130);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    Station& f = StartStation();
    f.FileEdited(firmware.string());

    // No stable firmware yet: nothing to download.
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(130));
    view.chosenFiles = {(home / "dump").string()};
    f.Download();
    // Download only notes the request. The refusal comes out of the ticks below, which also bring
    // the step back to None.
    EXPECT_EQ(f.State().download, RequestStep::Requested);
    ASSERT_TRUE(TickUntil([&] { return f.State().download == RequestStep::None; }));
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].text, "There is no valid HEX in unit");
    EXPECT_EQ(view.asked[0].style, boxOkError);
    EXPECT_EQ(f.State().currentFile, (home / "dump.hex").string()) << "the chosen name became the file in use";
    // Cleared so that the later check for no questions covers the upload alone, not the refusal
    // just seen.
    view.asked.clear();

    // The refused download made dump.hex the file in use, so the firmware has to be named again or
    // Upload would go for the wrong file.
    f.FileEdited(firmware.string());
    f.Upload();
    EXPECT_EQ(f.State().upload, UploadStep::Requested);
    f.Upload(); // a second press while pending changes nothing
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine() == "HEX succesfully uploaded"; }, 20000)) << f.StatusLine();
    EXPECT_EQ(Screen().statusTone, Tone::Success);
    EXPECT_TRUE(view.asked.empty()) << view.asked[0].text;
    // The success line appears before the unit has been identified again. The wait needs both the
    // idle channel and the new boot text, or the checks below could see the data from before the
    // upload.
    ASSERT_TRUE(TickUntil([&] { return Idle() && Screen().unit.boot == "Go to run (stable HEX loaded)"; }));
    EXPECT_EQ(f.StatusLine(), "HEX succesfully uploaded") << "the identification after it shows nothing";
    EXPECT_EQ(f.State().upload, UploadStep::None);
    EXPECT_EQ(Screen().unit.versionMark, "171211a_");
    EXPECT_TRUE(f.LinkOpen()) << "automatic disconnect is off";
    const std::vector<uint8_t> flash = unit.Flash();
    const std::vector<uint8_t> written = Firmware();
    // Compares just the 600 bytes of the image; what the flash holds behind them isn't looked at.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), flash.begin()));

    view.chosenFiles = {(home / "dump").string()};
    f.Download();
    // Two in total, one for each Download, as the list isn't cleared after the refused one.
    ASSERT_EQ(view.dialogs.size(), 2u);
    EXPECT_TRUE(view.dialogs.back().save);
    EXPECT_EQ(view.dialogs.back().filter, "Intel hex (*.hex)|*.HEX");
    EXPECT_EQ(f.State().currentFile, (home / "dump.hex").string());
    // The stored name is put together from the unit's mark "171211a_", its name, an underscore and
    // the chosen "dump.hex". The file in use is therefore dump.hex right after the dialog and
    // changes to this name by the time the download has ended.
    const fs::path stored = home / "171211a_AVR ignition demo unit_dump.hex";
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine() == "HEX succesfully stored"; }, 20000)) << f.StatusLine();
    EXPECT_EQ(f.State().currentFile, stored.string());
    EXPECT_EQ(Screen().file, stored.string());
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_EQ(f.State().download, RequestStep::None);

    // The rows under the names the command line stores too; the refused download left none.
    RecordStore store((home / "records.sqlite").string());
    std::vector<ProductionRecord> rows;
    ASSERT_TRUE(store.Open() && store.Read({}, rows)) << store.Error();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].operation, "upload");
    EXPECT_EQ(rows[1].operation, "download");
    EXPECT_EQ(rows[1].result, "ok");
    EXPECT_EQ(rows[1].file, stored.string());
    EXPECT_EQ(rows[1].sha256, Sha256OfFile(stored.string()));
}

TEST_F(StationCommand, AutomaticDisconnectAfterUpload) {
    AttachUnit(LockedUnit(), 131);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    Station& f = StartStation();
    f.PortChosen(131);
    f.FileEdited(firmware.string());
    f.SetAutoDisconnect(true);
    f.Upload();
    ASSERT_TRUE(f.LinkOpen()) << "Upload connects";
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine() == "HEX succesfully uploaded"; }, 20000)) << f.StatusLine();
    // The link may still be open when the success line shows, so its closing gets a wait of its
    // own. The extra tick after it lets the screen catch up before the button's caption is read.
    ASSERT_TRUE(TickUntil([&] { return !f.LinkOpen(); }));
    f.Tick();
    EXPECT_EQ(Screen().connectCaption, "Connect");
}

TEST_F(StationCommand, NormalModeRefusesAnUnlockedUnit) {
    sim::UnitConfig unlocked = sim::Profile("avr-m328");
    unlocked.fuses[1] = 0xFF;
    sim::VirtualUnit& unit = AttachUnit(unlocked, 132);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    Station& f = StartStation();
    f.PortChosen(132);
    f.FileEdited(firmware.string());
    f.Upload();
    ASSERT_TRUE(TickUntil([&] { return !view.asked.empty(); }));
    EXPECT_EQ(view.asked[0].text, "Ignition NOT Locked, programming disabled !");
    EXPECT_EQ(view.asked[0].caption, "Warning");
    EXPECT_EQ(view.asked[0].style, boxOkError);
    // The refusal drops the request but keeps the link open, unlike in updater mode, where it
    // closes the link as well.
    EXPECT_EQ(f.State().upload, UploadStep::None);
    EXPECT_TRUE(f.LinkOpen());
    EXPECT_EQ(unit.Stats().flashWrites, 0u);

    // A file that cannot be opened is not even requested.
    f.FileEdited((home / "missing.hex").string());
    f.Upload();
    // No tick lies between Upload and this check: the file is tried within the call itself.
    EXPECT_EQ(f.StatusLine(), "Can't open file !");
    EXPECT_EQ(f.State().upload, UploadStep::None);
}

TEST_F(StationCommand, UpdaterConnectsIntoTheChecksAndRefusesOtherHardware) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 133);
    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    // The package has to be attached to the program file before the station starts on it, as that
    // is what puts the station in updater mode. Its firmware name says tci_m64 while the attached
    // unit is an avr-m328, which brings on the refusal.
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_tci_m64.hex", "171212a_TKZ.exe"}, home.path));
    Station& f = StartStation(own);
    ASSERT_EQ(f.Mode(), modeUpdater);
    f.PortChosen(133);
    f.Upload();
    ASSERT_TRUE(f.LinkOpen());
    EXPECT_EQ(f.State().upload, UploadStep::Requested);
    ASSERT_TRUE(TickUntil([&] { return !view.asked.empty(); }));
    EXPECT_EQ(view.asked[0].text, "Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!");
    EXPECT_EQ(view.asked[0].style, boxOkError);
    EXPECT_FALSE(f.LinkOpen()) << "a refusal closes the link";
    EXPECT_EQ(Screen().status, "");
    EXPECT_EQ(unit.Stats().flashWrites, 0u);
}

TEST_F(StationCommand, UpdaterProgramsAnUnlockedUnitFromItsPackage) {
    sim::UnitConfig unlocked = sim::Profile("avr-m328");
    unlocked.fuses[1] = 0xFF; // the updater programs it all the same
    sim::VirtualUnit& unit = AttachUnit(unlocked, 134);
    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path));
    Station& f = StartStation(own);
    f.PortChosen(134);
    f.Upload();
    // None is also the step before a request and after a refusal. Seeing Posted first proves the
    // upload reached the channel, so None in the next wait means that it ended.
    ASSERT_TRUE(TickUntil([&] { return f.State().upload == UploadStep::Posted; }));
    ASSERT_TRUE(TickUntil([&] { return f.State().upload == UploadStep::None && Idle(); }, 20000)) << f.StatusLine();
    // The unit was unlocked when identified: that news replaces the success at once.
    EXPECT_EQ(f.StatusLine(), "Ignition connected - NOT LOCKED");
    EXPECT_EQ(Screen().statusTone, Tone::Warning);
    EXPECT_TRUE(view.asked.empty()) << view.asked[0].text;
    const std::vector<uint8_t> flash = unit.Flash();
    // No firmware file was chosen in this test, so these bytes can only have come from the
    // package.
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(unit.Info()[47], 0xA5);
    // The result line keeps the outcome after the status moved on.
    const std::string& result = Screen().result;
    // With 0 as its second argument, rfind tries position 0 alone, so this is a test for the
    // prefix; the serial number behind it is left open.
    EXPECT_EQ(result.rfind("PASS  SN ", 0), 0u) << result;
    EXPECT_NE(result.find("mark 171211a_"), std::string::npos) << result;
    EXPECT_NE(result.find("This session: 1 passed, 0 failed"), std::string::npos) << result;
    EXPECT_EQ(Screen().resultTone, Tone::Success);
}

TEST_F(StationCommand, SingleBytesColourTheDataField) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 135);
    Station& f = StartStation();
    // Without a link the data field takes the text "ncon" in place of a value.
    f.ReadByte("0x00");
    EXPECT_EQ(Screen().byteData, "ncon");
    EXPECT_EQ(Screen().byteTone, Tone::Failure);

    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(135));
    unit.SetData(0x3A, {0x7E});
    f.ReadByte("0x3a");
    EXPECT_EQ(Screen().byteData, "0x7e");
    EXPECT_EQ(Screen().byteTone, Tone::Success);
    // The stamp tells two equal results apart: the text stays "0x7e", yet the count goes up by
    // one.
    const int stamp = Screen().byteStamp;
    f.ReadByte("0x3a");
    EXPECT_EQ(Screen().byteStamp, stamp + 1) << "the same value read again is shown again";
    f.WriteByte("0x41", "0x5c");
    // Single bytes are done within the call, so the unit's memory can be checked without a tick.
    EXPECT_EQ(unit.Data()[0x41], 0x5C);
    // The colour lasts 25 ticks from the latest access: it still stands after 24 and goes with the
    // next one.
    for (int i = 0; i < 24; ++i) f.Tick();
    EXPECT_EQ(Screen().byteTone, Tone::Success);
    f.Tick();
    EXPECT_EQ(Screen().byteTone, Tone::Neutral);
    EXPECT_EQ(Screen().byteAddressTone, Tone::Neutral);
    EXPECT_EQ(f.Channel().Operation.load(), opNone) << "ready for the next request";
}

TEST_F(StationCommand, CalibrationHandOverWritesAndDisconnects) {
    sim::UnitConfig config = sim::Profile("avr-calib");
    config.info = InfoBlock();
    sim::VirtualUnit& unit = AttachUnit(config, 136);
    Station& f = StartStation();
    f.PortChosen(136);
    // 0x147 is wider than a byte on purpose: its upper part is dropped and 0x47 stays. The message
    // also opens the link by itself, with no Connect before it.
    f.PeerMessage(0x147, CalibrationHandOver);
    ASSERT_TRUE(f.LinkOpen());
    EXPECT_EQ(f.State().pendingCalibration, std::optional<uint8_t>(0x47)) << "the low byte is the value";
    ASSERT_TRUE(TickUntil([&] { return !f.LinkOpen(); }));
    EXPECT_EQ(f.State().pendingCalibration, std::nullopt);
    EXPECT_EQ(unit.Info()[29], 0x47);
    // 0xB8 is the bitwise complement of 0x47, so the value is stored along with its inverse.
    EXPECT_EQ(unit.Info()[27], 0xB8);
    EXPECT_EQ(view.peerMessages.back(), (std::pair<uint32_t, uint32_t>{136, PortReleased}))
        << "the calibration tool may take the port back";

    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(136));
    f.Tick();
    // 71 is 0x47 in decimal, now read back from the unit over a new connection.
    EXPECT_EQ(Screen().unit.hwKey, "0x1088 - CDI ignition M128 calibrated (calib=71)");

    f.PeerMessage(5, PortWanted);
    EXPECT_TRUE(f.LinkOpen()) << "other codes are ignored";
}

// A request that ended without its outcome, dropped by the station or
// failed by the worker, holds up no later press of its command.
TEST_F(StationCommand, ARequestThatEndedWithoutItsOutcomeHoldsUpNoLaterPress) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    // The older mark makes the upload ask the operator first, and the second case needs that
    // question.
    const fs::path older = home / "171210a_demo_ign.hex"; // the unit has 171211a
    WriteText(older, IntelHex(Firmware()));
    enum class Way { VerifyNeverTaken, ConfirmingReadNeverTaken, DownloadFailed };
    const struct {
        const char* what;
        Way way;
        std::string says; // the status line once it ended
    } cases[] = {
        {"a verify the unit never took up", Way::VerifyNeverTaken, "Timeout operation"},
        {"the head read after the operator's answer", Way::ConfirmingReadNeverTaken, "Timeout operation"},
        {"a download the unit stopped answering", Way::DownloadFailed, "Downloading - comunication failed..."},
    };
    int com = 138;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::UnitConfig config = LockedUnit();
        config.info = InfoBlock(0xA5);
        sim::VirtualUnit& unit = AttachUnit(config, com);
        Station& f = StartStation();
        f.FileEdited(older.string());
        // The port number moves on only here, after AttachUnit has used the same value, so each
        // case gets a unit and port of its own: 138, 139 and 140.
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com++));
        // The press, with the unit failing it; then the same press again.
        const std::function<void()> press = [&] {
            switch (c.way) {
            case Way::VerifyNeverTaken: f.Verify(); break;
            case Way::ConfirmingReadNeverTaken: f.Upload(); break;
            case Way::DownloadFailed:
                view.chosenFiles = {(home / "dump").string()};
                f.Download();
                break;
            }
        };
        if (c.way == Way::VerifyNeverTaken) unit.SetSilent(true);
        // The unit falls silent only while the question is open. The checks before it still get
        // their answers, and the read after it is the one that times out.
        if (c.way == Way::ConfirmingReadNeverTaken)
            view.whileAsked = [&](const OperatorQuestion&) { unit.SetSilent(true); };
        // Only the answers to page reads are lost, so the download gets under way and then fails,
        // with another status text than a request never taken up.
        if (c.way == Way::DownloadFailed) unit.LoseAnswers(cmdReadPage, 1000);
        press();
        ASSERT_TRUE(TickUntil([&] { return Idle() && f.StatusLine() == c.says; }, 20000)) << f.StatusLine();
        EXPECT_EQ(unit.Stats().flashWrites, 0u);

        // All the faults are lifted whichever case ran, so that nothing but a leftover request
        // could hold up the second press.
        unit.SetSilent(false);
        unit.LoseAnswers(cmdReadPage, 0);
        view.whileAsked = nullptr;
        // Taken after the first press has ended, so the difference counts the second press alone.
        // One tick must be enough to post it, exactly once.
        const uint32_t posted = f.Channel().PostedSeq();
        press();
        f.Tick();
        EXPECT_EQ(f.Channel().PostedSeq(), posted + 1) << "the press was taken";
        EXPECT_NE(f.Channel().Operation.load(), opNone);
    }
}

TEST_F(StationCommand, HotKeyStartsAnUpload) {
    AttachUnit(LockedUnit(), 137);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    Station& f = StartStation();
    f.PortChosen(137);
    f.FileEdited(firmware.string());
    f.HotKey(0x1234);
    EXPECT_FALSE(f.LinkOpen());
    // The upper 16 bits are filled with other data, and the key must still be recognised by the
    // rest. The call before it, with a different code, must not even connect.
    f.HotKey(0x7FFF0000 | HotKeyUpload);
    EXPECT_TRUE(f.LinkOpen());
    EXPECT_EQ(f.State().upload, UploadStep::Requested);
}

} // namespace
