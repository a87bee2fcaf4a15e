// Polling and display: the link states, the unit fields of every family, the
// status line's priorities and hold times, the time-out and the port list.
#include "StationTestSupport.h"

namespace {

using namespace stationtest;

class StationDisplay : public StationTest {};

// The texts go through ShowStatus, which weighs priorities, and Tick, which counts hold times
// down; StatusLine() gives the station's own text, Screen() what the view was last told. Both are
// checked, since a text could change in one and not reach the other.
TEST_F(StationDisplay, StatusLineKeepsPriorityAndHoldTime) {
    const fs::path builder = home / "171212a_veloxa.exe";
    fs::copy_file(VELOXA_BASE_PROGRAM, builder);
    Station& f = StartStation(builder);
    f.ShowStatus("Timeout operation", Tone::Failure, status::Timeout);
    f.ShowStatus("Ignition connected", Tone::Neutral, status::Connection);
    EXPECT_EQ(f.StatusLine(), "Timeout operation") << "a lower priority is ignored";
    // This clear reaches only as far as connection texts, so the timeout above them survives it.
    // ClearAll further down is the one that removes a text whatever its priority.
    f.ClearStatus(status::ClearConnection);
    EXPECT_EQ(f.StatusLine(), "Timeout operation");
    // The timeout text is held for 80 ticks: 79 leave it on its last one, and the single tick
    // after the checks removes it. Text, tone and priority must go back together, or a priority
    // left over would block later connection texts.
    for (int i = 0; i < 79; ++i) f.Tick();
    EXPECT_EQ(Screen().status, "Timeout operation");
    EXPECT_EQ(Screen().statusTone, Tone::Failure);
    f.Tick();
    EXPECT_EQ(f.StatusLine(), "") << "cleared after 80 ticks";
    EXPECT_EQ(Screen().status, "");
    EXPECT_EQ(f.Status().Priority(), 0);
    EXPECT_EQ(Screen().statusTone, Tone::Neutral);

    // Equal priority replaces; hold 0 stays.
    f.ShowStatus("HEX succesfully uploaded", Tone::Success, status::Succeeded);
    f.ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, status::Connection);
    EXPECT_EQ(Screen().status, "Ignition connected - NOT LOCKED");
    EXPECT_EQ(Screen().statusTone, Tone::Warning);
    EXPECT_EQ(view.statuses.back(), "Ignition connected - NOT LOCKED");
    // 300 ticks are well past the 80 of a timed text, so a text still there has no countdown at
    // all and goes only when cleared or replaced.
    for (int i = 0; i < 300; ++i) f.Tick();
    EXPECT_EQ(f.StatusLine(), "Ignition connected - NOT LOCKED");
    f.ClearStatus(status::ClearAll);
    EXPECT_EQ(f.StatusLine(), "");

    // A new status text takes the place of the updater's list, and is cut.
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(64, 0x5A)));
    f.ChooseFile(firmware.string());
    // An ASSERT inside a helper leaves only the helper; the wrapper is what stops this test when
    // the build fails.
    ASSERT_NO_FATAL_FAILURE(BuildUpdaterAndWait());
    ASSERT_TRUE(Screen().updaterListShown);
    f.ShowStatus(std::string(150, 'x'), Tone::Failure, status::UploadFailed);
    // 150 characters come back as 99 from the station as well as from the screen, so the cut is
    // made in the text that is kept and not just in the drawing of it.
    EXPECT_EQ(f.StatusLine().size(), 99u);
    EXPECT_EQ(Screen().status.size(), 99u);
    EXPECT_FALSE(Screen().updaterListShown);
}

