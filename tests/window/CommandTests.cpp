// The commands the start-up and the timer lean on: connect, upload with its
// checks in both modes, download, single bytes, the calibration hand-over,
// and the hot key.
#include "WindowTestSupport.h"

namespace {

using namespace wintest;

// Runs the form's commands against a simulated unit and judges them by the status line, the
// request counters and the unit's own flash, info and data bytes. A test attaches its unit and
// prepares the firmware or package first, then starts the form, sets the port and calls the
// handler directly. Uploads and downloads finish over later ticks, so TickUntil keeps the form
// running while the channel works; single bytes are done when the click returns. The fixture's
// chosenFiles answers the file dialogs, while dialogs and asked collect what was shown until a
// test clears them.
class CommandTest : public WindowTest {
protected:
    // Normal mode refuses a unit without programmed lock bits, so the normal-mode uploads start
    // from this one. On an AVR a programmed bit reads 0, and 0xFC clears the lowest two.
    sim::UnitConfig LockedUnit() {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC; // lock bits programmed
        return config;
    }
    // The step of 7 makes neighbouring bytes differ and repeats after 256 bytes: index 36 gives
    // 255, index 37 wraps to 6. The length of 600 is no multiple of 16, so the last HEX record is
    // a short one of 8 bytes.
    std::vector<uint8_t> Firmware() {
        std::vector<uint8_t> bytes(600);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        return bytes;
    }
    // Both flags belong to the channel and are read atomically. A request counter back at 0 does
    // not show that the channel has finished, so tests wait for this as well. It needs a started
    // form.
    bool Idle() { return !form->Channel().Busy.load() && form->Channel().Operation.load() == opNone; }
};

// The main road: upload, the unit read again, then the firmware read back.
TEST_F(CommandTest, UploadThenDownloadInNormalMode) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 6);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    TForm1& f = StartForm();
    f.ComPort = 6;
    f.CurrentFile = firmware.string();

    // No stable firmware yet: nothing to download.
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(6));
    chosenFiles = {(home / "dump").string()};
    f.Download(f.ButtonDownload);
    EXPECT_EQ(f.DownloadRequest, 1);
    ASSERT_TRUE(TickUntil([&] { return f.DownloadRequest == 0; }));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "There is no valid HEX in unit");
    EXPECT_EQ(asked[0].style, boxOkError);
    EXPECT_EQ(f.CurrentFile, (home / "dump.hex").string()) << "the chosen name became the file in use";
    asked.clear();

    // The refused download left CurrentFile at dump.hex, which was not stored, so the upload has
    // to be pointed back at the firmware.
    f.CurrentFile = firmware.string();
    f.Upload(f.ButtonUpload);
    EXPECT_EQ(f.UploadRequest, 1);
    f.Upload(f.ButtonUpload); // a second press while pending changes nothing
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine == "HEX succesfully uploaded"; }, 20000)) << f.StatusLine;
    EXPECT_EQ(f.StatusColour, Green);
    // The streamed text is evaluated when the check fails, so asked[0] is not touched while the
    // list is empty. The earlier asked.clear() keeps the download's refusal out of this check.
    EXPECT_TRUE(asked.empty()) << asked[0].text;
    // Success is reported before the unit has been identified again. The boot field changes with
    // that second reading, so the test waits for the text as well as for an idle channel.
    ASSERT_TRUE(TickUntil([&] { return Idle() && Text(f.EditBoot) == "Go to run (stable HEX loaded)"; }));
    EXPECT_EQ(f.StatusLine, "HEX succesfully uploaded") << "the identification after it shows nothing";
    EXPECT_EQ(f.UploadRequest, 0);
    EXPECT_EQ(Text(f.EditVerHex), "171211a_");
    EXPECT_TRUE(f.LinkOpen()) << "automatic disconnect is off";
    const std::vector<uint8_t> flash = unit.Flash();
    const std::vector<uint8_t> written = Firmware();
    // Compares the 600 bytes of the firmware; what the flash holds behind them is not looked at.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), flash.begin()));

    chosenFiles = {(home / "dump").string()};
    f.Download(f.ButtonDownload);
    // The list still holds the dialog of the refused download, so this one is the second and is
    // read with back().
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_TRUE(dialogs.back().save);
    EXPECT_EQ(dialogs.back().filter.toStdString(), "Intel hex (*.hex)|*.HEX");
    EXPECT_EQ(f.CurrentFile, (home / "dump.hex").string());
    // The stored name is put together from the unit's mark, its hardware name and the chosen name:
    // "171211a_", "AVR ignition demo unit" and "_dump.hex". CurrentFile holds the plain dump.hex
    // until the download is done.
    const fs::path stored = home / "171211a_AVR ignition demo unit_dump.hex";
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine == "HEX succesfully stored"; }, 20000)) << f.StatusLine;
    EXPECT_EQ(f.CurrentFile, stored.string());
    EXPECT_EQ(Text(f.EditFile), stored.string());
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_EQ(f.DownloadRequest, 0);
}

