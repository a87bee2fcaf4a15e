// The window program as a script runs it: a press on a file that can't be
// uploaded shows why, and --exit-when-idle ends the program once nothing
// more can happen without the operator, whatever the press led to.
#include "WindowTestSupport.h"

#include "station/IniStore.h"
#include "tests/support/SpecialFiles.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace {

using namespace wintest;

class WindowProcessTest : public WindowTest {};

TEST_F(WindowProcessTest, PressesOnTheSettingsFileEndWhenIdle) {
    // The builder copies the program it runs as; its name carries the build mark.
    const fs::path tool = home / "171212a_veloxa";
    fs::copy_file(VELOXA_PROGRAM, tool);
    enum class File { Fifo, Missing, Firmware };
    const struct {
        const char* name;
        File file;
        const char* press;
        std::string status; // after the path, or the whole text when it starts with no space
    } cases[] = {
        {"fifo", File::Fifo, "--upload", " is not a regular file"},
        {"missing", File::Missing, "--upload", "Can't open file !"},
        // Idle meanwhile, with no link: the builder's outcome is still to come.
        {"updater", File::Firmware, "--create-updater", "UPLOADER succesfully created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = home / c.name / "171211a_demo_ign.hex";
        fs::create_directories(file.parent_path());
        if (c.file == File::Fifo) {
            ASSERT_TRUE(MakeFifo(file));
        }
        if (c.file == File::Firmware) WriteText(file, IntelHex({1, 2, 3, 4}));
        WriteText(home / "Veloxa_v2.0.ini", "[BOOTLOADER]\nComPort=52\nDir=" + IniStore::Escape(file.string()) + "\n");

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELOXA_HOME"), QString::fromStdString(home.path.string()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QString::fromStdString(tool.string()),
                {QString::fromLatin1(c.press), QStringLiteral("--exit-when-idle"), QStringLiteral("--log-status"),
                 QStringLiteral("--answer"), QStringLiteral("no")});
        ASSERT_TRUE(p.waitForStarted(5000));
        // The limit only ends a program that hangs.
        const bool ended = p.waitForFinished(30000);
        if (!ended) {
            p.kill();
            p.waitForFinished(5000);
        }
        const std::string out = p.readAllStandardOutput().toStdString();
        EXPECT_TRUE(ended) << "the program did not end by itself:\n" << out;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << out;
        const std::string expected = c.status[0] == ' ' ? file.string() + c.status : c.status;
        EXPECT_NE(out.find("\nstatus: " + expected.substr(0, StationStatus::MaxText) + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("box:"), std::string::npos) << out;
    }
}

} // namespace
