// Start-up: the run mode from the appended package, captions, the build mark,
// the mode layouts and the ways start-up ends the process.
#include "WindowTestSupport.h"
#include "window/Application.h"
#include "window/StartupRules.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <stdexcept>

namespace {

using namespace wintest;

// The updater mode needs both a firmware name and a build mark; in each row where one of them is
// empty, the mode is another. The two entries may come in either order.
TEST(PackageScan, EntriesDecideModeFirmwareAndBuildMark) {
    struct Case {
        const char* what;
        std::vector<PackageEntryName> entries;
        int mode;
        const char* hex;
        const char* mark;
    };
    // A name qualifies by its first characters: six digits, then a small letter or an at sign. The
    // firmware may leave the mark out, as 171211_unit.hex does, but 17121a has a digit too few and
    // a capital A is refused. A tester entry counts only while firmware and build do not make an
    // updater. A later fw.hex wipes out the good name before it, and the flag true marks a
    // directory, which is skipped.
    const Case cases[] = {
        {"firmware then build",
         {{"171211a_unit_v88.hex"}, {"171212a_TKZ.exe"}},
         modeUpdater,
         "171211a_unit_v88.hex",
         "171212a"},
        {"build then firmware",
         {{"171212a_TKZ.exe"}, {"171211a_unit_v88.hex"}},
         modeUpdater,
         "171211a_unit_v88.hex",
         "171212a"},
        {"build entry without mark",
         {{"171211a_unit_v88.hex"}, {"tool.exe"}},
         modeNormal,
         "171211a_unit_v88.hex",
         ""},
        {"firmware without letter",
         {{"171211_unit.hex"}, {"171212a_TKZ.exe"}},
         modeUpdater,
         "171211_unit.hex",
         "171212a"},
        {"five digits", {{"17121a_unit.hex"}, {"171212a_TKZ.exe"}}, modeNormal, "", "171212a"},
        {"capital letter", {{"171211A_unit.hex"}, {"171212a_TKZ.exe"}}, modeNormal, "", "171212a"},
        {"at sign, .mot",
         {{"171211@_unit.mot"}, {"171212@_TKZ.exe"}},
         modeUpdater,
         "171211@_unit.mot",
         "171212@"},
        {"tester only", {{"test2.tst"}}, modeTester, "", ""},
        {"tester with firmware and build",
         {{"test2.tst"}, {"171211a_u.hex"}, {"171212a_TKZ.exe"}},
         modeUpdater,
         "171211a_u.hex",
         "171212a"},
        {"the last firmware entry decides",
         {{"171211a_u.hex"}, {"fw.hex"}, {"171212a_TKZ.exe"}},
         modeNormal,
         "",
         "171212a"},
        {"directories are not looked at",
         {{"171211a_u.hex", true}, {"171212a_TKZ.exe"}},
         modeNormal,
         "",
         "171212a"},
    };
    // Name and mark are checked in the normal rows too: a build entry without a mark still leaves
    // the firmware name in the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PackageScan s = ScanPackageEntries(c.entries);
        EXPECT_EQ(s.runMode, c.mode);
        EXPECT_EQ(s.hexName, c.hex);
        EXPECT_EQ(s.buildMark, c.mark);
    }
}

// Other tests build the title they expect with these same functions, so a changed blank would pass
// there. The literal texts here pin the spacing down.
TEST(Captions, KeepTheirExactSpacing) {
    EXPECT_EQ(NormalCaption("171212a"), "Veloxa 2.0 REV       /build:171212a/");
    EXPECT_EQ(UpdaterCaption("171212a", "171211a_unit.hex"),
              "Veloxa 2.0      /build:171212a/      (included: 171211a_unit.hex)");
    // The tester's package carries no build entry, so its mark is empty and the slashes stay next
    // to each other.
    EXPECT_EQ(TesterCaption(""), "Veloxa FUSE TESTER       /build:/");
}