TEST_F(CommandTest, AutomaticDisconnectAfterUpload) {
    AttachUnit(LockedUnit(), 7);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    TForm1& f = StartForm();
    f.ComPort = 7;
    f.CurrentFile = firmware.string();
    f.AutoDisconnect = 1;
    f.Upload(f.ButtonUpload);
    ASSERT_TRUE(f.LinkOpen()) << "Upload connects";
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine == "HEX succesfully uploaded"; }, 20000)) << f.StatusLine;
    // The success message can appear while the link is still open, so the disconnect gets a wait
    // of its own.
    ASSERT_TRUE(TickUntil([&] { return !f.LinkOpen(); }));
    EXPECT_EQ(f.ButtonConnect->text().toStdString(), "Connect");
}

// The lock state is known once the unit has been identified, so the request is accepted first and
// dropped in a later tick. Unlike a refusal in updater mode, this one leaves the link open.
TEST_F(CommandTest, NormalModeRefusesAnUnlockedUnit) {
    sim::UnitConfig unlocked = sim::Profile("avr-m328");
    unlocked.fuses[1] = 0xFF;
    sim::VirtualUnit& unit = AttachUnit(unlocked, 8);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    TForm1& f = StartForm();
    f.ComPort = 8;
    f.CurrentFile = firmware.string();
    f.Upload(f.ButtonUpload);
    ASSERT_TRUE(TickUntil([&] { return !asked.empty(); }));
    EXPECT_EQ(asked[0].text, "Ignition NOT Locked, programming disabled !");
    EXPECT_EQ(asked[0].caption, "Warning");
    EXPECT_EQ(asked[0].style, boxOkError);
    EXPECT_EQ(f.UploadRequest, 0);
    EXPECT_TRUE(f.LinkOpen());
    // No flash write at all shows that the check comes before the programming, not halfway through
    // it.
    EXPECT_EQ(unit.Stats().flashWrites, 0u);

    // A file that cannot be opened is not even requested.
    f.CurrentFile = (home / "missing.hex").string();
    f.Upload(f.ButtonUpload);
    EXPECT_EQ(f.StatusLine, "Can't open file !");
    EXPECT_EQ(f.UploadRequest, 0);
}

TEST_F(CommandTest, UpdaterConnectsIntoTheChecksAndRefusesOtherHardware) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 9);
    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    // The package has to be in the program file before StartForm, because the run mode follows
    // from it. Its firmware name, tci_m64, does not fit the avr-m328 unit. The wrapper is needed
    // because an ASSERT inside the helper leaves the helper, not the test.
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_tci_m64.hex", "171212a_TKZ.exe"}, home.path));
    TForm1& f = StartForm(own);
    ASSERT_EQ(RunMode, modeUpdater);
    f.ComPort = 9;
    f.Upload(f.ButtonUpload);
    ASSERT_TRUE(f.LinkOpen());
    EXPECT_EQ(f.UploadRequest, 1);
    ASSERT_TRUE(TickUntil([&] { return !asked.empty(); }));
    EXPECT_EQ(asked[0].text, "Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!");
    EXPECT_EQ(asked[0].style, boxOkError);
    EXPECT_FALSE(f.LinkOpen()) << "a refusal closes the link";
    EXPECT_EQ(Text(f.LabelInfo), "");
    EXPECT_EQ(unit.Stats().flashWrites, 0u);
}

TEST_F(CommandTest, UpdaterProgramsAnUnlockedUnitFromItsPackage) {
    sim::UnitConfig unlocked = sim::Profile("avr-m328");
    unlocked.fuses[1] = 0xFF; // the updater programs it all the same
    sim::VirtualUnit& unit = AttachUnit(unlocked, 12);
    const fs::path own = home / "updater.exe";
    WriteText(own, "program");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path));
    TForm1& f = StartForm(own);
    f.ComPort = 12;
    f.Upload(f.ButtonUpload);
    // The request passes through 2 once the checks let it go on. Waiting for 0 alone would also
    // accept a refusal, which drops the request as well.
    ASSERT_TRUE(TickUntil([&] { return f.UploadRequest == 2; }));
    ASSERT_TRUE(TickUntil([&] { return f.UploadRequest == 0 && Idle(); }, 20000)) << f.StatusLine;
    // The unit was unlocked when identified: that news replaces the success at once.
    EXPECT_EQ(f.StatusLine, "Ignition connected - NOT LOCKED");
    EXPECT_EQ(f.StatusColour, QColor(255, 255, 0));
    EXPECT_TRUE(asked.empty()) << asked[0].text;
    const std::vector<uint8_t> flash = unit.Flash();
    // CurrentFile is not set in this test. The bytes 1, 2, 3, 4 are the body AppendPackage gives
    // to firmware entries, so finding them in flash shows that the package was the source.
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Byte 47 of the info block is the run mark; 0xA5 lets the unit start its application at
    // power-on.
    EXPECT_EQ(unit.Info()[47], 0xA5);
    // The result line keeps the outcome after the status moved on.
    EXPECT_EQ(Text(f.LabelResult).rfind("PASS  SN ", 0), 0u) << Text(f.LabelResult);
    EXPECT_NE(Text(f.LabelResult).find("mark 171211a_"), std::string::npos) << Text(f.LabelResult);
    EXPECT_NE(Text(f.LabelResult).find("This session: 1 passed, 0 failed"), std::string::npos);
}

