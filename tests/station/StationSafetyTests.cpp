// The station's safety nets: verify against the chosen file, the backup
// folder of uploads, and the production record of every operation.
#include "StationTestSupport.h"

#include "image/Hex.h"
#include "records/Records.h"
#include "platform/Sha256.h"

namespace {

using namespace stationtest;

// Runs a whole station against a simulated unit and checks what the operator sees, what the unit's
// flash holds and what reached the disk. A test attaches the unit and writes any settings before
// StartStation, because the station takes its settings at start. It then connects, uploads and
// judges the outcome by the status line, the result text, the records or the flash.
class StationSafety : public StationTest {
protected:
    // The base SetUp comes first, since home is used right after it. The marker file raises the
    // test level to 5; without that the developer controls that the verify test needs would stay
    // hidden.
    void SetUp() override {
        StationTest::SetUp();
        WriteText(home / "drive_c" / "test_tovik.txt", "PC 5\n");
    }
    sim::UnitConfig LockedUnit() {
        sim::UnitConfig config = sim::Profile("avr-m328");
        config.fuses[1] = 0xFC;
        return config;
    }
    // 4096 bytes are 32 pages of 128. The factor 7 is odd, so no value repeats within a page and
    // no page can look erased; two different seeds give images that differ in every byte.
    static std::vector<uint8_t> Image(uint8_t seed) {
        std::vector<uint8_t> bytes(4096);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
        return bytes;
    }
    fs::path Firmware(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path file = home / name;
        WriteText(file, IntelHex(bytes));
        return file;
    }
    void Settings(const std::string& lines) { WriteText(home / "Veloxa_v2.0.ini", "[BOOTLOADER]\n" + lines); }
    bool Idle() { return !station->Channel().Busy.load() && station->Channel().Operation.load() == opNone; }
    // Uses ASSERT, which on failure leaves this function but not the test, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The second wait lets the channel come to rest before the next
    // operation is asked for.
    void UploadAndWait(const fs::path& file) {
        station->FileEdited(file.string());
        station->Upload();
        ASSERT_TRUE(TickUntil([&] { return station->StatusLine() == "HEX succesfully uploaded"; }, 20000))
            << station->StatusLine() << " / " << station->Channel().Published().ErrorDetail;
        ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    }
    std::vector<ProductionRecord> Rows(const fs::path& path) {
        // Reads the record through a store of its own instead of asking the station, so the rows
        // are those on disk. A failed open or read is reported but doesn't stop the test, so the
        // caller checks the count before it indexes.
        RecordStore store(path.string());
        std::vector<ProductionRecord> rows;
        EXPECT_TRUE(store.Open() && store.Read({}, rows)) << store.Error();
        return rows;
    }
};

TEST_F(StationSafety, VerifyComparesTheChosenFileAndEveryOperationIsRecorded) {
    AttachUnit(LockedUnit(), 160);
    const fs::path a = Firmware("171211a_demo_ign.hex", Image(1));
    std::vector<uint8_t> changed = Image(1);
    // Flips one bit at byte 649, which lies in page 5. That page starts at 5 * 128 = 640 = 0x280,
    // the address the verify must report.
    changed[5 * 128 + 9] ^= 0x40;
    const fs::path b = Firmware("171212a_demo_ign.hex", changed);
    Station& f = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(160));
    ASSERT_TRUE(Screen().developer.shown) << "a developer function";
    ASSERT_NO_FATAL_FAILURE(UploadAndWait(a));

    f.FileEdited(a.string());
    f.Verify();
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine().rfind("Flash equals the HEX file", 0) == 0; }, 20000))
        << f.StatusLine();
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    f.FileEdited(b.string());
    f.Verify();
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine().rfind("Flash differs", 0) == 0; }, 20000)) << f.StatusLine();
    EXPECT_EQ(f.StatusLine(), "Flash differs from the HEX file: 1 of 240 pages, the first at 0x000280");
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));
    // A file that holds no firmware: a file's failure, in the words the command line uses too.
    WriteText(home / "notes.hex", "not a HEX file\n");
    f.FileEdited((home / "notes.hex").string());
    f.Verify();
    ASSERT_TRUE(TickUntil([&] { return f.StatusLine() == "HEX lodaing - failed..."; }, 20000)) << f.StatusLine();
    ASSERT_TRUE(TickUntil([&] { return Idle(); }));

    const auto rows = Rows(home / "records.sqlite");
    // One upload and three verifies, oldest first. The count is asserted because the checks below
    // index up to 3.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].result, "error");
    EXPECT_EQ(rows[3].markAfter, rows[3].markBefore);
    EXPECT_EQ(rows[0].operation, "upload");
    EXPECT_EQ(rows[0].result, "ok");
    EXPECT_EQ(rows[0].markBefore, "none");
    EXPECT_EQ(rows[0].markAfter, "171211a_");
    EXPECT_EQ(rows[0].sha256, Sha256OfFile(a.string()));
    EXPECT_EQ(rows[0].port, "COM160");
    EXPECT_EQ(rows[0].hwKey, 0x1010);
    EXPECT_NE(rows[0].serial, "none") << "the serial number the upload stamped";
    EXPECT_EQ(rows[1].operation, "verify");
    EXPECT_EQ(rows[1].result, "ok");
    EXPECT_EQ(rows[2].result, "different");
    EXPECT_EQ(rows[2].sha256, Sha256OfFile(b.string()));
    // The command line's row of a differing verify says the same (cli_test.py).
    EXPECT_EQ(rows[2].error, "Flash differs from the HEX file: 1 of 240 pages, the first at 0x000280");
    // The upload's row carries the serial it stamped, not the state before it, so the later
    // verifies of the same unit must show the same one.
    for (const auto& r : rows) EXPECT_EQ(r.serial, rows[0].serial);
}