TEST(ProgramEntry, ExceptionsEscapingAHandlerAreShown) {
    std::vector<std::string> shown;
    VeloxaApplication::ExceptionBoxHook = [&shown](const std::string& text) { shown.push_back(text); };
    // Timers of 0 ms run from processEvents, so both exceptions leave a handler inside the event
    // loop and not the test body.
    QTimer::singleShot(0, [] { throw std::runtime_error("Access violation at address 00000000"); });
    // An int has no what(), so the box is shown with an empty text rather than being left out.
    QTimer::singleShot(0, [] { throw 42; });
    testsupport::WaitUntil([&] {
        QCoreApplication::processEvents();
        return shown.size() >= 2;
    });
    // The hook holds a reference to the local shown and must be gone before the test returns.
    VeloxaApplication::ExceptionBoxHook = nullptr;
    EXPECT_EQ(shown, (std::vector<std::string>{"Access violation at address 00000000", ""}));
}

class StartupTest : public WindowTest {};

TEST_F(StartupTest, NormalModeTakesTheBuildMarkFromTheProgramName) {
    // The mark must be followed directly by the underscore: 171212ab has one character too many
    // and falls back to 010101@, as a name without any mark does. A seventh digit, as in 1712121,
    // is accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"171212a_tool.exe", "171212a"},
        {"tool.exe", "010101@"},
        {"1712121_tool.exe", "1712121"},
        {"171212ab_tool.exe", "010101@"},
    };
    for (const auto& [name, mark] : cases) {
        SCOPED_TRACE(name);
        const fs::path own = home / name;
        // A file without any package starts in normal mode. That differs from a file whose package
        // gives no mode, which ends the process.
        WriteText(own, "program");
        TForm1& f = StartForm(own);
        EXPECT_EQ(RunMode, modeNormal);
        EXPECT_EQ(BuildMark, mark);
        EXPECT_EQ(f.windowTitle().toStdString(), NormalCaption(mark));
    }
    EXPECT_TRUE(asked.empty());
}

TEST_F(StartupTest, NormalLayoutHidesTheInstructions) {
    // MakeForm leaves out CreateForm, so the designed size can be checked before start-up folds
    // the window.
    TForm1& f = MakeForm();
    EXPECT_EQ(f.size(), QSize(862, 412)) << "designed client area";
    // CreateForm returns an exit code when start-up has to end the process; an empty optional
    // means that it goes on.
    ASSERT_FALSE(f.CreateForm().has_value());
    EXPECT_EQ(f.NormalClientWidth, 862);
    // The designed heights, each with the result line's row (20 px).
    EXPECT_EQ(f.CompactClientHeight, 121 + 20);
    EXPECT_EQ(f.FullClientHeight, 409 + 20);
    EXPECT_EQ(f.UpdaterClientHeight, 260 + 20);
    // Start-up leaves the window folded: 121 + 20 = 141.
    EXPECT_EQ(f.size(), QSize(862, 141));
    EXPECT_EQ(f.minimumSize(), f.maximumSize()) << "the operator cannot resize it";
    // isHidden() tells whether the widget itself is hidden, so the check does not depend on the
    // window being shown.
    for (QWidget* w : std::initializer_list<QWidget*>{f.Label1, f.Label2, f.Label3, f.Label4})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_FALSE(f.GroupHW->isHidden());
    EXPECT_FALSE(f.EditFile->isHidden());
    // Without a developer file the developer controls are gone.
    for (QWidget* w : std::initializer_list<QWidget*>{f.ButtonDownload, f.ButtonVerify, f.ButtonLD, f.ButtonAuto, f.ButtonEW,
                                                      f.LabelEEinfo, f.CheckBoxAutoUpload})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_TRUE(f.EditProcessor->isReadOnly());
    EXPECT_EQ(f.EditHWKey->palette().color(QPalette::Base), QColor(255, 255, 0));
    EXPECT_EQ(f.EditBoot->palette().color(QPalette::Base), TForm1::ButtonFace());
    EXPECT_EQ(f.Status().Priority(), 0);
    EXPECT_EQ(f.FormReady, 1);
}

