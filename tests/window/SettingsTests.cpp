// The settings file, its defaults, and the window's place on the monitors.
#include "WindowTestSupport.h"
#include "window/StartupRules.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

namespace {

using namespace wintest;

// A text counts only when it is one whole decimal integer that fits an int; blanks around it and a
// single leading sign are allowed. The default passed here is -1, which no readable row expects,
// so a row ending in -1 shows that the default was taken.
TEST(SettingNumber, DecimalIntegersOrTheDefault) {
    struct Case {
        const char* text;
        bool present;
        int expected;
    };
    // The row {"12", false} has a readable text and still gives the default: the presence flag
    // wins over the text. 99999999999 is above 2147483647, the largest 32-bit int, and is refused
    // rather than cut to its low bits.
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

TEST(FitRectToMonitors, MovesOntoTheMonitorItSticksOutOfLeast) {
    // Two monitors side by side, each as left, top, right, bottom: 1280x1024, then 1920x1080
    // starting at x 1280.
    const std::vector<ScreenRect> two = {{0, 0, 1280, 1024}, {1280, 0, 3200, 1080}};
    struct Case {
        const char* what;
        ScreenRect in, out;
    };
    // The window at 4000 is 870 wide, so it must end at 3200 and start at 2330. The tie spans 1180
    // to 1380, 100 px on each side of the border at 1280, and moves left to 1080. The one from
    // -100 to 1500 sticks out of the first monitor by 320 px and of the second by 1380, so the
    // first takes it and cuts it to 1280.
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

// Both helpers deal with files under home that a start reads, so a test has to plant them before
// it calls StartForm.
class SettingsTest : public WindowTest {
protected:
    fs::path NormalIni() const { return home / "Veloxa_v2.0.ini"; }
    // This text gives TestLevel 5. Without the file a saved Auto=1 comes back as 0, so tests of
    // the AUTO states need it.
    void DeveloperLevel() { WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n"); }
};

TEST_F(SettingsTest, CloseSavesAndStartRestoresEveryKey) {
    DeveloperLevel();
    TForm1& f = StartForm();
    // The port, the AUTO state, both flags and the file all differ from their defaults (1, 0, 0, 0
    // and empty), so a key lost on the way out or back in shows up.
    f.ComPort = 7;
    f.AutoState = 2;
    f.AutoDisconnect = 1;
    f.AutoUpload = 1;
    f.CurrentFile = "/data/fw/171211a_demo_ign.hex";
    f.move(300, 200);
    // The settings are written when the window accepts closing, so the file can be read only after
    // this succeeds.
    ASSERT_TRUE(f.close());

    QSettings ini(QString::fromStdString(NormalIni().string()), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("BOOTLOADER"));
    const std::pair<const char*, int> numbers[] = {{"Left", 300}, {"Top", 200},          {"ComPort", 7},
                                                   {"Auto", 2},   {"AutoDisconnect", 1}, {"AutoUpload", 1}};
    // A missing key reads as 0, and none of the expected numbers is 0, so an absent key cannot
    // pass.
    for (const auto& [key, value] : numbers)
        EXPECT_EQ(ini.value(QString::fromUtf8(key)).toString().toInt(), value) << key;
    // The saved size is that of the outer frame, not of the client area.
    EXPECT_EQ(ini.value(QStringLiteral("Width")).toInt(), f.frameGeometry().width());
    EXPECT_EQ(ini.value(QStringLiteral("Height")).toInt(), f.frameGeometry().height());
    EXPECT_EQ(ini.value(QStringLiteral("Dir")).toString().toStdString(), "/data/fw/171211a_demo_ign.hex");

    TForm1& g = StartForm();
    EXPECT_EQ(g.pos(), QPoint(300, 200));
    EXPECT_EQ(g.ComPort, 7);
    EXPECT_EQ(g.AutoState, 2);
    EXPECT_EQ(g.AutoDisconnect, 1);
    EXPECT_EQ(g.AutoUpload, 1);
    EXPECT_EQ(g.CurrentFile, "/data/fw/171211a_demo_ign.hex");
    EXPECT_TRUE(g.CheckBoxAutoDisconnect->isChecked());
    EXPECT_TRUE(g.CheckBoxAutoUpload->isChecked());
    // AUTO on and not connected: the field shows the detection, read-only.
    EXPECT_TRUE(g.EditFile->isReadOnly());
    // The tick puts the detection text into the field. CurrentFile must still hold the path
    // afterwards, or the next close would save the detection text as Dir.
    g.Tick();
    EXPECT_EQ(Text(g.EditFile), "...automatic detection of actual version...");
    EXPECT_EQ(g.CurrentFile, "/data/fw/171211a_demo_ign.hex")
        << "detection texts are not the operator's file";
    EXPECT_FALSE(g.LinkOpen()) << "only AUTO state 1 connects at start";
}

// Saving through a link replaces the link; its target (a device node when
// run as root) is never written, and a device in the file's place stays so.
TEST_F(SettingsTest, SavingNeverWritesThroughALinkOrIntoADevice) {
    const fs::path target = home / "elsewhere.ini";
    WriteText(target, "[BOOTLOADER]\nComPort=4\n");
    fs::create_symlink(target, NormalIni());
    TForm1& f = StartForm();
    EXPECT_EQ(f.ComPort, 4) << "read through the link";
    f.ComPort = 6;
    ASSERT_TRUE(f.close());
    EXPECT_EQ(ReadText(target), "[BOOTLOADER]\nComPort=4\n");
    EXPECT_FALSE(fs::is_symlink(NormalIni()));
    QSettings ini(QString::fromStdString(NormalIni().string()), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("BOOTLOADER/ComPort")).toInt(), 6);

    // Second round, with a device behind the link. Bytes written to /dev/null vanish without an
    // error, so a save through the link would lose the settings silently.
    fs::remove(NormalIni());
    fs::create_symlink("/dev/null", NormalIni());
    TForm1& g = StartForm();
    g.ComPort = 8;
    ASSERT_TRUE(g.close());
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_FALSE(fs::is_symlink(NormalIni())) << "the link to the device was replaced by a file";
}

TEST_F(SettingsTest, MissingOrNonNumericValuesGiveTheDefaults) {
    // Top, AutoUpload and Dir are missing, the others are present but unreadable, and both kinds
    // must end in the defaults. Left=12abc must not load as 12.
    WriteText(NormalIni(), "[BOOTLOADER]\nLeft=12abc\nComPort=abc\nAuto=\nAutoDisconnect=1x\n");
    TForm1& f = StartForm();
    EXPECT_EQ(f.pos(), QPoint(192, 107)) << "the designed position";
    EXPECT_EQ(f.ComPort, 1);
    EXPECT_EQ(f.AutoState, 0);
    EXPECT_EQ(f.AutoDisconnect, 0);
    EXPECT_EQ(f.AutoUpload, 0);
    EXPECT_TRUE(f.CurrentFile.empty());
    EXPECT_FALSE(f.CheckBoxAutoDisconnect->isChecked());
    EXPECT_FALSE(f.EditFile->isReadOnly());
}

TEST_F(SettingsTest, UpdaterKeepsItsOwnFile) {
    WriteText(NormalIni(), "[BOOTLOADER]\nComPort=4\n");
    const std::string before = ReadText(NormalIni());
    const fs::path own = home / "updater.exe";
    // The content is arbitrary; what makes this an updater is the package appended behind it, with
    // a firmware entry and a marked build entry.
    WriteText(own, "program");
    ASSERT_NO_FATAL_FAILURE(AppendPackage(own, {"171211a_demo_ign.hex", "171212a_TKZ.exe"}, home.path));
    TForm1& f = StartForm(own);
    EXPECT_EQ(f.ComPort, 1) << "the normal tool's settings are not read";
    f.ComPort = 9;
    ASSERT_TRUE(f.close());
    EXPECT_EQ(ReadText(NormalIni()), before);
    QSettings ini(QString::fromStdString((home / "Veloxa_v2.0_included.ini").string()), QSettings::IniFormat);
    EXPECT_EQ(ini.value(QStringLiteral("BOOTLOADER/ComPort")).toInt(), 9);
    // Nothing in this test sets AutoDisconnect. The 1 comes from the updater's start, and closing
    // saves it like any other value.
    EXPECT_EQ(ini.value(QStringLiteral("BOOTLOADER/AutoDisconnect")).toInt(), 1) << "the updater's override";
}

TEST_F(SettingsTest, AutoConnectsAtStartOnlyForDevelopers) {
    AttachUnit(sim::Profile("avr-m328"), 3);
    // The unit sits on the saved port 3, the same setup that connects in the second half, so the
    // closed link below comes from the missing developer file alone.
    WriteText(NormalIni(), "[BOOTLOADER]\nComPort=3\nAuto=1\n");
    {
        TForm1& f = StartForm();
        EXPECT_EQ(f.AutoState, 0);
        EXPECT_FALSE(f.LinkOpen());
        EXPECT_FALSE(f.EditFile->isReadOnly()) << "the file stays the operator's to choose";
        EXPECT_TRUE(f.ButtonSetFile->isEnabled());
        ASSERT_TRUE(f.close());
        QSettings ini(QString::fromStdString(NormalIni().string()), QSettings::IniFormat);
        EXPECT_EQ(ini.value(QStringLiteral("BOOTLOADER/Auto")).toInt(), 0);
    }
    // Closing the first window saved Auto=0, so the file has to be planted again before the
    // developer's start.
    WriteText(NormalIni(), "[BOOTLOADER]\nComPort=3\nAuto=1\n");
    DeveloperLevel();
    TForm1& g = StartForm();
    EXPECT_EQ(g.TestLevel, 5);
    EXPECT_TRUE(g.LinkOpen());
    EXPECT_EQ(g.AutoState, 1);
    EXPECT_FALSE(g.ComboBoxComPort->isEnabled());
}

TEST_F(SettingsTest, SavedPositionOnAVanishedMonitorComesBack) {
    TForm1& probe = StartForm();
    // Fitting works on the outer frame, so the expected place is worked out from its real width
    // and not from the 862 px client area.
    const QSize outer = probe.frameGeometry().size();
    EXPECT_EQ(probe.FitToMonitors(QRect(4000, 100, outer.width(), outer.height())),
              QRect(3200 - outer.width(), 100, outer.width(), outer.height()));
    // Only the position is planted; the size checked at the end is the folded client area of a
    // normal start.
    WriteText(NormalIni(), "[BOOTLOADER]\nLeft=4000\nTop=100\n");
    TForm1& f = StartForm();
    EXPECT_EQ(f.pos(), QPoint(3200 - outer.width(), 100));
    EXPECT_EQ(f.size(), QSize(862, 141));
}

// Placed near the bottom at its folded height, the window moves up when a
// connection unfolds it, rather than growing off the screen.
TEST_F(SettingsTest, AWindowThatGrowsStaysOnItsScreen) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    AttachUnit(config, 6);
    // At Top=1000 even the folded client height of 141 px would reach past row 1023, so the start
    // has to move the window up.
    WriteText(NormalIni(), "[BOOTLOADER]\nLeft=100\nTop=1000\n");
    TForm1& f = StartForm();
    // QRect::bottom() is top + height - 1, so 1023 is the last row of a monitor 1024 px high.
    ASSERT_EQ(f.frameGeometry().bottom(), 1023) << "fitted at its folded height";
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(6));
    ASSERT_TRUE(TickUntil([&] { return f.height() == f.FullClientHeight; })) << "unfolded";
    EXPECT_LE(f.frameGeometry().bottom(), 1023);
    // Growing may change only the vertical place.
    EXPECT_EQ(f.x(), 100);
}

TEST_F(SettingsTest, ClosingDuringAnOperationAsksFirst) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC; // locked
    sim::VirtualUnit& unit = AttachUnit(config, 4);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(2048, 0x11)));
    TForm1& f = StartForm();
    f.CurrentFile = firmware.string();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(4));
    unit.HoldAnswers(true); // the upload stays under way until the window is closed
    f.Upload(f.ButtonUpload);
    // Both conditions are needed: the request must have reached state 2 and the channel must be
    // busy, so that the close below really falls into a running operation.
    ASSERT_TRUE(TickUntil([&] { return f.UploadRequest == 2 && f.Channel().Busy.load(); }));

    // The scripted answer replaces the operator, and asked records each question. It is cleared so
    // that the count below covers the close alone.
    answers = {answerNo};
    asked.clear();
    EXPECT_FALSE(f.close());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Connection is in procces...\nAre you sure to disconnect now ?");
    EXPECT_EQ(asked[0].style, boxYesNoWarning);
    // Saving belongs to an accepted close; a refused one must leave no file behind.
    EXPECT_FALSE(fs::exists(NormalIni())) << "nothing saved";
    EXPECT_TRUE(f.Channel().Busy.load()) << "the upload goes on";

    answers = {answerYes};
    // The unit still holds back its answers here, so closing must not depend on the upload coming
    // to an end.
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(fs::exists(NormalIni()));
}