// The bars and the information line share one place: either shows, never both.
TEST_F(StationDisplay, ProgressAndInformationLineTakeTurns) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    // 0xFC is 1111_1100: the two lowest lock bits are 0, which means programmed. With 0xFF the
    // unit would be reported as NOT LOCKED.
    config.fuses[1] = 0xFC;
    sim::VirtualUnit& unit = AttachUnit(config, 110);
    // The unit is off before the link opens, so the station has to wait for it and the request to
    // switch the power is what fills the shared place.
    unit.PowerOff();
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(2048, 0x11)));
    Station& f = StartStation();
    f.FileEdited(firmware.string());
    f.PortChosen(110);
    f.Connect();
    f.Tick();
    EXPECT_EQ(Screen().info, "Power off/on the ignition !");
    EXPECT_FALSE(Screen().progressShown);

    unit.PowerOn();
    // Being identified is not enough: the upload is pressed only once the worker has no operation
    // left, so that the bars seen later belong to the upload alone.
    ASSERT_TRUE(TickUntil([&] { return f.UnitIdentified() && f.Channel().Operation.load() == opNone; }));
    EXPECT_EQ(Screen().info, "");
    unit.HoldAnswers(true); // the upload stands still where the bars show it
    f.Upload();
    ASSERT_TRUE(TickUntil([&] { return Screen().progressShown; })) << f.StatusLine();
    EXPECT_EQ(Screen().info, "");
    EXPECT_TRUE(Screen().busy);
    EXPECT_FALSE(Screen().uploadEnabled);
    // Both bars count in thousandths, so 1000 is a full bar. Where the upload stands still is not
    // fixed, hence a range and no exact value.
    for (const int permille : {Screen().progressTotal, Screen().progressPhase}) {
        EXPECT_GE(permille, 0);
        EXPECT_LE(permille, 1000);
    }
    unit.HoldAnswers(false);
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine() == "HEX succesfully uploaded"; }, 20000)) << f.StatusLine();
    EXPECT_FALSE(Screen().progressShown);
    EXPECT_FALSE(Screen().busy);
    EXPECT_TRUE(Screen().uploadEnabled);
}