TEST_F(StartupTest, PackagesStartUpdaterAndTesterWithTheReducedWindow) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        int mode;
        const char* caption;
    };
    // Entries may lie in the package's root or in a KAVEX folder, and the folder does not appear
    // in the caption.
    const Case cases[] = {
        {"updater",
         {"171211a_unit_v88.hex", "171212a_TKZ.exe"},
         modeUpdater,
         "Veloxa 2.0      /build:171212a/      (included: 171211a_unit_v88.hex)"},
        {"updater inside KAVEX",
         {"KAVEX\\171211a_unit_v88.hex", "KAVEX\\171212a_TKZ.exe"},
         modeUpdater,
         "Veloxa 2.0      /build:171212a/      (included: 171211a_unit_v88.hex)"},
        {"tester", {"test2.tst"}, modeTester, "Veloxa FUSE TESTER       /build:/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path own = home / (std::string(c.what) + ".exe");
        // The 700 bytes stand in for the program; start-up has to find the package behind them.
        WriteText(own, std::string(700, 'X'));
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, c.entries, home.path));
        TForm1& f = StartForm(own);
        EXPECT_EQ(RunMode, c.mode);
        EXPECT_EQ(f.windowTitle().toStdString(), c.caption);
        EXPECT_TRUE(asked.empty());
        // The updater has a row for its result line; the tester programs nothing.
        EXPECT_EQ(f.size(), QSize(800, c.mode == modeUpdater ? 280 : 260));
        EXPECT_EQ(f.LabelResult->isHidden(), c.mode == modeTester);
        // In both modes the controls for choosing a file, for connecting by hand and for the
        // settings are gone. What remains is the port, one button, the progress and the
        // instructions.
        for (QWidget* w : std::initializer_list<QWidget*>{
                 f.ButtonSetFile, f.ButtonSetFileExe, f.LabelPSWD, f.EditFile, f.ButtonAuto, f.ButtonSpecial,
                 f.CheckBoxAutoUpload, f.ButtonConnect, f.CheckBoxAutoDisconnect, f.GroupHW, f.GroupSet})
            EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
        for (QWidget* w :
             std::initializer_list<QWidget*>{f.Label1, f.Label2, f.Label3, f.Label4, f.Bevel1, f.Bevel4})
            EXPECT_FALSE(w->isHidden()) << w->objectName().toStdString();
        EXPECT_EQ(f.ComboBoxComPort->geometry(), QRect(20, 15, 120, 21));
        EXPECT_EQ(f.ButtonUpload->geometry(), QRect(170, 13, 600, 25));
        // The thick bar covers rows 215 to 234, so the thin one at 237 follows with a gap of 2 px.
        EXPECT_EQ(f.ProgressBarTotal->geometry(), QRect(50, 215, 700, 20));
        EXPECT_EQ(f.ProgressBarPart->geometry().topLeft(), QPoint(50, 237)) << "under the thick bar";
        EXPECT_EQ(f.ProgressBarPart->width(), 700);
        EXPECT_EQ(f.LabelInfo->pos(), QPoint(50, 165));
        EXPECT_EQ(f.LabelInfo1->pos(), QPoint(400, 165));
        // Overrides of the loaded settings.
        EXPECT_EQ(f.AutoDisconnect, 1);
        EXPECT_EQ(f.AutoUpload, 1);
        EXPECT_EQ(f.AutoState, 0);
        // No path is taken over from the settings: the firmware belongs to the package.
        EXPECT_TRUE(f.CurrentFile.empty());
        // The first render names the button by the mode.
        f.RenderUnitData();
        EXPECT_EQ(f.ButtonUpload->text().toStdString(), c.mode == modeTester ? "Test" : "Upload");
        if (c.mode == modeTester) {
            EXPECT_EQ(Text(f.Label3), "3)Press Test button");
        }
    }
}