TEST_F(StationSafety, TheBackupSettingReadsTheUnitBeforeAnUploadWrites) {
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 161);
    const fs::path folder = home / "backups";
    fs::create_directories(folder);
    Settings("BackupDir=" + IniStore::Escape(folder.string()) + "\n");
    const fs::path a = Firmware("171211a_demo_ign.hex", Image(1));
    const fs::path b = Firmware("171212a_demo_ign.hex", Image(2));
    StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(161));
    ASSERT_NO_FATAL_FAILURE(UploadAndWait(a));
    ASSERT_NO_FATAL_FAILURE(UploadAndWait(b));

    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(folder)) backups.push_back(e.path());
    std::sort(backups.begin(), backups.end());
    ASSERT_EQ(backups.size(), 2u) << "one for each upload";
    // The first backup was read before A was written, the second while the unit held A, so the
    // second is the one with A's mark in its name. It is picked by that prefix, not by the sort
    // order.
    const fs::path ofA = backups[0].filename().string().rfind("171211a_", 0) == 0 ? backups[0] : backups[1];
    // The screen shows the result of the last upload, B's, and the backup made for B is the copy
    // of A.
    EXPECT_NE(Screen().result.find("backup " + ofA.filename().string()), std::string::npos) << Screen().result;
    THexFile copy(32768 - 2048 - 48);
    ASSERT_EQ(LoadHex(copy, ofA.string()), 0) << copy.message;
    const std::vector<uint8_t> want = Image(1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), copy.data.begin())) << "the backup holds what A wrote";
    const std::vector<uint8_t> flash = unit.Flash();
    const std::vector<uint8_t> now = Image(2);
    EXPECT_TRUE(std::equal(now.begin(), now.end(), flash.begin()));
}

TEST_F(StationSafety, TheChangedOnlySettingWritesOnlyThePagesThatDiffer) {
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 163);
    Settings("ChangedOnly=1\n");
    std::vector<uint8_t> bytes = Image(3);
    const fs::path a = Firmware("171211a_demo_ign.hex", bytes);
    // A's file is already written, so changing the same vector makes B differ from it by one bit,
    // at byte 1153 in page 9. From here on bytes is B's content, which the last check compares
    // with the flash.
    bytes[9 * 128 + 1] ^= 0x02;
    const fs::path b = Firmware("171212a_demo_ign.hex", bytes);
    StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(163));
    ASSERT_NO_FATAL_FAILURE(UploadAndWait(a));
    // 4096 / 128 = 32 pages of image, which leaves 240 - 32 = 208.
    EXPECT_NE(Screen().result.find("   32 pages written, 208 unchanged"), std::string::npos)
        << "an erased unit: the image's pages differ, the empty ones are skipped. " << Screen().result;
    // The counters still include the first upload's writes, so page 9 is judged by the difference
    // from this copy.
    const auto before = unit.Stats();
    ASSERT_NO_FATAL_FAILURE(UploadAndWait(b));
    EXPECT_NE(Screen().result.find("   1 pages written, 239 unchanged"), std::string::npos) << Screen().result;
    EXPECT_EQ(unit.Stats().pageWrites[9] - before.pageWrites[9], 1u);
    const std::vector<uint8_t> flash = unit.Flash();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), flash.begin()));
}

// Without page checksums the station can't tell which pages differ. The upload still succeeds by
// writing everything, and the result has to tell the operator that the setting had no effect.
TEST_F(StationSafety, AChangedOnlyUploadToABasicUnitWritesEveryPageAndSaysSo) {
    sim::UnitConfig config = sim::Profile("avr-basic");
    config.fuses[1] = 0xFC;
    AttachUnit(config, 164);
    Settings("ChangedOnly=1\n");
    const fs::path a = Firmware("171211a_demo_ign.hex", Image(4));
    StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(164));
    ASSERT_NO_FATAL_FAILURE(UploadAndWait(a));
    EXPECT_NE(Screen().result.find("every page written: a BASIC unit has no page checksums"), std::string::npos)
        << Screen().result;
}

TEST_F(StationSafety, AnUnusableRecordStopsTheUploadBeforeTheUnitIsTouched) {
    sim::VirtualUnit& unit = AttachUnit(LockedUnit(), 162);
    const fs::path junk = home / "junk.sqlite";
    WriteText(junk, std::string(4096, 'j'));
    Settings("Records=" + IniStore::Escape(junk.string()) + "\n");
    Station& f = StartStation();
    ASSERT_NO_FATAL_FAILURE(ConnectAndIdentify(162));
    const std::vector<uint8_t> before = unit.Flash();
    f.FileEdited(Firmware("171211a_demo_ign.hex", Image(1)).string());
    f.Upload();
    ASSERT_TRUE(TickUntil([&] { return f.State().upload == UploadStep::None; }));
    ASSERT_EQ(view.asked.size(), 1u);
    EXPECT_EQ(view.asked[0].style, boxOkError);
    EXPECT_NE(view.asked[0].text.find("The production record can't be used:\n"
                                      "not a production record of this tool (file is not a database)"),
              std::string::npos)
        << view.asked[0].text;
    EXPECT_EQ(f.StatusLine(), "Production record can't be used - unit NOT programmed !");
    // Further ticks give an upload that was queued after all the chance to start; the flash is
    // compared after them.
    for (int i = 0; i < 20; ++i) f.Tick();
    EXPECT_FALSE(f.Channel().Busy.load());
    EXPECT_EQ(unit.Flash(), before);
    EXPECT_EQ(ReadText(junk), std::string(4096, 'j'));
}

} // namespace
