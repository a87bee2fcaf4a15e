// A special updater built by the window from the real program, then started
// as a process of its own against a virtual unit program; likewise a fuse
// tester.
#include "WindowTestSupport.h"

#include "sim/StateFile.h"
#include "sim/UnitLayout.h"
#include "operations/UpdaterBuilder.h"
#include "station/StartupRules.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

namespace {

using namespace wintest;

// The simulator's --com option and the ComPort in the settings files must name the same port, or
// the programs would not find the unit.
constexpr int Com = 51;

// Each test runs against a simulator in a process of its own. SetUp prepares the program copy, the
// settings and the unit; Run starts a program and collects its output; StopUnit ends the unit and
// returns its memory for checking.
class UpdaterProcessTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The builder copies the program it runs as; its name carries the build mark.
        tool = home / "171212a_veloxa";
        fs::copy_file(VELOXA_PROGRAM, tool);
        // An updater reads this file and not the normal tool's. It is where the started process
        // learns the port, as no option of Run names one.
        WriteText(home / "Veloxa_v2.0_included.ini", "[BOOTLOADER]\nComPort=" + std::to_string(Com) + "\n");
        StartUnit();
    }
    void TearDown() override {
        // The state file lies under home, so the unit ends before the base class tears down. After
        // a test that has stopped it already, this call does nothing.
        StopUnit();
        WindowTest::TearDown();
    }

    // The unit and the programs share one VELOXA_HOME, so that a port registered by the one is
    // found by the other.
    QProcessEnvironment Environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELOXA_HOME"), QString::fromStdString(home.path.string()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // veloxa-sim registered as COM Com, its memory kept in a state file.
    void StartUnit() {
        unitProcess.setProcessEnvironment(Environment());
        unitProcess.start(QStringLiteral(VELOXA_SIM_PROGRAM),
                          {QStringLiteral("--profile"), QStringLiteral("avr-m328"), QStringLiteral("--com"),
                           QString::number(Com), QStringLiteral("--state"),
                           QString::fromStdString((home / "unit.state").string())});
        ASSERT_TRUE(unitProcess.waitForStarted(5000));
        // The device path comes out once the unit is registered.
        ASSERT_TRUE(unitProcess.waitForReadyRead(5000)) << unitProcess.readAllStandardError().toStdString();
        // Waiting for this line keeps a program from looking for the port before it exists.
        ASSERT_TRUE(unitProcess.readLine().startsWith("/dev/"));
    }

    // The unit's memory as the program leaves it at its end.
    std::optional<sim::UnitMemory> StopUnit() {
        if (unitProcess.state() == QProcess::NotRunning) return std::nullopt;
        // terminate() asks the process to end, which on Unix is SIGTERM, and leaves it time to
        // write its state. The file is read only after the wait.
        unitProcess.terminate();
        unitProcess.waitForFinished(5000);
        std::string error;
        // The profile has to be the one StartUnit passes on the command line, since the memory is
        // loaded for that layout.
        auto memory = sim::LoadState(home / "unit.state", sim::Profile("avr-m328"), error);
        EXPECT_TRUE(memory) << error;
        return memory;
    }

    // Runs a program copy with the script options; its stdout lines.
    std::vector<std::string> Run(const fs::path& program, int& exitCode) {
        QProcess p;
        p.setProcessEnvironment(Environment());
        // The script options replace the operator: the upload starts by itself, questions get the
        // answer no, and the program ends when it has nothing left to do.
        p.start(QString::fromStdString(program.string()),
                {QStringLiteral("--upload"), QStringLiteral("--exit-when-idle"), QStringLiteral("--log-status"),
                 QStringLiteral("--answer"), QStringLiteral("no")});
        EXPECT_TRUE(p.waitForStarted(5000));
        // A program that hangs is killed after 30 seconds and waited for, so that the test fails
        // with a message instead of blocking the run.
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(2000);
            ADD_FAILURE() << "the program did not end by itself";
        }
        // A crash becomes -1, which a normal exit with code 0 cannot be mistaken for.
        exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        std::vector<std::string> lines;
        for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
            if (!line.isEmpty()) lines.push_back(line.toStdString());
        return lines;
    }

    static std::array<uint8_t, 48> InfoOf(const sim::UnitMemory& memory) {
        const sim::FlashLayout layout = sim::LayoutOf(sim::Profile("avr-m328"));
        std::array<uint8_t, 48> info{};
        std::copy_n(memory.flash.begin() + layout.infoAddress, info.size(), info.begin());
        return info;
    }

    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        // Whole lines are compared, so a longer status that merely contains the text does not
        // count.
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fs::path tool;
    QProcess unitProcess;
};