TEST_F(StartupTest, PackagesThatGiveNoModeEndTheProcess) {
    // The first package has no build mark and the second no valid firmware name. The third has two
    // good names, but in a folder that is neither the root nor KAVEX.
    const std::vector<std::vector<std::string>> packages = {
        {"171211a_unit_v88.hex", "tool.exe"},
        {"171211A_unit.hex", "171212a_TKZ.exe"},
        {"OTHER\\171211a_unit_v88.hex", "OTHER\\171212a_TKZ.exe"},
    };
    int n = 0;
    for (const auto& entries : packages) {
        SCOPED_TRACE(n);
        // The number gives each round a program file of its own, so no package is appended to an
        // earlier one.
        const fs::path own = home / ("bad" + std::to_string(n++) + ".exe");
        WriteText(own, "program");
        ASSERT_NO_FATAL_FAILURE(AppendPackage(own, entries, home.path));
        asked.clear();
        TForm1& f = MakeForm(own);
        // The exit code is 0 although an error was shown; a program file that cannot be opened
        // gives 1 instead.
        EXPECT_EQ(f.CreateForm(), std::optional<int>(0));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].text, "Application is corrupted !!!");
        EXPECT_EQ(asked[0].caption, "Error");
        EXPECT_EQ(asked[0].style, boxOkError);
        EXPECT_TRUE(asked[0].modalOpen) << "through AskOperator";
        // The refused start must stop before the form is marked ready.
        EXPECT_EQ(f.FormReady, 0);
    }
}

TEST_F(StartupTest, AMissingProgramFileEndsWithExitCodeOne) {
    TForm1& f = MakeForm(home / "gone.exe");
    EXPECT_EQ(f.CreateForm(), std::optional<int>(1));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Can't open myself !");
    EXPECT_EQ(asked[0].caption, "Error");
    EXPECT_EQ(asked[0].style, boxOk);
    EXPECT_FALSE(asked[0].modalOpen) << "a box of its own, not AskOperator";
}

TEST_F(StartupTest, MarkerFileSkipsVerification) {
    TForm1& plain = StartForm();
    EXPECT_FALSE(SkipVerify);
    EXPECT_EQ(plain.windowTitle().toStdString().find("<non verify>"), std::string::npos);
    // The marker is an empty file, so its presence alone switches verification off. It is written
    // between the two starts because each start looks for it anew.
    WriteText(home / "drive_c" / "Test_Tovik_tkz.txt", "");
    TForm1& marked = StartForm();
    EXPECT_TRUE(SkipVerify);
    EXPECT_EQ(marked.windowTitle().toStdString(), NormalCaption("171212a") + " <non verify>");
}

