// The Qt window as a view of the station: the designed layout of each mode,
// where it stands on the monitors, what its keys, boxes, drops and fields do.
#include "WindowTestSupport.h"

#include "station/StartupRules.h"
#include "views/qt/Application.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace {

using namespace wintest;

// Both timers throw inside the event loop, so the application has to catch them on the way out of
// the handler. A std::exception is shown by its what() text; a thrown int carries no text and
// arrives as an empty string, yet it still reaches the hook.
TEST(ProgramEntry, ExceptionsEscapingAHandlerAreShown) {
    std::vector<std::string> shown;
    VeloxaApplication::ExceptionBoxHook = [&shown](const std::string& text) { shown.push_back(text); };
    QTimer::singleShot(0, [] { throw std::runtime_error("Access violation at address 00000000"); });
    QTimer::singleShot(0, [] { throw 42; });
    testsupport::WaitUntil([&] {
        QCoreApplication::processEvents();
        return shown.size() >= 2;
    });
    // The hook is static and its lambda refers to the local vector, so it has to be cleared before
    // this test returns. Left in place, a later exception would write to a dead object.
    VeloxaApplication::ExceptionBoxHook = nullptr;
    EXPECT_EQ(shown, (std::vector<std::string>{"Access violation at address 00000000", ""}));
}

class ViewTest : public WindowTest {
protected:
    // The settings file in the scratch home. Tests write it before the window starts to give it a
    // saved position, and look at it after closing to see what was stored.
    fs::path NormalIni() const { return home / "Veloxa_v2.0.ini"; }
};

TEST_F(ViewTest, NormalLayoutHidesTheInstructions) {
    // MakeForm only constructs the window and CreateForm runs its start-up, so the designed size
    // can be seen before the mode's layout replaces it. StartForm does both at once, which would
    // hide that first state.
    TForm1& f = MakeForm();
    EXPECT_EQ(f.size(), QSize(862, 412)) << "designed client area";
    ASSERT_FALSE(f.CreateForm().has_value());
    // The designed height, with the result line's row (20 px).
    EXPECT_EQ(f.size(), QSize(862, 121 + 20));
    EXPECT_EQ(f.minimumSize(), f.maximumSize()) << "the operator cannot resize it";
    // This window is never shown, so isVisible() would be false for every child. isHidden() tells
    // the children that were hidden on purpose from those merely waiting for their parent.
    for (QWidget* w : std::initializer_list<QWidget*>{f.Label(ui::Id::Label1), f.Label(ui::Id::Label2),
                                                      f.Label(ui::Id::Label3), f.Label(ui::Id::Label4)})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_FALSE(f.Group(ui::Id::GroupHW)->isHidden());
    EXPECT_FALSE(f.Edit(ui::Id::EditFile)->isHidden());
    // Without a developer file the developer controls are gone.
    for (QWidget* w : std::initializer_list<QWidget*>{f.Button(ui::Id::ButtonDownload), f.Button(ui::Id::ButtonVerify),
                                                      f.Button(ui::Id::ButtonLD), f.Button(ui::Id::ButtonAuto),
                                                      f.Button(ui::Id::ButtonEW), f.Label(ui::Id::LabelEEinfo),
                                                      f.Check(ui::Id::CheckBoxAutoUpload)})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_TRUE(f.Edit(ui::Id::EditProcessor)->isReadOnly());
    EXPECT_EQ(f.Edit(ui::Id::EditHWKey)->palette().color(QPalette::Base), QColor(255, 255, 0));
    EXPECT_EQ(f.Edit(ui::Id::EditBoot)->palette().color(QPalette::Base),
              QApplication::palette().color(QPalette::Button));
    EXPECT_EQ(Text(f.Edit(ui::Id::EditEEfrom)), "0x0000");
    EXPECT_EQ(Text(f.Edit(ui::Id::EditEEto)), "0x3FFF");
}

