// Settings files: setting a key keeps the rest of the file, and only a
// regular file is read or written (Qt's own reading: IniStoreQtTests.cpp).
#include "station/IniStore.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// Binary mode keeps carriage returns visible on every system, which the line end checks below
// depend on. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(IniStore, SettingAKeyKeepsTheRestOfTheFile) {
    testsupport::TempFolder dir("veloxa-ini-");
    const auto file = dir.path / "Veloxa_v2.0.ini";
    // The unnamed stream closes at the end of this statement, so Load sees the complete text.
    std::ofstream(file, std::ios::binary)
        << "; written by hand\r\n[BOOTLOADER]\r\nComPort=3\r\nBackupDir=/srv/b\r\n\r\n"
           "[OTHER]\r\nx=1\r\n";
    IniStore store(file);
    ASSERT_TRUE(store.Load());
    store.Set("BOOTLOADER", "ComPort", "7");
    // Dir is new in a section that exists, so it goes after BackupDir, the section's last key, and
    // before the blank line. ComPort changes where it stands, and the unknown section NEW is added
    // at the end after a blank line of its own.
    store.Set("BOOTLOADER", "Dir", "/fw/a.hex");
    store.Set("NEW", "k", "v");
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(ReadAll(file), "; written by hand\n[BOOTLOADER]\nComPort=7\nBackupDir=/srv/b\nDir=/fw/a.hex\n\n"
                             "[OTHER]\nx=1\n\n[NEW]\nk=v\n");
}

TEST(IniStore, OnlyARegularFileIsReadOrWritten) {
    testsupport::TempFolder dir("veloxa-ini-");
    IniStore missing(dir.path / "none.ini");
    EXPECT_TRUE(missing.Load()) << "no file: no settings yet";
    IniStore folder(dir.path);
    EXPECT_FALSE(folder.Load());
    EXPECT_FALSE(folder.Save());
}

TEST(IniStore, TheFirstSaveMakesTheFolderAndTakesAnotherFilesSettings) {
    testsupport::TempFolder dir("veloxa-ini-");
    const auto old = dir.path / "Windows" / "Veloxa_v2.0.ini";
    std::filesystem::create_directories(old.parent_path());
    std::ofstream(old, std::ios::binary) << "[BOOTLOADER]\r\nComPort=4\r\n";
    IniStore store(dir.path / "AppData" / "Veloxa" / "Veloxa_v2.0.ini");
    ASSERT_TRUE(store.Load());
    // LoadFrom takes over the settings but not the path: Save still writes below AppData, whose
    // folders do not exist until then.
    ASSERT_TRUE(store.LoadFrom(old));
    EXPECT_EQ(store.Value("BOOTLOADER", "ComPort"), "4");
    store.Set("BOOTLOADER", "Top", "5");
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(ReadAll(store.File()), "[BOOTLOADER]\nComPort=4\nTop=5\n");
    EXPECT_EQ(ReadAll(old), "[BOOTLOADER]\r\nComPort=4\r\n") << "the other file is only read";
    EXPECT_FALSE(store.LoadFrom(dir.path)) << "a folder is no settings file";
}

TEST(IniStore, ALinkIsReplacedByTheFileAndItsTargetKept) {
    if (VELOXA_TESTS_ON_WINDOWS) GTEST_SKIP() << "the Windows C++ library makes no symbolic links";
    testsupport::TempFolder dir("veloxa-ini-");
    const auto target = dir.path / "target";
    std::ofstream(target) << "untouched";
    std::filesystem::create_symlink(target, dir.path / "link.ini");
    IniStore link(dir.path / "link.ini");
    // Nothing was loaded, so the saved file holds this one key and none of the target's text.
    // Writing through the link would have changed the target instead.
    link.Set("BOOTLOADER", "Top", "5");
    ASSERT_TRUE(link.Save());
    EXPECT_EQ(ReadAll(target), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path / "link.ini"));
    EXPECT_EQ(ReadAll(dir.path / "link.ini"), "[BOOTLOADER]\nTop=5\n");
}

} // namespace
