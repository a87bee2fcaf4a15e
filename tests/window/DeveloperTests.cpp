// The developer commands: file dialogs and their start folders, EEPROM
// ranges with their guards, and single bytes while the channel is busy.
#include "WindowTestSupport.h"

namespace {

using namespace wintest;

class DeveloperTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    }
    bool Idle() { return !form->Channel().Busy.load() && form->Channel().Operation.load() == opNone; }
};

// "/EXEDIR folder" moves the start folder of the dialogs that start in the
// program's folder; "Open File" starts at the file in use.
TEST_F(DeveloperTest, DialogsStartInTheProgramFolderOrTheExedirFolder) {
    const std::string programFolder = home.path.string();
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
        arguments = c.args;
        dialogs.clear();
        TForm1& f = StartForm();
        f.CurrentFile = "/fw/171211a_demo_ign.hex";
        f.SetFile(f.ButtonSetFileExe);
        f.SetFile(f.ButtonSetFile);
        f.Download(f.ButtonDownload);
        f.ButtonERClick();
        ASSERT_EQ(dialogs.size(), 4u) << "ER from 0 passes with length 0 when no EEPROM is known";
        EXPECT_EQ(dialogs[0].initialDir.toStdString(), c.folder);
        EXPECT_EQ(dialogs[0].fileName.toStdString(), "");
        EXPECT_EQ(dialogs[1].initialDir.toStdString(), "");
        EXPECT_EQ(dialogs[1].fileName.toStdString(), "/fw/171211a_demo_ign.hex");
        EXPECT_EQ(dialogs[2].initialDir.toStdString(), c.folder);
        EXPECT_EQ(dialogs[3].initialDir.toStdString(), c.folder);
        EXPECT_EQ(f.CurrentFile, "/fw/171211a_demo_ign.hex") << "cancelled dialogs change nothing";
    }
}

// A chosen name without any dot gets the extension; a dot anywhere in the
// path, even in a folder, keeps it as it is.
TEST_F(DeveloperTest, DownloadNamesGetHexOnlyWithoutADot) {
    TForm1& f = StartForm();
    const struct {
        std::string chosen, stored;
    } cases[] = {
        {"/data/dump", "/data/dump.hex"},
        {"/fw.old/dump", "/fw.old/dump"},
        {"/data/dump.bin", "/data/dump.bin"},
    };
    for (const auto& c : cases) {
        chosenFiles = {c.chosen};
        f.DownloadRequest = 0;
        f.ComPort = 201; // no unit: the download stays unrequested
        f.Download(f.ButtonDownload);
        EXPECT_EQ(f.CurrentFile, c.stored);
        EXPECT_EQ(f.SaveDialog1.fileName.toStdString(), c.stored);
        EXPECT_EQ(Text(f.EditFile), c.stored);
        EXPECT_EQ(f.DownloadRequest, 0);
    }
    ASSERT_FALSE(dialogs.empty());
    EXPECT_TRUE(dialogs[0].save);
    EXPECT_TRUE(dialogs[0].overwritePrompt);
    EXPECT_EQ(dialogs[0].filter.toStdString(), "Intel hex (*.hex)|*.HEX");
}