// One unit of each family, from waiting for the unit to all fields filled.
TEST_F(StationDisplay, ConnectWaitsThenShowsEveryFieldOfEachFamily) {
    // The strings are the exact texts of the unit fields. The two flags at the end tell which
    // developer functions the family offers: single bytes, and EEPROM transfers, which the dsPIC
    // unit with its 0 kB lacks.
    struct Case {
        const char* profile;
        std::string processor, customer, hwKey, blLength, blVersion;
        std::string status;
        Tone statusTone;
        std::string eeprom;
        bool bytes, eepromTransfers;
    };
    const Case cases[] = {
        {"avr-calib",
         "0x15 - (Atmel) ATMega328 /pagesize: 128/  (Lock fuse:BLB1=1  BLB0=1   LB=1)"
         "[0-FL]1110_0110  [1-Lock]1111_1111  [2-FE]1111_1100  [3-FH]1101_1001  ",
         "0x00 - '0'", "0x1088 - CDI ignition M128 calibrated (calib=64)", "2048 bytes", "0x06 (ADVANCED command set)",
         "Ignition connected - NOT LOCKED", Tone::Warning, "EE:16kB (TWI)", true, true},
        {"dspic-4011",
         "0x72(0x24) - (Microchip) dsPIC30F4011 (iddev:0x0101) /pagesize: 128/  (Lock fuse:GCP=0  GWRP=1)",
         "0x00 - '0'", "0x2040 - dsPIC ignition D40", "1024 words (4%)", "0x06 (ADVANCED command set)",
         "Ignition connected", Tone::Neutral, "EE:0kB (unkn.)", true, false},
        {"sh2-7047", "0x82(0x47) - (Renesas SH-2) sh7047 /pagesize: 128/  (Flash write enabled)", "0x00 - '0'",
         "0x3050 - SH-2 ignition R50", "4096 bytes (1%)", "0x13 (ADVANCED REV command set)", "Ignition connected",
         Tone::Neutral, "EE:32kB (direct)", true, true},
    };
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    // Raised before each use, so the three families get ports 112, 113 and 114 and no case meets
    // the port of the one before.
    int com = 111;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        sim::UnitConfig config = sim::Profile(c.profile);
        // Byte 1 is the lock byte only on the AVR units. 0xFF shows up twice in the expected
        // texts: as "[1-Lock]1111_1111" and as the NOT LOCKED warning.
        if (config.family == sim::Family::Avr) config.fuses[1] = 0xFF; // lock bits not programmed
        config.info = InfoBlock();
        // The check byte is the complement of the value: 0x40 ^ 0xFF = 0xBF. Change one and the
        // other must follow. The calibrated AVR unit shows the pair as "calib=64"; the other two
        // families get the same bytes but name no calibration.
        config.info[29] = 0x40; // calibration 64 and its check byte
        config.info[27] = 0xBF;
        sim::VirtualUnit& unit = AttachUnit(config, ++com);
        unit.PowerOff();
        Station& f = StartStation();
        f.PortChosen(com);
        f.Tick();
        // The link state goes 0, 1, 2 and back to 0 in this test: closed, open but waiting for a
        // unit, unit identified.
        EXPECT_EQ(Screen().linkState, 0);
        EXPECT_FALSE(Screen().unit.identified);
        EXPECT_EQ(Screen().unit.processor, "");
        EXPECT_EQ(Screen().unit.infoState, "---unknown---");
        EXPECT_FALSE(Screen().unit.infoShown);

        f.Connect();
        ASSERT_TRUE(f.LinkOpen()) << f.StatusLine();
        f.Tick();
        EXPECT_EQ(Screen().linkState, 1);
        EXPECT_EQ(f.StatusLine(), "Waiting for connection...");
        EXPECT_EQ(Screen().info, "Power off/on the ignition !");
        EXPECT_EQ(Screen().connectCaption, "Disconnect");
        EXPECT_TRUE(Screen().stepsGreyed);
        EXPECT_FALSE(Screen().portChangeable);

        unit.PowerOn();
        // The head must have been read and the worker be idle as well; the fields are compared
        // only after that, because a read still running could leave some of them unfilled.
        ASSERT_TRUE(TickUntil([&] {
            return f.Channel().Published().Head.TableStatus == 0 && !f.Channel().Busy.load() &&
                   f.Channel().Operation.load() == opNone;
        })) << f.StatusLine();
        // Fields reach the screen in a tick, so one more is run after the wait to draw the state
        // just reached.
        f.Tick();
        const UnitFields& u = Screen().unit;
        EXPECT_EQ(Screen().linkState, 2);
        EXPECT_TRUE(u.identified);
        EXPECT_EQ(u.processor, c.processor);
        EXPECT_EQ(u.customer, c.customer);
        EXPECT_EQ(u.hwKey, c.hwKey);
        EXPECT_EQ(u.blLength, c.blLength);
        EXPECT_EQ(u.blVersion, c.blVersion);
        EXPECT_EQ(u.infoState, "---CORRECT---");
        EXPECT_TRUE(u.infoShown);
        // InfoBlock() without an argument describes firmware that is not marked stable; the
        // download test passes 0xA5 to get a stable one.
        EXPECT_EQ(u.boot, "Stay in boot (no stable HEX)");
        EXPECT_EQ(u.serial, "171211-101530-00512");
        EXPECT_EQ(u.lastProg, "11.12.2017-13:46:40");
        EXPECT_EQ(u.versionMark, "171211a_");
        EXPECT_EQ(f.StatusLine(), c.status);
        EXPECT_EQ(Screen().statusTone, c.statusTone);
        EXPECT_EQ(Screen().fold, Fold::Full) << "both groups shown";
        EXPECT_EQ(Screen().developer.eepromLine, c.eeprom);
        EXPECT_EQ(Screen().developer.singleBytes, c.bytes);
        EXPECT_EQ(Screen().developer.eeprom, c.eepromTransfers);
        EXPECT_EQ(Screen().info, "");

        // The same call that opened the link closes it now, in step with the caption "Disconnect".
        // The fields are emptied by the tick that follows.
        f.Connect();
        EXPECT_FALSE(f.LinkOpen());
        f.Tick();
        EXPECT_EQ(Screen().linkState, 0);
        EXPECT_EQ(Screen().connectCaption, "Connect");
        EXPECT_FALSE(Screen().stepsGreyed);
        EXPECT_EQ(Screen().unit.hwKey, "") << "a new connection identifies afresh";
        EXPECT_EQ(Screen().fold, Fold::Compact);
        EXPECT_TRUE(Screen().portChangeable);
    }
}

TEST_F(StationDisplay, EmptyAndCorruptedInfoBlocks) {
    // A block of nothing but 0xFF is what erased memory reads as, so it counts as empty. 0x33
    // throughout is neither erased nor a valid block, so it counts as corrupted.
    const std::pair<int, const char*> cases[] = {{0xFF, "---EMPTY---"}, {0x33, "---CORRUPTED---"}};
    int com = 115;
    for (const auto& [fill, label] : cases) {
        SCOPED_TRACE(label);
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.info.fill(static_cast<uint8_t>(fill));
        AttachUnit(config, ++com);
        StartStation();
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        station->Tick();
        EXPECT_EQ(Screen().unit.infoState, label);
        EXPECT_FALSE(Screen().unit.infoShown) << "boot, serial, last programming and mark are hidden";
        EXPECT_EQ(Screen().unit.hwKey, "0x1010 - AVR ignition demo unit") << "the hardware fields stand";
    }
}