// Escape is a key a hand hits by accident: it never closes the window or
// drops the link. Closing on purpose while a unit is connected asks first.
TEST_F(SettingsTest, EscapeClosesNothingAndClosingAConnectedWindowAsks) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    AttachUnit(config, 5);
    TForm1& f = StartForm();
    // isVisible() is false for a window that was never shown, so without this the check after
    // Escape could not pass.
    f.show();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(5));
    asked.clear();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers the key at once; processEvents then runs whatever the key may have
    // queued, so a delayed close would be seen too.
    QApplication::sendEvent(&f, &escape);
    QApplication::processEvents();
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.LinkOpen());
    EXPECT_TRUE(asked.empty()) << "not even a question";

    answers = {answerNo};
    EXPECT_FALSE(f.close());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Connection is in procces...\nAre you sure to disconnect now ?");
    EXPECT_TRUE(f.LinkOpen());
    answers = {answerYes};
    EXPECT_TRUE(f.close());
}

// The real boxes: Enter on any question answers No, and so does Escape.
TEST_F(SettingsTest, QuestionsAnswerNoToEnterAndEscape) {
    TForm1& f = StartForm();
    // Without the hook AskOperator opens a real message box and blocks until it is closed.
    f.AnswerHook = nullptr;
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Enter" : "Escape");
        bool pressed = false;
        QTimer press;
        // The timer goes on firing inside the box's own event loop. Ticks before the box is up do
        // nothing, and pressed lets just one key through, so a late tick cannot press again.
        QObject::connect(&press, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || pressed) return;
            pressed = true;
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(box, &down);
        });
        // Started before the question, because AskOperator does not return until the key has
        // closed the box.
        press.start(10);
        EXPECT_EQ(f.AskOperator("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???", "Warning",
                                boxYesNoWarning),
                  answerNo);
        EXPECT_TRUE(pressed);
    }
}

} // namespace