// ER may start at the very end (length 0) and cuts at the capacity; EW needs
// a start inside the EEPROM. Both name their file ".bin" when it has no dot.
TEST_F(DeveloperTest, EepromRangesKeepToTheUnitsEeprom) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 41);
    std::vector<uint8_t> content(0x4000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i ^ (i >> 8));
    unit.SetEeprom(0, content);
    TForm1& f = StartForm();
    EXPECT_EQ(Text(f.EditEEfrom), "0x0000");
    EXPECT_EQ(Text(f.EditEEto), "0x3FFF");
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(41));
    f.Tick();
    ASSERT_EQ(EepromKind(f.Channel().Published().Head, true).EeCapacity, 0x4000);

    // Ranges that offer no dialog at all.
    const struct {
        const char *from, *to;
        bool write;
    } refused[] = {
        {"0x4001", "0x4001", false}, // negative length
        {"0x4000", "0x4010", true},  // EW start not inside
        {"20000", "0x7FFF", true},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.from);
        dialogs.clear();
        f.EditEEfrom->setText(QString::fromUtf8(r.from));
        f.EditEEto->setText(QString::fromUtf8(r.to));
        r.write ? f.ButtonEWClick() : f.ButtonERClick();
        EXPECT_TRUE(dialogs.empty());
    }
    // A start at the very end passes ER with length 0 (cancelled here).
    dialogs.clear();
    f.EditEEfrom->setText(QStringLiteral("0x4000"));
    f.ButtonERClick();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].filter.toStdString(), "Binary (*.bin)|*.BIN");
    EXPECT_TRUE(dialogs[0].save);

    // The whole EEPROM, asked for twice over.
    f.EditEEfrom->setText(QStringLiteral("0x0000"));
    f.EditEEto->setText(QStringLiteral("0x7FFF"));
    chosenFiles = {(home / "ee").string()};
    f.EditSTLDadr->setText(QStringLiteral("0x60"));
    f.ButtonERClick();
    f.ButtonLDClick(); // the channel reads the EEPROM meanwhile
    EXPECT_EQ(Text(f.EditSTLDdat), "bussy");
    EXPECT_EQ(f.EditSTLDdat->palette().color(QPalette::Base), QColor(255, 255, 0));
    EXPECT_EQ(f.ByteEditHold, 25);
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine == "EE data (BIN) succesfully stored"; }, 30000))
        << f.StatusLine;
    const std::string read = ReadText(home / "ee.bin");
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), content);
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));

    // EW from 0x3FF0 writes the 16 bytes left, however long the file is.
    std::string patch(64, '\0');
    for (size_t i = 0; i < patch.size(); ++i)
        patch[i] = static_cast<char>(0xA0 + i);
    WriteText(home / "patch.bin", patch);
    f.EditEEfrom->setText(QStringLiteral("0x3FF0"));
    chosenFiles = {(home / "patch").string()};
    dialogs.clear();
    f.ButtonEWClick();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_FALSE(dialogs[0].save);
    // The status says how much of the file went where.
    ASSERT_TRUE(TickUntil(
        [&] {
            return f.StatusLine == "EE data (BIN) succesfully uploaded: 16 bytes 0x3FF0-0x3FFF, 48 of the file left out";
        },
        30000))
        << f.StatusLine;
    const std::vector<uint8_t> after = unit.Eeprom();
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 0x3FF0, after.end()),
              std::vector<uint8_t>(patch.begin(), patch.begin() + 16));
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 0x3FF0),
              std::vector<uint8_t>(content.begin(), content.begin() + 0x3FF0));
}

// LD with the address "abc" reads address 0 (b switches to base 2, c is no
// binary digit); ST with the data "bussy" left by an LD writes 0.
TEST_F(DeveloperTest, OddFieldTextsReadAndWriteAsParsed) {
    sim::VirtualUnit& unit = AttachUnit(sim::Profile("avr-m328"), 42);
    unit.SetData(0x00, {0x5A});
    unit.SetData(0x60, {0x77});
    TForm1& f = StartForm();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(42));

    f.EditSTLDadr->setText(QStringLiteral("abc"));
    f.ButtonLDClick();
    EXPECT_EQ(Text(f.EditSTLDdat), "0x5a");

    f.EditSTLDadr->setText(QStringLiteral("0x60"));
    f.EditSTLDdat->setText(QStringLiteral("bussy"));
    f.ButtonSTClick();
    EXPECT_EQ(unit.Data()[0x60], 0x00);
    EXPECT_EQ(f.EditSTLDdat->palette().color(QPalette::Base), QColor(0, 255, 0));
}

} // namespace
