// Polling and display: the link states, the unit groups of every family, the
// status line's priorities and hold times, the time-out and the port list.
#include "WindowTestSupport.h"

namespace {

using namespace wintest;

// Checks what the window shows while its tick polls the link, the channel and the port list. The
// tests call Tick by hand where an exact count matters, as for hold times, the request time-out
// and the port scan, and use TickUntil where the unit's answer decides how long it takes. Unit
// data reaches the fields through the channel's published state, so a tick has to follow the
// identification before fields are compared. Messages from these sources share one status line,
// where priority and hold time settle which text stays.
class DisplayTest : public WindowTest {};

TEST_F(DisplayTest, StatusLineKeepsPriorityAndHoldTime) {
    TForm1& f = StartForm();
    f.ShowStatus("Timeout operation", Tone::Failure, 80, 11);
    f.ShowStatus("Ignition connected", Tone::Neutral, 0, 10);
    EXPECT_EQ(f.StatusLine, "Timeout operation") << "a lower priority is ignored";
    // Clearing also goes by priority: level 10 does not remove a message of priority 11, while
    // level 100 further down removes one of priority 10.
    f.ClearStatus(10);
    EXPECT_EQ(f.StatusLine, "Timeout operation");
    for (int i = 0; i < 79; ++i)
        f.Tick();
    EXPECT_EQ(f.StatusLine, "Timeout operation");
    f.Tick();
    EXPECT_EQ(f.StatusLine, "") << "cleared after 80 ticks";
    EXPECT_EQ(f.Status().Priority(), 0);
    EXPECT_EQ(f.StatusColour, TForm1::ButtonFace());

    // Equal priority replaces; hold 0 stays.
    f.ShowStatus("HEX succesfully uploaded", Tone::Success, 200, 10);
    // The same pair meets after an upload to an unlocked unit: the news of the missing lock takes
    // the place of the success message.
    f.ShowStatus("Ignition connected - NOT LOCKED", Tone::Warning, 0, 10);
    EXPECT_EQ(Text(f.LabelInfo), "Ignition connected - NOT LOCKED");
    EXPECT_EQ(f.LabelInfo->palette().color(QPalette::Window), Yellow);
    // 300 ticks outlast the 200 of the replaced message, so its hold time must have gone with it.
    for (int i = 0; i < 300; ++i)
        f.TickStatus();
    EXPECT_EQ(f.StatusLine, "Ignition connected - NOT LOCKED");
    f.ClearStatus(100);
    EXPECT_EQ(f.StatusLine, "");

    f.LabelCreateList->show();
    // The line keeps 99 of the 150 characters, and showing a status hides the list label that was
    // made visible just before.
    f.ShowStatus(std::string(150, 'x'), Tone::Failure, 0, 20);
    EXPECT_EQ(f.StatusLine.size(), 99u);
    EXPECT_TRUE(f.LabelCreateList->isHidden());
}

TEST_F(DisplayTest, ProgressTotalGoesToTheThinBar) {
    TForm1& f = StartForm();
    // Qt reports a child widget as visible when its window is shown too, so the isVisible checks
    // below need this.
    f.show();
    // The first value drives the part bar and the second the total bar, both out of 1000. Progress
    // and the info text exclude each other: ShowInfo hides both bars again.
    f.ShowProgress(300, 700);
    EXPECT_TRUE(f.ProgressBarPart->isVisible());
    EXPECT_TRUE(f.ProgressBarTotal->isVisible());
    EXPECT_EQ(f.ProgressBarPart->value(), 300);
    EXPECT_EQ(f.ProgressBarTotal->value(), 700);
    EXPECT_EQ(f.ProgressBarPart->maximum(), 1000);
    EXPECT_EQ(Text(f.LabelInfo1), "");
    f.ShowInfo("Power off/on the ignition !");
    EXPECT_FALSE(f.ProgressBarPart->isVisible());
    EXPECT_FALSE(f.ProgressBarTotal->isVisible());
    EXPECT_EQ(Text(f.LabelInfo1), "Power off/on the ignition !");
}

// One unit of each family, from waiting for the unit to both groups filled.
TEST_F(DisplayTest, ConnectWaitsThenShowsEveryFieldOfEachFamily) {
    struct Case {
        const char* profile;
        std::string processor, customer, hwKey, blLength, blVersion;
        std::string status;
        QColor statusColour;
        std::string eeprom;
        // The first flag is whether LD is enabled. The second covers ER and the EEPROM label
        // together; it is false for the dsPIC, whose EEPROM size is unknown.
        bool bytes, eepromTransfers;
    };
    const Case cases[] = {
        {"avr-calib",
         "0x15 - (Atmel) ATMega328 /pagesize: 128/  (Lock fuse:BLB1=1  BLB0=1   LB=1)"
         "[0-FL]1110_0110  [1-Lock]1111_1111  [2-FE]1111_1100  [3-FH]1101_1001  ",
         "0x00 - '0'", "0x1088 - CDI ignition M128 calibrated (calib=64)", "2048 bytes",
         "0x06 (ADVANCED command set)", "Ignition connected - NOT LOCKED", Yellow, "EE:16kB (TWI)", true,
         true},
        {"dspic-4011",
         "0x72(0x24) - (Microchip) dsPIC30F4011 (iddev:0x0101) /pagesize: 128/  (Lock fuse:GCP=0  GWRP=1)",
         "0x00 - '0'", "0x2040 - dsPIC ignition D40", "1024 words (4%)", "0x06 (ADVANCED command set)",
         "Ignition connected", TForm1::ButtonFace(), "EE:0kB (unkn.)", true, false},
        {"sh2-7047", "0x82(0x47) - (Renesas SH-2) sh7047 /pagesize: 128/  (Flash write enabled)",
         "0x00 - '0'", "0x3050 - SH-2 ignition R50", "4096 bytes (1%)", "0x13 (ADVANCED REV command set)",
         "Ignition connected", TForm1::ButtonFace(), "EE:32kB (direct)", true, true},
    };
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    int com = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        sim::UnitConfig config = sim::Profile(c.profile);
        // With 0xFF in the lock byte the AVR case gets the yellow NOT LOCKED status and LB=1 in
        // its processor line. The other families keep the lock state of their profile and show the
        // neutral status.
        if (config.family == sim::Family::Avr) config.fuses[1] = 0xFF; // lock bits not programmed
        config.info = InfoBlock();
        // The check byte is the complement of the calibration: 0x40 inverted is 0xBF. Each family
        // gets the pair, but it is the avr-calib case that shows it, as calib=64.
        config.info[29] = 0x40; // calibration 64 and its check byte
        config.info[27] = 0xBF;
        sim::VirtualUnit& unit = AttachUnit(config, ++com);
        // The unit is off before the link opens, so that the waiting state can be seen; otherwise
        // it could answer before the first checks.
        unit.PowerOff();
        TForm1& f = StartForm();
        f.ComPort = com;
        f.Tick();
        EXPECT_EQ(Text(f.EditProcessor), "");
        EXPECT_TRUE(f.EditProcessor->toolTip().isEmpty());
        EXPECT_EQ(Text(f.LabelSetInfo), "---unknown---");
        EXPECT_TRUE(f.EditBoot->isHidden());

        f.Connect(f.ButtonConnect);
        ASSERT_TRUE(f.LinkOpen()) << f.StatusLine;
        f.Tick();
        EXPECT_EQ(f.StatusLine, "Waiting for connection...");
        EXPECT_EQ(Text(f.LabelInfo1), "Power off/on the ignition !");
        EXPECT_EQ(f.ButtonConnect->text().toStdString(), "Disconnect");
        EXPECT_EQ(f.Label1->palette().color(QPalette::WindowText), QColor(128, 128, 128));
        EXPECT_FALSE(f.ComboBoxComPort->isEnabled());

        unit.PowerOn();
        // Waits for a head that was read without error and for a channel with nothing left to do,
        // so the info block is in as well.
        ASSERT_TRUE(TickUntil([&] {
            return f.Channel().Published().Head.TableStatus == 0 && !f.Channel().Busy.load() &&
                   f.Channel().Operation.load() == opNone;
        })) << f.StatusLine;
        // The channel may publish its last data after the tick that TickUntil just ran, so one
        // more tick brings it into the fields.
        f.Tick();
        EXPECT_EQ(Text(f.EditProcessor), c.processor);
        EXPECT_EQ(f.EditProcessor->toolTip().toStdString(), c.processor) << "the whole line, however narrow the field";
        EXPECT_EQ(Text(f.EditCustomer), c.customer);
        EXPECT_EQ(Text(f.EditHWKey), c.hwKey);
        EXPECT_EQ(Text(f.EditBLlen), c.blLength);
        EXPECT_EQ(Text(f.EditBLver), c.blVersion);
        EXPECT_EQ(Text(f.LabelSetInfo), "---CORRECT---");
        EXPECT_FALSE(f.EditBoot->isHidden());
        // InfoBlock leaves the run mark at 0xFF by default, which means no stable firmware.
        EXPECT_EQ(Text(f.EditBoot), "Stay in boot (no stable HEX)");
        // The block stores the serial backwards: 17, 12, 11 is the date, 10, 15, 30 the time, and
        // the bytes 5 and 0x12 give the number by their hex digits, 00512.
        EXPECT_EQ(Text(f.EditSN), "171211-101530-00512");
        EXPECT_EQ(Text(f.EditLastProg), "11.12.2017-13:46:40");
        EXPECT_EQ(Text(f.EditVerHex), "171211a_");
        EXPECT_EQ(f.StatusLine, c.status);
        EXPECT_EQ(f.StatusColour, c.statusColour);
        EXPECT_EQ(f.height(), 429) << "both groups shown";
        EXPECT_EQ(Text(f.LabelEEinfo), c.eeprom);
        EXPECT_EQ(f.ButtonLD->isEnabled(), c.bytes);
        EXPECT_EQ(f.ButtonER->isEnabled(), c.eepromTransfers);
        EXPECT_EQ(f.LabelEEinfo->isHidden(), !c.eepromTransfers);
        EXPECT_EQ(Text(f.LabelInfo1), "");

        // The same handler closes a link that is open. The next tick then empties the fields and
        // folds the window from 429 to 141.
        f.Connect(f.ButtonConnect);
        EXPECT_FALSE(f.LinkOpen());
        f.Tick();
        EXPECT_EQ(f.ButtonConnect->text().toStdString(), "Connect");
        EXPECT_EQ(Text(f.EditHWKey), "") << "a new connection identifies afresh";
        EXPECT_EQ(f.height(), 141);
        EXPECT_TRUE(f.ComboBoxComPort->isEnabled());
    }
}