TEST_F(ViewTest, PackagesStartTheReducedWindow) {
    // The package entries alone select the mode here: the updater case carries a .hex beside an
    // .exe, the tester case a .tst. The program body in front of them is the same filler in both
    // cases.
    const struct {
        const char* what;
        std::vector<std::string> entries;
        int mode;
    } cases[] = {
        {"updater", {"171211a_unit_v88.hex", "171212a_TKZ.exe"}, modeUpdater},
        {"tester", {"test2.tst"}, modeTester},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path own = home / (std::string(c.what) + ".exe");
        WriteText(own, std::string(700, 'X'));
        // An ASSERT inside a helper returns from the helper only. The wrapper stops this test as
        // well, so that no window is started on a half-written program.
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, c.entries, home.path));
        TForm1& f = StartForm(own);
        ASSERT_EQ(f.Logic().Mode(), c.mode);
        EXPECT_EQ(f.windowTitle().toStdString(), f.Logic().Caption());
        // The updater has a row for its result line; the tester programs nothing.
        EXPECT_EQ(f.size(), QSize(800, c.mode == modeUpdater ? 280 : 260));
        EXPECT_EQ(f.Label(ui::Id::LabelResult)->isHidden(), c.mode == modeTester);
        for (QWidget* w : std::initializer_list<QWidget*>{
                 f.Button(ui::Id::ButtonSetFile), f.Button(ui::Id::ButtonSetFileExe), f.Label(ui::Id::LabelPSWD),
                 f.Edit(ui::Id::EditFile), f.Button(ui::Id::ButtonAuto), f.Button(ui::Id::ButtonSpecial),
                 f.Check(ui::Id::CheckBoxAutoUpload), f.Button(ui::Id::ButtonConnect),
                 f.Check(ui::Id::CheckBoxAutoDisconnect), f.Group(ui::Id::GroupHW), f.Group(ui::Id::GroupSet)})
            EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
        for (QWidget* w : std::initializer_list<QWidget*>{f.Label(ui::Id::Label1), f.Label(ui::Id::Label2),
                                                          f.Label(ui::Id::Label3), f.Label(ui::Id::Label4),
                                                          f.Widget(ui::Id::Bevel1), f.Widget(ui::Id::Bevel4)})
            EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
        EXPECT_EQ(f.Ports()->geometry(), QRect(20, 15, 120, 21));
        EXPECT_EQ(f.Button(ui::Id::ButtonUpload)->geometry(), QRect(170, 13, 600, 25));
        // Both bars are 700 px wide from x = 50, which centres them in the 800 px window. This one
        // covers y 215 to 234 and the other starts at 237, so they don't overlap.
        EXPECT_EQ(f.Bar(ui::Id::ProgressBarTotal)->geometry(), QRect(50, 215, 700, 20));
        EXPECT_EQ(f.Bar(ui::Id::ProgressBarPart)->geometry().topLeft(), QPoint(50, 237)) << "under the thick bar";
        EXPECT_EQ(f.Bar(ui::Id::ProgressBarPart)->width(), 700);
        EXPECT_EQ(f.Label(ui::Id::LabelInfo)->pos(), QPoint(50, 165));
        EXPECT_EQ(f.Label(ui::Id::LabelInfo1)->pos(), QPoint(400, 165));
        // The button is named by the mode.
        f.Tick();
        // The caption is brought up to date by the tick just before. MakeForm switches the
        // window's own timer off, so nothing refreshes the controls unless the test ticks.
        EXPECT_EQ(f.Button(ui::Id::ButtonUpload)->text().toStdString(), c.mode == modeTester ? "Test" : "Upload");
        if (c.mode == modeTester) {
            EXPECT_EQ(Text(f.Label(ui::Id::Label3)), "3)Press Test button");
        }
    }
}