TEST_F(UpdaterProcessTest, BuiltUpdaterUploadsItsFirmwareAndDisconnects) {
    std::vector<uint8_t> bytes(700);
    // Byte i is i * 3 + 9 cut to 8 bits: 9, 12, 15, and byte 83 wraps from 258 to 2. Neighbours
    // always differ, so data shifted by one byte would be noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 9);
    fs::create_directories(home / "fw");
    const fs::path firmware = home / "fw" / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(bytes));

    TForm1& f = StartForm(tool);
    f.Edit(ui::Id::EditFile)->setText(QString::fromStdString(firmware.string()));
    ASSERT_NO_FATAL_FAILURE(BuildUpdaterAndWait());
    EXPECT_TRUE(asked.empty()) << asked[0].text;
    EXPECT_EQ(f.Logic().StatusLine(), "UPLOADER succesfully created");
    const fs::path updater = home / "fw" / "171211a_demo_ign_uploader.exe";
    EXPECT_EQ(Text(f.Label(ui::Id::LabelCreateList)), "0x1010(AVR ignition demo unit) \nSaved as " + updater.string());
    EXPECT_TRUE(f.Label(ui::Id::LabelCreateList)->isVisible() || f.Label(ui::Id::LabelCreateList)->isVisibleTo(&f));
    ASSERT_TRUE(fs::exists(updater));
    // The updater is started directly as a process, so the build must leave it executable.
    EXPECT_NE(fs::status(updater).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The window is destroyed before the updater runs; f must not be used from here on.
    form.reset();

    int exitCode = -1;
    const std::vector<std::string> lines = Run(updater, exitCode);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(exitCode, 0) << all;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "caption: " + UpdaterCaption("171212a", "171211a_demo_ign.hex"));
    EXPECT_TRUE(Has(lines, "status: HEX succesfully uploaded")) << all;
    EXPECT_EQ(all.find("box:"), std::string::npos) << all;

    // The flash can be checked only through the state file, which is complete once the unit has
    // ended.
    const std::optional<sim::UnitMemory> memory = StopUnit();
    ASSERT_TRUE(memory);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory->flash.begin()));
    const std::array<uint8_t, 48> info = InfoOf(*memory);
    EXPECT_EQ(info[47], 0xA5) << "run mark";
    // The version 171211a is kept from its end: the letter a, then 11, 12 and 17.
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 30, info.begin() + 34), (std::vector<uint8_t>{'a', 11, 12, 17}));
}

// Firmware of 700 bytes, and the unit's flash holding just that.
std::vector<uint8_t> FirmwareBytes() {
    std::vector<uint8_t> bytes(700);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 3);
    return bytes;
}

bool HoldsOnlyEmptyFlash(const sim::UnitMemory& memory) {
    // Erased flash reads 0xFF. The check covers the 700 bytes that the firmware would occupy.
    return std::all_of(memory.flash.begin(), memory.flash.begin() + 700, [](uint8_t b) { return b == 0xFF; });
}