TEST_F(DisplayTest, EmptyAndCorruptedInfoBlocks) {
    // A block of 0xFF counts as empty, while one of 0x33 is neither empty nor valid and counts as
    // corrupted.
    const std::pair<int, const char*> cases[] = {{0xFF, "---EMPTY---"}, {0x33, "---CORRUPTED---"}};
    int com = 20;
    for (const auto& [fill, label] : cases) {
        SCOPED_TRACE(label);
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.info.fill(static_cast<uint8_t>(fill));
        AttachUnit(config, ++com);
        StartForm();
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        form->Tick();
        EXPECT_EQ(Text(form->LabelSetInfo), label);
        EXPECT_TRUE(form->EditBoot->isHidden());
        EXPECT_TRUE(form->EditVerHex->isHidden());
        // The hardware group does not depend on the info block, so a bad block hides the boot and
        // version fields but not the unit's name.
        EXPECT_EQ(Text(form->EditHWKey), "0x1010 - AVR ignition demo unit") << "the hardware group stands";
    }
}

// A request that does not get past the head read within 21 ticks is dropped.
TEST_F(DisplayTest, RequestStuckBeforeTheHeadReadTimesOut) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 30);
    TForm1& f = StartForm();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(30));
    // The worker's next look at the unit now waits for an answer that never comes.
    unit.SetSilent(true);
    CTKZchan& ch = f.Channel();
    ASSERT_EQ(ch.PostDownload((home / "never.hex").string()), 0);
    // The request goes straight to the channel, past the form's Download, so the test has to note
    // the starting tick itself. The time-out is counted from it.
    f.RequestTick = f.TickCount;
    // Ticks are counted, not milliseconds, so the loop needs no pause: 20 ticks leave the request
    // alone and the 21st drops it.
    for (int i = 0; i < 20; ++i)
        f.Tick();
    EXPECT_TRUE(ch.Busy.load());
    EXPECT_NE(f.StatusLine, "Timeout operation");
    f.Tick();
    EXPECT_FALSE(ch.Busy.load());
    EXPECT_EQ(ch.Operation.load(), opNone) << "abandoned, not finished";
    EXPECT_EQ(f.StatusLine, "Timeout operation");
    EXPECT_EQ(f.StatusColour, Red);
    EXPECT_EQ(f.Status().Priority(), 11);
    EXPECT_EQ(f.Status().Hold(), 79) << "80 ticks, the first counted in the same tick";
    EXPECT_EQ(f.DownloadRequest, 0);
    // The request was dropped before the head read was through, so no file may have been created
    // for it.
    EXPECT_FALSE(fs::exists(home / "never.hex"));
}