TEST_F(ViewTest, SavedPositionOnAVanishedMonitorComesBack) {
    TForm1& probe = StartForm();
    // Copied by value because the next StartForm destroys this window, and `probe` with it. The
    // frame size is needed, not the client size, since the fitting keeps the whole outer window on
    // the monitors.
    const QSize outer = probe.frameGeometry().size();
    // The test desktop ends at x = 3200, so a window saved at 4000 is pushed left until its right
    // edge touches that border. With an outer width of 862 it would land at 3200 - 862 = 2338. The
    // vertical position was fine and stays 100.
    EXPECT_EQ(probe.FitToMonitors(QRect(4000, 100, outer.width(), outer.height())),
              QRect(3200 - outer.width(), 100, outer.width(), outer.height()));
    WriteText(NormalIni(), "[BOOTLOADER]\nLeft=4000\nTop=100\n");
    TForm1& f = StartForm();
    EXPECT_EQ(f.pos(), QPoint(3200 - outer.width(), 100));
    EXPECT_EQ(f.size(), QSize(862, 141));

    // Closed, it saves where it stands.
    f.move(300, 200);
    // No unit is connected, so closing asks nothing and is accepted. The values are then read back
    // through a fresh IniStore, which proves they reached the file and not just the window's
    // memory.
    EXPECT_TRUE(f.close());
    IniStore ini(NormalIni());
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.Value("BOOTLOADER", "Left"), "300");
    EXPECT_EQ(ini.Value("BOOTLOADER", "Top"), "200");
}

// Placed near the bottom at its folded height, the window moves up when a
// connection unfolds it, rather than growing off the screen.
TEST_F(ViewTest, AWindowThatGrowsStaysOnItsScreen) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    AttachUnit(config, 6);
    // At Top=1000 even the folded 141 px client area would reach row 1140, past the last row,
    // 1023, of this screen. The window is therefore already moved up once at start-up.
    WriteText(NormalIni(), "[BOOTLOADER]\nLeft=100\nTop=1000\n");
    TForm1& f = StartForm();
    ASSERT_EQ(f.frameGeometry().bottom(), 1023) << "fitted at its folded height";
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(6));
    // Unfolding takes the height from 141 to 429, 288 px more. Since the bottom edge already stood
    // on the last row, the top has to rise by as much; only the vertical position may change.
    ASSERT_TRUE(TickUntil([&] { return f.height() == 409 + 20; })) << "unfolded";
    EXPECT_LE(f.frameGeometry().bottom(), 1023);
    EXPECT_EQ(f.x(), 100);
}

// Escape is a key a hand hits by accident: it never closes the window or
// drops the link. Closing on purpose while a unit is connected asks first.
TEST_F(ViewTest, EscapeClosesNothingAndClosingAConnectedWindowAsks) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    AttachUnit(config, 5);
    TForm1& f = StartForm();
    f.show();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(5));
    // Forget whatever connecting may have asked, so that the check below counts only questions
    // raised by Escape.
    asked.clear();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&f, &escape);
    // sendEvent delivers the key at once, but a handler could also post work for later. Running
    // the loop gives a deferred close or disconnect the chance to show up before the checks.
    QApplication::processEvents();
    EXPECT_TRUE(f.isVisible());
    EXPECT_TRUE(f.Logic().LinkOpen());
    EXPECT_TRUE(asked.empty()) << "not even a question";

    // The No has to be queued: with an empty queue the hook answers a yes/no question with Yes,
    // and the window would close here.
    answers = {answerNo};
    EXPECT_FALSE(f.close());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Connection is in procces...\nAre you sure to disconnect now ?");
    EXPECT_FALSE(fs::exists(NormalIni())) << "nothing saved";
    EXPECT_TRUE(f.Logic().LinkOpen());
    answers = {answerYes};
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(fs::exists(NormalIni()));
}

