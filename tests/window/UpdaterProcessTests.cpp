// A special updater built by the window from the real program, then started
// as a process of its own against a virtual unit program; likewise a fuse
// tester.
#include "WindowTestSupport.h"

#include "sim/StateFile.h"
#include "sim/UnitLayout.h"
#include "station/StartupRules.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

namespace {

using namespace wintest;

constexpr int Com = 51;

class UpdaterProcessTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The builder copies the program it runs as; its name carries the build mark.
        tool = home / "171212a_veloxa";
        fs::copy_file(VELOXA_PROGRAM, tool);
        WriteText(home / "Veloxa_v2.0_included.ini", "[BOOTLOADER]\nComPort=" + std::to_string(Com) + "\n");
        StartUnit();
    }
    void TearDown() override {
        StopUnit();
        WindowTest::TearDown();
    }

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
        ASSERT_TRUE(unitProcess.readLine().startsWith("/dev/"));
    }

    // The unit's memory as the program leaves it at its end.
    std::optional<sim::UnitMemory> StopUnit() {
        if (unitProcess.state() == QProcess::NotRunning) return std::nullopt;
        unitProcess.terminate();
        unitProcess.waitForFinished(5000);
        std::string error;
        auto memory = sim::LoadState(home / "unit.state", sim::Profile("avr-m328"), error);
        EXPECT_TRUE(memory) << error;
        return memory;
    }

    // Runs a program copy with the script options; its stdout lines.
    std::vector<std::string> Run(const fs::path& program, int& exitCode) {
        QProcess p;
        p.setProcessEnvironment(Environment());
        p.start(QString::fromStdString(program.string()),
                {QStringLiteral("--upload"), QStringLiteral("--exit-when-idle"), QStringLiteral("--log-status"),
                 QStringLiteral("--answer"), QStringLiteral("no")});
        EXPECT_TRUE(p.waitForStarted(5000));
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(2000);
            ADD_FAILURE() << "the program did not end by itself";
        }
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
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fs::path tool;
    QProcess unitProcess;
};

TEST_F(UpdaterProcessTest, BuiltUpdaterUploadsItsFirmwareAndDisconnects) {
    std::vector<uint8_t> bytes(700);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 3 + 9);
    fs::create_directories(home / "fw");
    const fs::path firmware = home / "fw" / "171211a_demo_ign.hex";
    WriteText(firmware, IntelHex(bytes));

    TForm1& f = StartForm(tool);
    f.EditFile->setText(QString::fromStdString(firmware.string()));
    ASSERT_NO_FATAL_FAILURE(BuildUpdaterAndWait());
    EXPECT_TRUE(asked.empty()) << asked[0].text;
    EXPECT_EQ(f.Logic().StatusLine(), "UPLOADER succesfully created");
    const fs::path updater = home / "fw" / "171211a_demo_ign_uploader.exe";
    EXPECT_EQ(Text(f.LabelCreateList), "0x1010(AVR ignition demo unit) \nSaved as " + updater.string());
    EXPECT_TRUE(f.LabelCreateList->isVisible() || f.LabelCreateList->isVisibleTo(&f));
    ASSERT_TRUE(fs::exists(updater));
    EXPECT_NE(fs::status(updater).permissions() & fs::perms::owner_exec, fs::perms::none);
    form.reset();

    int exitCode = -1;
    const std::vector<std::string> lines = Run(updater, exitCode);
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    EXPECT_EQ(exitCode, 0) << all;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "caption: " + UpdaterCaption("171212a", "171211a_demo_ign.hex"));
    EXPECT_TRUE(Has(lines, "status: HEX succesfully uploaded")) << all;
    EXPECT_EQ(all.find("box:"), std::string::npos) << all;

    const std::optional<sim::UnitMemory> memory = StopUnit();
    ASSERT_TRUE(memory);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory->flash.begin()));
    const std::array<uint8_t, 48> info = InfoOf(*memory);
    EXPECT_EQ(info[47], 0xA5) << "run mark";
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 30, info.begin() + 34), (std::vector<uint8_t>{'a', 11, 12, 17}));
}

TEST_F(UpdaterProcessTest, TesterPackageStartsTheFuseTester) {
    const fs::path tester = home / "tester";
    fs::copy_file(tool, tester);
    ASSERT_NO_FATAL_FAILURE(AppendPackage(tester, {"test2.tst"}, home.path));
    fs::permissions(tester, fs::perms::owner_exec, fs::perm_options::add);

    int exitCode = -1;
    const std::vector<std::string> lines = Run(tester, exitCode);
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    EXPECT_EQ(exitCode, 0) << all;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "caption: " + TesterCaption(""));
    EXPECT_TRUE(Has(lines, "status: Ignition connected - OK")) << all;

    const std::optional<sim::UnitMemory> memory = StopUnit();
    ASSERT_TRUE(memory);
    EXPECT_EQ(InfoOf(*memory)[47], 0xFF) << "a tester never writes";
}

} // namespace