// Cut, miscounted, misplaced or changed in one byte, an updater ends as
// corrupted and leaves the unit alone, even where the full tool's settings
// name another firmware to upload.
TEST_F(UpdaterProcessTest, ADamagedUpdaterLeavesTheUnitAlone) {
    fs::create_directories(home / "fw");
    const fs::path firmware = home / "fw" / "171211a_demo_ign.hex";
    const fs::path other = home / "fw" / "171130a_demo_ign.hex";
    WriteText(firmware, IntelHex(FirmwareBytes()));
    WriteText(other, IntelHex(std::vector<uint8_t>(700, 0x11)));
    // A trap: if a damaged updater fell back to the normal mode, it would find here both the
    // unit's port and a firmware to upload.
    WriteText(home / "Veloxa_v2.0.ini",
              "[BOOTLOADER]\nComPort=" + std::to_string(Com) + "\nDir=" + other.string() + "\n");
    const UpdaterBuild built = BuildUpdater(firmware.string(), tool.string(), "171212a", 0, 0);
    ASSERT_TRUE(built.created) << built.errorBox << built.infoLine;
    const std::string intact = ReadText(built.outputPath);
    // The package lies at the end of the file, so the last marker is the one wanted. The records
    // follow 32 bytes after it and are 79 bytes each: the root at m + 32, the firmware's two
    // records later.
    const size_t m = intact.rfind("##KAVEX_HEADER##"), root = m + 32, fw = m + 32 + 2 * 79;
    ASSERT_NE(m, std::string::npos);
    // Works on a fresh copy of the intact file, so the damages do not add up. The value is written
    // with its low byte first: 0x8004 in two bytes becomes 04 80.
    auto changed = [&](size_t at, uint32_t value, int width) {
        std::string b = intact;
        for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>(value >> (8 * i));
        return b;
    };
    // The first cut keeps 32 + 79 = 111 bytes from the marker on, which ends right behind the root
    // record. The byte at fw + 6 is the seventh character of 171211a, so the version turns into
    // 171211b.
    const std::pair<const char*, std::string> damaged[] = {
        {"cut after the root record", intact.substr(0, m + 111)},
        {"cut in the firmware", intact.substr(0, intact.size() - 50)},
        {"root count one over", changed(root + 73, 0x8004, 2)},
        {"root count one short", changed(root + 73, 0x8002, 2)},
        {"firmware offset beyond the file", changed(fw + 53, 0x7FFFFFF0, 4)},
        {"version mark letter", changed(fw + 6, 'b', 1)},
        {"marker byte", changed(m + 5, 'x', 1)},
    };
    const fs::path updater = home / "fw" / "171211a_demo_ign_uploader.exe";
    for (const auto& [what, program] : damaged) {
        SCOPED_TRACE(what);
        WriteText(updater, program);
        int exitCode = -1;
        const std::vector<std::string> lines = Run(updater, exitCode);
        EXPECT_EQ(exitCode, 0);
        // The box, answered, and nothing after it: the window never opened.
        EXPECT_EQ(lines, (std::vector<std::string>{"box: Error: Application is corrupted !!!", "answer: OK"}));
    }
    // One unit stays up through all the damaged runs, so a single look at its memory shows a write
    // by any of them.
    std::optional<sim::UnitMemory> memory = StopUnit();
    ASSERT_TRUE(memory);
    EXPECT_TRUE(HoldsOnlyEmptyFlash(*memory));
    EXPECT_EQ(InfoOf(*memory)[47], 0xFF) << "run mark";

    // The same unit, and the intact updater.
    StartUnit();
    // The counter-check: with the same unit, port and settings the intact file does upload, so it
    // was the damage that stopped the others.
    WriteText(updater, intact);
    int exitCode = -1;
    EXPECT_TRUE(Has(Run(updater, exitCode), "status: HEX succesfully uploaded"));
    memory = StopUnit();
    ASSERT_TRUE(memory);
    const std::vector<uint8_t> bytes = FirmwareBytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory->flash.begin()));
}

// Updaters handed out before packages were sealed keep working.
TEST_F(UpdaterProcessTest, AnUnsealedUpdaterFromBeforeStillPrograms) {
    fs::create_directories(home / "fw");
    const fs::path firmware = home / "fw" / "171211a_demo_ign.hex", updater = home / "older_uploader.exe";
    WriteText(firmware, IntelHex(FirmwareBytes()));
    fs::copy_file(tool, updater);
    {
        CKavex package;
        // Open answers 2 here, where the program copy has no package yet. The block ends the
        // package object before the file is started.
        ASSERT_EQ(package.Open(updater, true), 2);
        ASSERT_EQ(package.AddFile("\\", firmware, firmware.filename().string(), std::nullopt, false,
                                  fs::file_size(firmware)),
                  0);
        // The build entry is empty, as its name alone carries the mark.
        ASSERT_EQ(package.AddEmpty("\\", "171212a_TKZ.exe"), 0);
        ASSERT_EQ(package.SaveInPlace(), 0);
    }
    int exitCode = -1;
    const std::vector<std::string> lines = Run(updater, exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(Has(lines, "status: HEX succesfully uploaded"));
    const std::optional<sim::UnitMemory> memory = StopUnit();
    ASSERT_TRUE(memory);
    const std::vector<uint8_t> bytes = FirmwareBytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory->flash.begin()));
}

TEST_F(UpdaterProcessTest, TesterPackageStartsTheFuseTester) {
    // The file name has neither a mark nor an extension; the mode comes from the package alone.
    const fs::path tester = home / "tester";
    fs::copy_file(tool, tester);
    ASSERT_NO_FATAL_FAILURE(AppendPackage(tester, {"test2.tst"}, home.path));
    fs::permissions(tester, fs::perms::owner_exec, fs::perm_options::add);

    int exitCode = -1;
    const std::vector<std::string> lines = Run(tester, exitCode);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(exitCode, 0) << all;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "caption: " + TesterCaption(""));
    EXPECT_TRUE(Has(lines, "status: Ignition connected - OK")) << all;

    const std::optional<sim::UnitMemory> memory = StopUnit();
    ASSERT_TRUE(memory);
    // The run mark still reads as erased flash.
    EXPECT_EQ(InfoOf(*memory)[47], 0xFF) << "a tester never writes";
}

} // namespace