// The real boxes: Enter on any question answers No, and so does Escape.
TEST_F(ViewTest, QuestionsAnswerNoToEnterAndEscape) {
    TForm1& f = StartForm();
    // Without the hook, Ask opens a real message box and blocks in its own event loop until the
    // box is answered.
    f.AnswerHook = nullptr;
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Enter" : "Escape");
        bool pressed = false;
        QTimer press;
        // The timer runs inside the box's event loop, the only place where code can act while Ask
        // blocks. It fires every 10 ms until a box is active, and `pressed` limits it to one key.
        QObject::connect(&press, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || pressed) return;
            pressed = true;
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(box, &down);
        });
        press.start(10);
        const OperatorQuestion q{"Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???", "Warning",
                                 boxYesNoWarning, true};
        EXPECT_EQ(f.Ask(q), answerNo);
        EXPECT_EQ(q.DefaultAnswer(), answerNo);
        EXPECT_TRUE(pressed);
    }
}

// The total goes to the thin bar, the step to the thick one with both in its text.
TEST_F(ViewTest, ProgressTotalGoesToTheThinBar) {
    TForm1& f = StartForm();
    f.show();
    // A copy of the station's screen, altered and handed to Show directly, so drawing is tested
    // without a real programming run.
    StationScreen s = f.Logic().Screen();
    s.progressShown = true;
    s.progressTotal = 300;
    s.progressPhase = 700;
    f.Show(s);
    EXPECT_TRUE(f.Bar(ui::Id::ProgressBarPart)->isVisible());
    EXPECT_TRUE(f.Bar(ui::Id::ProgressBarTotal)->isVisible());
    // The names cross over: ProgressBarPart shows progressTotal and ProgressBarTotal shows
    // progressPhase. Values are in thousandths, so 300 reads as 30 % and 700 as 70 %. Swapping
    // them to match the names would break the intended display.
    EXPECT_EQ(f.Bar(ui::Id::ProgressBarPart)->value(), 300);
    EXPECT_EQ(f.Bar(ui::Id::ProgressBarTotal)->value(), 700);
    EXPECT_EQ(f.Bar(ui::Id::ProgressBarPart)->maximum(), 1000);
    EXPECT_EQ(f.Bar(ui::Id::ProgressBarTotal)->text().toStdString(), "70 %  (total 30 %)");
    EXPECT_EQ(Text(f.Label(ui::Id::LabelInfo1)), "");
    s.progressShown = false;
    s.info = "Power off/on the ignition !";
    f.Show(s);
    EXPECT_FALSE(f.Bar(ui::Id::ProgressBarPart)->isVisible());
    EXPECT_FALSE(f.Bar(ui::Id::ProgressBarTotal)->isVisible());
    EXPECT_EQ(Text(f.Label(ui::Id::LabelInfo1)), "Power off/on the ignition !");
}

// EW is red, bold and italic while it can be pressed, and greys out with ER.
TEST_F(ViewTest, EwKeepsItsRedOnlyWhileEnabled) {
    TForm1& f = StartForm();
    const QPalette p = f.Button(ui::Id::ButtonEW)->palette();
    EXPECT_EQ(p.color(QPalette::Active, QPalette::ButtonText), QColor(255, 0, 0));
    // ER serves as the reference for the normal grey. A red set for every colour group would also
    // colour the disabled button and make it look as if it could be pressed.
    EXPECT_EQ(p.color(QPalette::Disabled, QPalette::ButtonText),
              f.Button(ui::Id::ButtonER)->palette().color(QPalette::Disabled, QPalette::ButtonText));
}