TEST_F(CommandTest, SingleBytesColourTheDataField) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 13);
    TForm1& f = StartForm();
    // Without a link the click puts "ncon" on red into the data field instead of a value.
    f.ButtonLDClick();
    EXPECT_EQ(Text(f.EditSTLDdat), "ncon");
    EXPECT_EQ(f.EditSTLDdat->palette().color(QPalette::Base), Red);

    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(13));
    unit.SetData(0x3A, {0x7E});
    f.EditSTLDadr->setText(QStringLiteral("0x3a"));
    f.ButtonLDClick();
    EXPECT_EQ(Text(f.EditSTLDdat), "0x7e");
    EXPECT_EQ(f.EditSTLDdat->palette().color(QPalette::Base), Lime);
    f.EditSTLDdat->setText(QStringLiteral("0x5c"));
    f.EditSTLDadr->setText(QStringLiteral("0x41"));
    f.ButtonSTClick();
    EXPECT_EQ(unit.Data()[0x41], 0x5C);
    // The colour is held for 25 ticks, counted afresh from the ST click: after 24 the field is
    // still lime, and the next tick turns both fields white.
    for (int i = 0; i < 24; ++i)
        f.Tick();
    EXPECT_EQ(f.EditSTLDdat->palette().color(QPalette::Base), Lime);
    f.Tick();
    EXPECT_EQ(f.EditSTLDdat->palette().color(QPalette::Base), White);
    EXPECT_EQ(f.EditSTLDadr->palette().color(QPalette::Base), White);
    EXPECT_EQ(f.Channel().Operation.load(), opNone) << "ready for the next request";
}

TEST_F(CommandTest, CalibrationHandOverWritesAndDisconnects) {
    sim::UnitConfig config = sim::Profile("avr-calib");
    config.info = InfoBlock();
    sim::VirtualUnit& unit = AttachUnit(config, 14);
    TForm1& f = StartForm();
    f.ComPort = 14;
    // The low byte of 0x147 is the calibration, 0x47 or 71. The message opens the link by itself,
    // and the whole value stays in PendingCalibration until it has been written; 0 means nothing
    // is pending.
    f.PeerMessage(0x147, CalibrationHandOver);
    ASSERT_TRUE(f.LinkOpen());
    EXPECT_EQ(f.PendingCalibration, 0x147);
    ASSERT_TRUE(TickUntil([&] { return !f.LinkOpen(); }));
    EXPECT_EQ(f.PendingCalibration, 0);
    EXPECT_EQ(unit.Info()[29], 0x47);
    // Byte 27 checks byte 29 as its complement: 0x47 inverted is 0xB8. InfoBlock leaves both at
    // 0xFF, so these values come from the hand-over.
    EXPECT_EQ(unit.Info()[27], 0xB8);

    // A new connection reads the unit afresh, so the calib=71 below comes from the unit's info
    // block and not from the message.
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(14));
    f.Tick();
    EXPECT_EQ(Text(f.EditHWKey), "0x1088 - CDI ignition M128 calibrated (calib=71)");

    f.PeerMessage(5, PortWanted);
    EXPECT_TRUE(f.LinkOpen()) << "other codes are ignored";
}

TEST_F(CommandTest, HotKeyStartsAnUpload) {
    AttachUnit(LockedUnit(), 15);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(Firmware()));
    TForm1& f = StartForm();
    f.ComPort = 15;
    f.CurrentFile = firmware.string();
    f.HotKeyMessage(0x1234);
    EXPECT_FALSE(f.LinkOpen());
    // The high word does not matter: with 0x7FFF in it the low word is still recognised as the hot
    // key, while 0x1234 above was ignored.
    f.HotKeyMessage(0x7FFF0000 | HotKeyUpload);
    EXPECT_TRUE(f.LinkOpen());
    EXPECT_EQ(f.UploadRequest, 1);
}

} // namespace