TEST_F(DisplayTest, VanishedPortClosesTheLink) {
    AttachUnit(sim::Profile("avr-m328"), 5);
    TForm1& f = StartForm();
    f.ComPort = 5;
    f.Tick(); // the first tick lists the ports
    ASSERT_GE(f.ComboBoxComPort->currentIndex(), 0);
    EXPECT_EQ(f.ComboBoxComPort->currentText().toStdString(), "COM5");
    EXPECT_EQ(f.ComboBoxComPort->currentData().toInt(), 5);
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(5));

    fs::remove(home / "ports" / "com5");
    // The ports are listed in the tick that starts at a multiple of 20, and 20 ticks of 50 ms make
    // a second. The loop stops just before such a tick, so the link is still open here and closes
    // with the next one.
    while (f.TickCount % 20 != 0)
        f.Tick();
    EXPECT_TRUE(f.LinkOpen()) << "ports are looked at once a second";
    f.Tick();
    EXPECT_FALSE(f.LinkOpen());
    EXPECT_EQ(f.StatusLine, "COM port dismounted");
    EXPECT_EQ(f.StatusColour, Red);
    EXPECT_EQ(f.ComboBoxComPort->currentText().toStdString(), "(COM5-n/a)");
    // The entry's text changes but its data stays 5, so the selection still carries the port
    // number.
    EXPECT_EQ(f.ComboBoxComPort->currentData().toInt(), 5);
    // findText compares whole texts by default, so "(COM5-n/a)" is not taken for "COM5".
    EXPECT_EQ(f.ComboBoxComPort->findText(QStringLiteral("COM5")), -1);
}

// EW is red, bold and italic while it can be pressed, and greys out with ER.
TEST_F(DisplayTest, EwKeepsItsRedOnlyWhileEnabled) {
    TForm1& f = StartForm();
    const QPalette p = f.ButtonEW->palette();
    EXPECT_EQ(p.color(QPalette::Active, QPalette::ButtonText), QColor(255, 0, 0));
    // A palette colour set without naming a group also applies to the disabled state. The red must
    // therefore be set in a way that leaves the disabled colour equal to that of ER.
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::ButtonText),
              f.ButtonER->palette().color(QPalette::Disabled, QPalette::ButtonText));
}

} // namespace