// The processor line of every family is read whole in its field, not cut.
TEST_F(ViewTest, TheProcessorFieldShowsItsWholeText) {
    int com = 52;
    for (const char* profile : {"avr-m328", "avr-m128", "dspic-4011", "sh2-7047"}) {
        SCOPED_TRACE(profile);
        // Drops the previous family's unit; each new one gets its own COM number, from 53 to 56.
        units.clear();
        AttachUnit(sim::Profile(profile), ++com);
        TForm1& f = StartForm();
        f.show();
        ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(com));
        f.Tick();
        const QString text = f.Edit(ui::Id::EditProcessor)->text();
        ASSERT_FALSE(text.isEmpty());
        EXPECT_EQ(text.toStdString(), f.Logic().Screen().unit.processor);
        const QFontMetrics fm(f.Edit(ui::Id::EditProcessor)->font());
        EXPECT_LE(fm.horizontalAdvance(text), f.Edit(ui::Id::EditProcessor)->width() - 8) << text.toStdString();
        // pixelSize() is -1 for a font sized in points, so this also requires the field's font to
        // be set in pixels. Shrinking the text to fit must stop at 8.
        EXPECT_GE(f.Edit(ui::Id::EditProcessor)->font().pixelSize(), 8) << "still legible";
        EXPECT_EQ(f.Edit(ui::Id::EditProcessor)->toolTip(), text);
    }
}

// "/EXEDIR folder" on the command line is where "from EXE" opens.
TEST_F(ViewTest, TheExedirArgumentNamesTheStartFolder) {
    const std::string programFolder = home.path.string();
    // The switch counts only as the first argument, in capitals and with a folder after it;
    // further arguments are ignored. In the other cases the dialog opens in the program's own
    // folder, here the scratch home.
    const struct {
        QStringList args;
        std::string folder;
    } cases[] = {
        {{"veloxa", "/EXEDIR", "/data/fw"}, "/data/fw"},
        {{"veloxa", "/EXEDIR", "/data/fw", "more"}, "/data/fw"},
        {{"veloxa", "/EXEDIR"}, programFolder},
        {{"veloxa", "/exedir", "/data/fw"}, programFolder},
        {{"veloxa", "/data/fw", "/EXEDIR"}, programFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        // MakeForm hands the arguments to the window, so they have to be set before it starts.
        arguments = c.args;
        dialogs.clear();
        TForm1& f = StartForm();
        // No file is queued in chosenFiles, so the dialog hook records the dialog and then cancels
        // it. The start folder is all that is needed.
        f.Button(ui::Id::ButtonSetFileExe)->click();
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].initialDir, c.folder);
    }
}

// The check boxes and the port list are the operator's settings.
TEST_F(ViewTest, ChecksAndPortListSetTheStation) {
    WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n"); // auto-upload is a developer's
    AttachUnit(sim::Profile("avr-m328"), 7);
    TForm1& f = StartForm();
    f.show();
    f.Check(ui::Id::CheckBoxAutoDisconnect)->click();
    f.Check(ui::Id::CheckBoxAutoUpload)->click();
    EXPECT_TRUE(f.Logic().State().autoDisconnect);
    EXPECT_TRUE(f.Logic().State().autoUpload);
    f.Check(ui::Id::CheckBoxAutoDisconnect)->click();
    EXPECT_FALSE(f.Logic().State().autoDisconnect);
    ASSERT_TRUE(TickUntil([&] { return f.Ports()->findData(7) >= 0; }));
    f.Ports()->setCurrentIndex(f.Ports()->findData(7));
    // Qt emits activated() only when a user picks an entry, not on setCurrentIndex(), so the test
    // emits it to stand for the operator's choice.
    emit f.Ports()->activated(f.Ports()->currentIndex());
    EXPECT_EQ(f.Logic().State().comPort, 7);
}