// A request that does not get past the head read within 21 ticks is dropped,
// and the next press is taken.
TEST_F(StationDisplay, RequestStuckBeforeTheHeadReadTimesOut) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.info = InfoBlock(0xA5); // a stable firmware to download
    sim::VirtualUnit& unit = AttachUnit(config, 118);
    Station& f = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(118));
    // The worker's next look at the unit now waits for an answer that never comes.
    unit.SetSilent(true);
    CTKZchan& ch = f.Channel();
    // The answer the file dialog will give; it has to be there before Download() asks for a name.
    view.chosenFiles = {(home / "never.hex").string()};
    f.Download();
    f.Tick(); // posts it
    ASSERT_EQ(ch.Operation.load(), opDownload) << f.StatusLine();
    // The request was posted by the tick above. Twenty more leave it pending, with the worker
    // still busy on the silent unit; the twenty-first after the posting drops it.
    for (int i = 0; i < 20; ++i) f.Tick();
    EXPECT_TRUE(ch.Busy.load());
    EXPECT_NE(f.StatusLine(), "Timeout operation");
    f.Tick();
    // The silent unit can't end the operation, so it is the station itself that frees the channel.
    // Were Busy or the operation left set, the next request could not be posted.
    EXPECT_FALSE(ch.Busy.load());
    EXPECT_EQ(ch.Operation.load(), opNone) << "abandoned, not finished";
    EXPECT_EQ(f.StatusLine(), "Timeout operation");
    EXPECT_EQ(Screen().statusTone, Tone::Failure);
    EXPECT_EQ(f.Status().Priority(), 11);
    EXPECT_EQ(f.Status().Hold(), 79) << "80 ticks, the first counted in the same tick";
    EXPECT_EQ(f.State().download, RequestStep::None);
    // A download's file name is put together from the unit's mark, its name and the chosen name:
    // "171211a_", "AVR ignition demo unit", "_never.hex". A dropped request must leave no such
    // file.
    EXPECT_FALSE(fs::exists(home / "171211a_AVR ignition demo unit_never.hex"));
    unit.SetSilent(false);
    view.chosenFiles = {(home / "never.hex").string()};
    f.Download();
    // No tick has run since the press, so the request is noted but not yet posted.
    EXPECT_EQ(f.State().download, RequestStep::Requested) << "the dropped request holds up no other";
}

TEST_F(StationDisplay, VanishedPortClosesTheLink) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 119);
    Station& f = StartStation();
    f.PortChosen(119);
    f.Tick(); // the first tick lists the ports
    // Number and text must both match, as port 119 stays in the list under either of two texts:
    // "COM119" while it is there, "(COM119-n/a)" once it is gone.
    auto listed = [&](const std::string& text) {
        const auto& ports = Screen().ports;
        return std::find(ports.begin(), ports.end(), PortEntry{119, text}) != ports.end();
    };
    EXPECT_TRUE(listed("COM119"));
    EXPECT_EQ(Screen().chosenPort, 119);
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(119));

    ASSERT_TRUE(unit.WithdrawCom(119, home / "ports"));
    while (f.State().tickCount % 20 != 0) f.Tick();
    // The loop stops on a multiple of 20, and the look at the ports falls in the tick after it.
    // From a count of 33, seven ticks lead to 40 with the link still open, and the next one finds
    // the port gone.
    EXPECT_TRUE(f.LinkOpen()) << "ports are looked at once a second";
    f.Tick();
    EXPECT_FALSE(f.LinkOpen());
    EXPECT_EQ(f.StatusLine(), "COM port dismounted");
    EXPECT_EQ(Screen().statusTone, Tone::Failure);
    EXPECT_TRUE(listed("(COM119-n/a)"));
    EXPECT_FALSE(listed("COM119"));
    // The lost port stays chosen, marked as not available, so the operator's choice does not jump
    // to another port.
    EXPECT_EQ(Screen().chosenPort, 119);
}

} // namespace