// The built program, copied and given a package, finds it in its own file.
TEST_F(StartupTest, ProgramCopiesStartInTheModeOfTheirPackage) {
    const fs::path builder = home / "171212a_veloxa.exe";
    // A copy of the real program is needed, since the result is run as a process further down.
    fs::copy_file(VELOXA_PROGRAM, builder);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(64, 0x5A)));

    // The special updater, built by the window itself.
    TForm1& f = StartForm(builder);
    f.CurrentFile = firmware.string();
    // The build goes on after the call that starts it, so the checks below have to wait for its
    // end.
    ASSERT_NO_FATAL_FAILURE(BuildUpdaterAndWait());
    EXPECT_TRUE(asked.empty()) << (asked.empty() ? "" : asked[0].text);
    EXPECT_EQ(f.StatusLine, "UPLOADER succesfully created");
    EXPECT_EQ(f.StatusColour, QColor(0, 255, 0));
    EXPECT_FALSE(f.LabelCreateList->isHidden());
    // The updater is saved next to the firmware, under the firmware's name without its extension
    // and with _uploader.exe added.
    const fs::path updater = home / "171211a_demo_ign_uploader.exe";
    EXPECT_EQ(Text(f.LabelCreateList), "0x1010(AVR ignition demo unit) \nSaved as " + updater.string());
    ASSERT_TRUE(fs::exists(updater));

    const fs::path tester = home / "tester.exe";
    fs::copy_file(VELOXA_PROGRAM, tester);
    ASSERT_NO_FATAL_FAILURE(AppendPackage(tester, {"test2.tst"}, home.path));

    // The three copies differ in what follows the program: no package, firmware with a build
    // entry, or a tester entry. The modes 0, 1 and 2 follow from that.
    const std::pair<fs::path, std::string> runs[] = {
        {builder, "mode=0\ncaption=Veloxa 2.0 REV       /build:171212a/\n"},
        {updater, "mode=1\ncaption=Veloxa 2.0      /build:171212a/      (included: 171211a_demo_ign.hex)\n"},
        {tester, "mode=2\ncaption=Veloxa FUSE TESTER       /build:/\n"},
    };
    for (const auto& [path, expected] : runs) {
        SCOPED_TRACE(path.filename().string());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen platform lets Qt start without a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QString::fromStdString(path.string()), {QStringLiteral("--print-mode")});
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitCode(), 0);
        // The whole output is compared, so any additional line fails the test as well.
        EXPECT_EQ(p.readAllStandardOutput().toStdString(), expected);
    }
}

// Building an updater takes seconds: the window goes on answering, says
// what it does, and never replaces an earlier updater without asking.
TEST_F(StartupTest, UpdaterIsBuiltAsideAndAnOldOneIsReplacedOnlyWhenAllowed) {
    const fs::path builder = home / "171212a_veloxa.exe";
    fs::copy_file(VELOXA_PROGRAM, builder);
    const fs::path firmware = home / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(std::vector<uint8_t>(64, 0x5A)));
    const fs::path updater = home / "171211a_demo_ign_uploader.exe";
    WriteText(updater, "an updater handed out last week");
    // The wait of 300 ms stretches the copying, so that the checks made while the updater is being
    // built do not race against its end.
    updaterCopyWaitMs = 300;
    TForm1& f = StartForm(builder);
    f.CurrentFile = firmware.string();

    // First round: with the answer No the build must not start, and the old file must keep its
    // bytes.
    answers = {answerNo};
    f.CreateUpdater();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "File already exists:\n" + updater.string() + "\nOverwrite it ?");
    EXPECT_EQ(asked[0].style, boxYesNoWarning);
    EXPECT_FALSE(f.UpdaterBuilding());
    EXPECT_EQ(ReadText(updater), "an updater handed out last week");

    answers = {answerYes};
    f.CreateUpdater();
    EXPECT_TRUE(f.UpdaterBuilding()) << "the call returns while the copy is made";
    EXPECT_EQ(f.StatusLine, "Creating special updater...");
    EXPECT_FALSE(f.ButtonSpecial->isEnabled());
    f.CreateUpdater(); // a second press meanwhile starts nothing
    // The list was not cleared in between: one question from the refused round and one from the
    // allowed one. The press during the build adds none.
    EXPECT_EQ(asked.size(), 2u);
    // The build's end is picked up by ticking the form, so the test has to keep ticking instead of
    // just sleeping.
    ASSERT_TRUE(TickUntil([&] { return !f.UpdaterBuilding(); }, 20000));
    EXPECT_EQ(f.StatusLine, "UPLOADER succesfully created");
    EXPECT_TRUE(f.ButtonSpecial->isEnabled());
    EXPECT_NE(Text(f.LabelCreateList).find("Saved as " + updater.string()), std::string::npos);
    EXPECT_NE(ReadText(updater), "an updater handed out last week");
}

} // namespace