// A HEX or S-record file dropped on the window is chosen as the Open File
// dialog chooses it, checks included; other drops are refused.
TEST_F(ViewTest, ADroppedFirmwareFileFillsTheFileField) {
    sim::UnitConfig config = sim::Profile("avr-m328");
    config.fuses[1] = 0xFC;
    config.info = InfoBlock(0xA5);
    AttachUnit(config, 23);
    TForm1& f = StartForm();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(23));
    // Follows Qt's order: the drop is sent only if the drag was accepted on entering. The result
    // tells whether the drag was accepted, not whether the file was chosen.
    auto drop = [&](const std::vector<fs::path>& files) {
        QMimeData data;
        QList<QUrl> urls;
        for (const fs::path& file : files) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f, &event);
        return true;
    };
    const fs::path newer = home / "171212b_demo_ign.mot";
    // Just a header and an end record, without data: enough for the file to be chosen.
    WriteText(newer, "S00600004844521B\nS9030000FC\n");
    EXPECT_TRUE(drop({newer}));
    EXPECT_EQ(f.Logic().State().currentFile, newer.string());
    EXPECT_EQ(Text(f.Edit(ui::Id::EditFile)), newer.string());

    const fs::path notes = home / "notes.txt";
    WriteText(notes, "x");
    EXPECT_FALSE(drop({notes}));
    EXPECT_FALSE(drop({newer, newer})) << "one file at a time";
    EXPECT_EQ(f.Logic().State().currentFile, newer.string());

    // Another unit's file asks as the dialog does; No keeps the old choice.
    const fs::path other = home / "171212a_tci_m64.hex";
    WriteText(other, IntelHex({1}));
    answers = {answerNo};
    asked.clear();
    // True although the file is turned down: the drag is accepted for a single .hex, and the
    // question about the name comes only with the drop.
    EXPECT_TRUE(drop({other}));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Name of HEX doesn't correspond HW Key !!!\nChoose anyway ???");
    EXPECT_EQ(Text(f.Edit(ui::Id::EditFile)), newer.string());
}

// The program itself: a copy carrying a package starts in that package's mode.
TEST_F(ViewTest, ProgramCopiesStartInTheModeOfTheirPackage) {
    const fs::path builder = home / "171212a_veloxa.exe";
    fs::copy_file(VELOXA_PROGRAM, builder);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(64, 0x5A)));

    // The special updater, built by the window's own button.
    TForm1& f = StartForm(builder);
    f.show();
    f.Edit(ui::Id::EditFile)->setText(QString::fromStdString(firmware.string()));
    f.Button(ui::Id::ButtonSpecial)->click();
    // The build goes on across ticks and includes copying the whole program, hence 20 seconds in
    // place of the usual 4.
    ASSERT_TRUE(TickUntil([&] { return !f.Logic().UpdaterBuilding(); }, 20000));
    EXPECT_TRUE(asked.empty()) << (asked.empty() ? "" : asked[0].text);
    EXPECT_EQ(f.Logic().StatusLine(), "UPLOADER succesfully created");
    EXPECT_EQ(f.Label(ui::Id::LabelInfo)->palette().color(QPalette::Window), QColor(0, 255, 0));
    EXPECT_TRUE(f.Label(ui::Id::LabelCreateList)->isVisible());
    const fs::path updater = home / "171211a_demo_ign_uploader.exe";
    EXPECT_EQ(Text(f.Label(ui::Id::LabelCreateList)), "0x1010(AVR ignition demo unit) \nSaved as " + updater.string());
    ASSERT_TRUE(fs::exists(updater));

    const fs::path tester = home / "tester.exe";
    fs::copy_file(VELOXA_PROGRAM, tester);
    ASSERT_NO_FATAL_FAILURE(AppendPackage(tester, {"test2.tst"}, home.path));

    // The build mark in a caption comes from the builder's file name: 171212a, while tester.exe
    // has none and shows it empty. The updater keeps its builder's 171212a, although its own name
    // starts with the firmware's 171211a.
    const std::pair<fs::path, std::string> runs[] = {
        {builder, "mode=0\ncaption=Veloxa 2.0 REV       /build:171212a/\n"},
        {updater, "mode=1\ncaption=Veloxa 2.0      /build:171212a/      (included: 171211a_demo_ign.hex)\n"},
        {tester, "mode=2\ncaption=Veloxa FUSE TESTER       /build:/\n"},
    };
    for (const auto& [path, expected] : runs) {
        SCOPED_TRACE(path.filename().string());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Lets the child process start without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QString::fromStdString(path.string()), {QStringLiteral("--print-mode")});
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitCode(), 0);
        EXPECT_EQ(p.readAllStandardOutput().toStdString(), expected);
    }
}

} // namespace
