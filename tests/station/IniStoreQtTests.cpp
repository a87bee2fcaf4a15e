// Settings files: what Qt's INI format wrote reads back the same, and what
// the store writes reads back the same in Qt. Linux only: the Windows build
// of the tests has no Qt.
#include "station/IniStore.h"
#include "tests/support/TempFolder.h"

#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::string WrittenText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Values the window keeps: numbers, file names of any kind, and the texts
// whose escaping has rules of its own.
const std::vector<std::string> kValues = {
    "0",
    "-12",
    "C:\\Program Files\\fw\\171211a_demo_ign.hex",
    "/home/op/fw/a b,c;d=e.hex",
    " leading and trailing ",
    "quote \" inside",
    "tab\tnew\nline\rreturn",
    "\x01"
    "1 control then a digit",
    "@starts with at",
    "@@two",
    "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x94\xa7",
    "",
};

TEST(IniStore, ReadsWhatQtWroteAndQtReadsWhatItWrites) {
    testsupport::TempFolder dir("veloxa-ini-");
    const auto qtFile = dir.path / "qt.ini";
    {
        QSettings qt(QString::fromStdString(qtFile.string()), QSettings::IniFormat);
        qt.beginGroup("BOOTLOADER");
        for (size_t i = 0; i < kValues.size(); ++i)
            qt.setValue(QString("Key%1").arg(i),
                        QString::fromUtf8(kValues[i].c_str(), static_cast<int>(kValues[i].size())));
        qt.setValue("Left", 120);
        qt.endGroup();
        qt.setValue("OTHER/Kept", "yes");
        qt.sync();
        ASSERT_EQ(qt.status(), QSettings::NoError);
    }
    IniStore store(qtFile);
    ASSERT_TRUE(store.Load());
    for (size_t i = 0; i < kValues.size(); ++i)
        EXPECT_EQ(store.Value("BOOTLOADER", "Key" + std::to_string(i)), kValues[i]) << WrittenText(qtFile);
    EXPECT_EQ(store.Value("BOOTLOADER", "Left"), "120");
    EXPECT_EQ(store.Value("OTHER", "Kept"), "yes");
    EXPECT_EQ(store.Value("BOOTLOADER", "Missing"), std::nullopt);

    // Written by the store, each value as Qt wrote it, read back by Qt.
    const auto ours = dir.path / "ours.ini";
    IniStore out(ours);
    for (size_t i = 0; i < kValues.size(); ++i) out.Set("BOOTLOADER", "Key" + std::to_string(i), kValues[i]);
    ASSERT_TRUE(out.Save());
    QSettings qt(QString::fromStdString(ours.string()), QSettings::IniFormat);
    for (size_t i = 0; i < kValues.size(); ++i)
        EXPECT_EQ(qt.value(QString("BOOTLOADER/Key%1").arg(i)).toString().toStdString(), kValues[i])
            << WrittenText(ours);
    for (size_t i = 0; i < kValues.size(); ++i) {
        const std::string line = "Key" + std::to_string(i) + "=" + IniStore::Escape(kValues[i]) + "\n";
        EXPECT_NE(WrittenText(qtFile).find(line), std::string::npos) << "written as Qt writes it: " << line;
    }
}

} // namespace
