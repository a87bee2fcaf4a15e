// Identification, programming, download and EEPROM end to end: the channel's
// worker against the virtual unit of each family over a pseudo-terminal.
#include "DeviceFixture.h"
#include "container/RunValues.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"

#include <cctype>
#include <cstring>
#include <fstream>

namespace {

// A test name from a profile name: "avr-m328" gives "avr_m328".
std::string ProfileName(const std::string& profile) {
    std::string name = profile;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// What one profile must report after a head read. An imageSize of 0 makes the test work the size
// out from the profile, and a negative commandSet skips that check.
struct IdentityCase {
    const char* profile;
    int family;
    const char* cpuName;
    int pageSize;
    uint32_t imageSize;
    int commandSet;
};
// Shown by the test listing in place of the bytes.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.profile; }

class IdentificationByFamily : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentificationByFamily, FillsTheHeadRecord) {
    const IdentityCase& c = GetParam();
    const auto cfg = sim::Profile(c.profile);
    Device d(cfg);
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    const HEAD_RECORD& h = d.Head();
    EXPECT_EQ(h.Family, c.family);
    EXPECT_STREQ(h.CpuName, c.cpuName);
    EXPECT_EQ(h.PageSize, c.pageSize) << "the probe finds the page of an unknown processor";
    EXPECT_EQ(h.TableStatus, 0);
    EXPECT_EQ(h.InfoStatus, 255) << "a fresh unit has an empty info block";
    // Flash less the boot pages, counted in units of 256 bytes, and less 48 bytes for the info
    // block. A 32 KiB part with 8 such pages has 32768 - 2048 - 48 = 30672 bytes left for the
    // image.
    const uint32_t expectedSize = c.imageSize ? c.imageSize : cfg.flashSize - cfg.blPages * 256u - 48u;
    EXPECT_EQ(d.ImageSize(), expectedSize);
    if (c.commandSet >= 0) {
        EXPECT_EQ(h.CommandSet, c.commandSet);
    }
    EXPECT_EQ(h.FusesRead, h.CommandSet == 0 ? -1 : 0);
    // The hardware key sits in a different descriptor for AVR than for the other two families, so
    // the family picks which one to read.
    const uint16_t key = c.family == familyAvr ? h.AvrDescriptor.HwKey : h.ExtDescriptor.HwKey;
    EXPECT_EQ(key, cfg.hwKey);
    EXPECT_STRNE(h.HwName, "");
    // The image as the read head sized it, as published.
    ASSERT_EQ(d.ch.StopWorker(), 0);
    // Read from the channel itself, not from the copy the fixture took when the request ended:
    // stopping the worker must leave the published size and page size as they were.
    EXPECT_EQ(d.ch.Published().ImageSize, expectedSize);
    EXPECT_EQ(d.ch.Published().Head.PageSize, c.pageSize);
}

// The sizes differ in what they leave out. AVR rows with a size subtract the boot pages and 48
// bytes, the dsPIC row subtracts the boot pages and 44 bytes, and the SH-2 row takes the full 256
// KiB because its info block lies inside the image.
INSTANTIATE_TEST_SUITE_P(
    Profiles, IdentificationByFamily,
    ::testing::Values(IdentityCase{"avr-m128", familyAvr, "(Atmel) ATMega128", 256, 0x20000 - 16 * 256 - 48, 1},
                      IdentityCase{"avr-m328", familyAvr, "(Atmel) ATMega328", 128, 0x8000 - 8 * 256 - 48, 1},
                      IdentityCase{"avr-basic", familyAvr, "(Atmel) ATMega128", 256, 0x20000 - 16 * 256 - 48, 0},
                      IdentityCase{"avr-unknown", familyAvr, "unknown Atmel", 128, 0, -2},
                      IdentityCase{"dspic-4011", familyDsPic, "(Microchip) dsPIC30F4011 (iddev:0x0101)", 128,
                                   48 * 1024 - 8 * 256 - 44, 1},
                      IdentityCase{"sh2-7047", familySh2, "(Renesas SH-2) sh7047", 128, 256 * 1024, 2}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return ProfileName(info.param.profile); });

TEST(Identification, LockStateAndFuses) {
    auto m328 = sim::Profile("avr-m328");
    m328.fuses[1] = 0xFC;
    Device locked(m328);
    ASSERT_EQ(locked.ReadHead(), 0);
    EXPECT_EQ(locked.Head().Locked, 1);
    EXPECT_EQ(locked.Head().FuseErrors, 0) << "low 0xE6, ext 0xFC, high 0xD9 are what an ATMega328 unit wants";

    // The lock byte and the high fuse both change before the one head read, so the expected mask 1
    // | 4 = 5 covers the two deviations together.
    m328.fuses[1] = 0xFF;
    m328.fuses[3] = 0x99;
    Device open(m328);
    ASSERT_EQ(open.ReadHead(), 0);
    EXPECT_EQ(open.Head().Locked, 0);
    EXPECT_EQ(open.Head().FuseErrors, 1 | 4);
}

// A descriptor that is empty or corrupted makes the head read return 1 with a detail text. Faults
// in the info block leave the result at 0 and show up as bits in InfoStatus.
TEST(Identification, BadDescriptorsFailAndABadInfoBlockDoesNot) {
    auto empty = sim::Profile("avr-m328");
    empty.descriptorPresent = false;
    Device e(empty);
    EXPECT_EQ(e.ReadHead(), 1);
    EXPECT_EQ(e.ErrorText(), "Read Head - comunication failed...");
    EXPECT_EQ(e.ErrorDetail(), "HW table is empty");
    EXPECT_EQ(e.Head().TableStatus, 255);

    auto corrupted = sim::Profile("avr-m328");
    corrupted.blPages = 33;
    Device c(corrupted);
    EXPECT_EQ(c.ReadHead(), 1);
    EXPECT_EQ(c.ErrorDetail(), "HW table is corrupted");
    // There is no earlier count to subtract: the unit is new, so the four commands include
    // whatever connecting sent.
    EXPECT_EQ(c.unit.Stats().commandCount[0x01], 4u) << "four runs of the read head";

    auto badInfo = sim::Profile("avr-m328");
    // Two separate faults, byte 47 zeroed and a month of 13, give the two bits expected below,
    // 0x01 | 0x04 = 5.
    badInfo.info[47] = 0x00;
    badInfo.info[44] = 13; // serial month
    Device b(badInfo);
    EXPECT_EQ(b.ReadHead(), 0);
    EXPECT_EQ(b.Head().InfoStatus, 0x01 | 0x04);
}

// The image a unit of this family can hold as it is: dsPIC program words have
// no fourth byte, SH-2 keeps its info block at the end of the first 4 KiB.
std::string ParamName(const ::testing::TestParamInfo<const char*>& info) { return ProfileName(info.param); }

class UploadByFamily : public ::testing::TestWithParam<const char*> {};

TEST_P(UploadByFamily, ProgramsVerifiesAndStampsTheInfoBlock) {
    ScratchDir dir;
    Device d(Locked(sim::Profile(GetParam())));
    // The head read has to come first. ImageSize and FamilyImage work from the state kept by the
    // last finished request, and before one has ended there is no size, page size or family to
    // build an image from.
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    const uint32_t size = d.ImageSize();
    // Junk where the image has erased pages: the upload must erase it.
    // (Not over the SH-2 info block: a unit with junk there keeps it.)
    d.unit.SetFlash(0, std::vector<uint8_t>(std::min<uint32_t>(size, 4028), 0x5A));
    // Together with the fill above this leaves bytes 4028 to 4095 alone for every family, not just
    // SH-2. For the avr-m328 profile the junk covers 0 to 4027 and 4096 to 30671.
    if (size > 4096) d.unit.SetFlash(4096, std::vector<uint8_t>(size - 4096, 0x5A));
    const auto img = FamilyImage(d, 7);
    // The first eight characters of the file name are the firmware mark, which is read back from
    // the info block further down as "261130b+".
    const auto file = dir / "261130b+_demo_ign.hex";
    WriteHex(img, file);
    const auto before = d.unit.Stats();
    ASSERT_EQ(d.Upload(file.string()), 0) << d.Errors();
    ExpectFlashHolds(d, img);
    const auto after = d.unit.Stats();
    EXPECT_GT(after.commandCount[0x24], before.commandCount[0x24]) << "empty pages are erased";

    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    EXPECT_EQ(d.Head().InfoStatus, 0);
    // The variable does not hide the namespace of the same name: a name in front of :: is looked
    // up among namespaces and types, so info[info::RunMark] compiles.
    const auto info = d.Head().Info.bytes;
    EXPECT_EQ(info[info::RunMark], 0xA5);
    EXPECT_NE(FormatSerial(&info[info::SerialNumber]), "none");
    EXPECT_EQ(FormatMark(MarkFromBytes(&info[info::FirmwareMark])), "261130b+");
    // The four stamp bytes are copied in the host's byte order. The value is widened to a signed
    // type before the subtraction, so a stamp slightly ahead of the clock gives a small negative
    // difference and not a huge unsigned one.
    uint32_t t = 0;
    std::memcpy(&t, &info[info::LastProgTime], 4);
    EXPECT_LE(std::abs(static_cast<long long>(t) - platform::NowSeconds()), 5);

    // A second upload keeps the serial number.
    const auto serial = FormatSerial(&info[info::SerialNumber]);
    ASSERT_EQ(d.Upload(file.string()), 0) << d.Errors();
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    EXPECT_EQ(FormatSerial(&d.Head().Info.bytes[info::SerialNumber]), serial);
}

INSTANTIATE_TEST_SUITE_P(Profiles, UploadByFamily, ::testing::Values("avr-m328", "avr-basic", "dspic-4011", "sh2-7047"),
                         ParamName);

// Each block has its own unit and channel, and the fixture's destructor closes the first port
// before the second unit is made.
TEST(Upload, EmptyPagesAreErasedAndDsPicIgnoresTheFourthByte) {
    ScratchDir dir;
    {
        Device d(Locked(sim::Profile("avr-m128")));
        ASSERT_EQ(d.ReadHead(), 0);
        const uint32_t size = d.ImageSize();
        // An image of all 0xFF has nothing to program: refused before any flash is touched.
        WriteHex(std::vector<uint8_t>(size, 0xFF), dir / "261130a_demo_ign.hex");
        const auto untouched = d.unit.Stats().memoryChanges;
        EXPECT_EQ(d.Upload((dir / "261130a_demo_ign.hex").string()), 3);
        EXPECT_EQ(d.ErrorDetail(), "LoadHex: PageHex - Empty hex file !");
        EXPECT_EQ(d.ErrorText(), "HEX lodaing - failed...");
        EXPECT_EQ(d.unit.Stats().memoryChanges, untouched);

        // One used page: every other full page is erased, none written; the
        // partial last page goes through a block write.
        std::vector<uint8_t> img(size, 0xFF);
        img[0x1000] = 0x12;
        WriteHex(img, dir / "261130b_demo_ign.hex");
        // Page 3 gets data the image lacks, so its erase can be seen in the flash and its
        // unchanged write count shows that it was not programmed with 0xFF instead.
        d.unit.SetFlash(0x300, {1, 2, 3});
        const auto before = d.unit.Stats();
        ASSERT_EQ(d.Upload((dir / "261130b_demo_ign.hex").string()), 0) << d.ErrorDetail();
        const auto after = d.unit.Stats();
        // The division drops the partial page: 126928 / 256 gives 495 full pages and 208 bytes
        // over, which the 48-byte info block fills up to 256. Page 16 holds the one used byte, so
        // 494 erases are expected.
        const uint32_t fullPages = size / 256;
        EXPECT_EQ(after.erases - before.erases, fullPages - 1);
        EXPECT_EQ(after.pageWrites[0x1000 / 256] - before.pageWrites[0x1000 / 256], 1u);
        EXPECT_EQ(after.pageWrites[0x300 / 256], before.pageWrites[0x300 / 256]) << "an empty page is never written";
        EXPECT_EQ(d.unit.Flash()[0x300], 0xFF);
        EXPECT_EQ(d.unit.Flash()[0x1000], 0x12);
    }
    {
        Device d(Locked(sim::Profile("dspic-4011")));
        ASSERT_EQ(d.ReadHead(), 0);
        // An empty share of 0.0 fills every page, so each of them holds fourth bytes that would
        // fail a verify which compared them.
        auto img = RandomImage(d.ImageSize(), d.Head().PageSize, 9, 0.0);
        for (size_t i = 3; i < img.size(); i += 4) img[i] = 0xC3; // bytes the processor does not keep
        WriteHex(img, dir / "261130a_dspic_d40.hex");
        EXPECT_EQ(d.Upload((dir / "261130a_dspic_d40.hex").string()), 0) << d.Errors();
    }
}

TEST(Upload, VerifyMismatchUploadsOnceMoreThenGivesUp) {
    ScratchDir dir;
    Device d(Locked(sim::Profile("avr-m328")));
    ASSERT_EQ(d.ReadHead(), 0);
    const auto img = FamilyImage(d, 3);
    WriteHex(img, dir / "261130a_demo_ign.hex");
    // Byte 52 of page 36, with pages of 128 bytes.
    const uint32_t bad = 0x1234;
    ASSERT_NE(img[bad], 0x00);

    // A fault that the second round's programming cures: the repeated upload succeeds.
    d.unit.StuckFlashByte(bad, static_cast<uint8_t>(~img[bad]), 2);
    const auto controls = d.unit.Stats().commandCount[0x0A];
    EXPECT_EQ(d.Upload((dir / "261130a_demo_ign.hex").string()), 0) << d.ErrorText();
    EXPECT_GE(d.unit.Stats().commandCount[0x0A], controls + 2) << "the image went twice";

    // A fault that stays: the second mismatch ends the upload.
    d.unit.StuckFlashByte(bad, static_cast<uint8_t>(~img[bad]));
    EXPECT_EQ(d.Upload((dir / "261130a_demo_ign.hex").string()), 2);
    EXPECT_EQ(d.ErrorText(), "Verifying - doesn't match (repeatly), UNFINISHED...");
    EXPECT_EQ(d.ErrorDetail(), "");
    // The fault is lifted before the head read, so what that read reports comes from the flash and
    // not from the stuck byte.
    d.unit.ClearStuck();
    ASSERT_EQ(d.ReadHead(), 0);
    EXPECT_NE(d.Head().Info.bytes[info::RunMark], 0xA5) << "an unfinished upload leaves the unit in boot";
}

TEST(Upload, SkipVerifyReadsNothingBack) {
    ScratchDir dir;
    Device d(Locked(sim::Profile("avr-m328")));
    ASSERT_EQ(d.ReadHead(), 0);
    WriteHex(FamilyImage(d, 4), dir / "261130a_demo_ign.hex");
    // Taken after the head read, so that commands sent by it do not count against the upload.
    const auto before = d.unit.Stats();
    RunContext context;
    context.SkipVerify = true;
    // Set before the upload is posted, since the request takes the context along with it.
    d.ch.SetRunContext(context);
    const int r = d.Upload((dir / "261130a_demo_ign.hex").string());
    EXPECT_EQ(r, 0);
    const auto after = d.unit.Stats();
    EXPECT_EQ(after.commandCount[0x1B], before.commandCount[0x1B]);
    EXPECT_EQ(after.commandCount[0x19], before.commandCount[0x19]);
}

// The request carries the front end's context: the station of its
// developer marker goes into a new serial number; the worker reads no marker.
TEST(Upload, TheStationOfTheRequestGoesIntoTheSerialNumber) {
    ScratchDir dir;
    Device d(Locked(sim::Profile("avr-m328")));
    ASSERT_EQ(d.ReadHead(), 0);
    const auto file = dir / "261130a_demo_ign.hex";
    WriteHex(FamilyImage(d, 4), file);
    // Two different stations, so a fixed value could not pass both rounds. An upload keeps a
    // serial number it finds, so without the erase at the end of the loop the second round would
    // still read 7. The info block is addressed as the last info::Size bytes below BootStart.
    for (const uint8_t station : {7, 3}) {
        RunContext context;
        context.TestLevel = station;
        d.ch.SetRunContext(context);
        ASSERT_EQ(d.Upload(file.string()), 0) << d.Errors();
        ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
        EXPECT_EQ(d.Head().Info.bytes[info::SerialNumber + 1], station);
        // No serial number kept: the next upload makes a new one.
        d.unit.SetFlash(d.Head().BootStart - info::Size + info::SerialNumber, std::vector<uint8_t>(8, 0xFF));
    }
}

// The frame of command 0x06 in what the unit received, or empty.
std::vector<uint8_t> LockFrame(const std::vector<uint8_t>& rx) {
    // A frame is the command, the length 2, two data bytes and a CRC with its low byte first, six
    // bytes in all. The loop bound guarantees the four bytes the CRC is computed over.
    for (size_t i = 0; i + 3 < rx.size(); ++i)
        if (rx[i] == 0x06 && rx[i + 1] == 0x02) {
            const uint16_t crc = FrameCrc(&rx[i], 4);
            // The CRC bytes need their own bounds check, as the loop assures four bytes and not
            // six. The CRC also rejects a 06 02 pair that merely occurs in image data, and the
            // search then goes on.
            if (i + 5 < rx.size() && rx[i + 4] == (crc & 0xFF) && rx[i + 5] == crc >> 8) return {rx[i + 2], rx[i + 3]};
        }
    return {};
}

TEST(Upload, BootLockIsWrittenOnlyWhenItIsOpen) {
    ScratchDir dir;
    struct Case {
        uint8_t lock;
        // The two data bytes expected in the lock frame, or empty when none may be sent. The
        // second is the complement of the first: 0xCF and 0x30.
        std::vector<uint8_t> sent;
    } cases[] = {{0xFF, {0xCF, 0x30}}, {0xCC, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.lock));
        auto cfg = sim::Profile("avr-m328");
        cfg.fuses[1] = c.lock;
        Device d(cfg);
        ASSERT_EQ(d.ReadHead(), 0);
        WriteHex(FamilyImage(d, 5), dir / "261130a_demo_ign.hex");
        // Called to drop what the head read sent, so that the search after the upload sees the
        // upload's own bytes.
        d.unit.TakeReceived();
        ASSERT_EQ(d.Upload((dir / "261130a_demo_ign.hex").string()), 0) << d.ErrorText();
        EXPECT_EQ(LockFrame(d.unit.TakeReceived()), c.sent) << std::hex << int(c.lock);
    }
}

class DownloadByFamily : public ::testing::TestWithParam<const char*> {};

TEST_P(DownloadByFamily, FlashBackIntoAHexFileThatLoadsTheSameBytes) {
    ScratchDir dir;
    Device d(Locked(sim::Profile(GetParam())));
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    const uint32_t size = d.ImageSize();
    const auto img = FamilyImage(d, 11);
    WriteHex(img, dir / "261130a_demo_ign.hex");
    ASSERT_EQ(d.Upload((dir / "261130a_demo_ign.hex").string()), 0) << d.Errors();
    const auto out = dir / "back.hex";
    ASSERT_EQ(d.ch.PostDownload(out.string()), 0);
    ASSERT_EQ(d.Finish(), 0) << d.Errors();
    THexFile back(size);
    ASSERT_EQ(LoadHex(back, out.string()), 0) << back.message;
    // No address is left out here, unlike in ExpectFlashHolds. On SH-2 the image has 0xFF at 4028
    // to 4095 while the unit keeps its info block there, so the file read back must not bring
    // those bytes in.
    EXPECT_TRUE(std::equal(img.begin(), img.end(), back.data.begin()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, DownloadByFamily, ::testing::Values("avr-m328", "sh2-7047"), ParamName);

TEST(Eeprom, TwiWriteSplitsAtTheEepromPageAndReadsBack) {
    ScratchDir dir;
    Device d(sim::Profile("avr-m128"));
    ASSERT_EQ(d.ReadHead(), 0);
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before the worker opens it.
    std::ofstream(dir / "in.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 32);
    d.unit.ClearTwiControlLog();
    // The range 0x3F0 to 0x40F crosses 0x400, which leaves 16 bytes on either side and makes two
    // transactions.
    ASSERT_EQ(d.ch.PostWriteEe(0x3F0, 32, (dir / "in.bin").string()), 0);
    ASSERT_EQ(d.Finish(), 0) << d.Errors();
    const auto log = d.unit.TwiControlLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), 0x94), 2) << "two bus transactions: 0x3F0.. and 0x400..";
    const auto ee = d.unit.Eeprom();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), ee.begin() + 0x3F0));

    d.unit.ClearTwiControlLog();
    // The log is cleared again first, so the count of 0xC4 covers this read alone. Address 0x3FF
    // holds the 16th byte written, 0xA0 + 15 = 0xAF, and the EOF after it shows that the file has
    // exactly one byte.
    ASSERT_EQ(d.ch.PostReadEe(0x3FF, 1, (dir / "one.bin").string()), 0);
    ASSERT_EQ(d.Finish(), 0) << d.ErrorDetail();
    const auto rlog = d.unit.TwiControlLog();
    EXPECT_EQ(std::count(rlog.begin(), rlog.end(), 0xC4), 0) << "a single byte is read without acknowledge";
    std::ifstream one(dir / "one.bin", std::ios::binary);
    EXPECT_EQ(one.get(), 0xAF);
    EXPECT_EQ(one.get(), EOF);

    ASSERT_EQ(d.ch.PostReadEe(0x3F0, 32, (dir / "out.bin").string()), 0);
    ASSERT_EQ(d.Finish(), 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "out.bin"), 32u);
}

TEST(Eeprom, DirectBlocksOnAdvancedRevUnits) {
    ScratchDir dir;
    Device d(sim::Profile("sh2-7047"));
    ASSERT_EQ(d.ReadHead(), 0);
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
    std::ofstream(dir / "in.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 100);
    const auto writes = d.unit.Stats().commandCount[0x0C];
    // Asks for more than the file holds. The write shrinks to 100 bytes and so ends at 0x20 + 100
    // - 1 = 0x83.
    ASSERT_EQ(d.ch.PostWriteEe(0x20, 256, (dir / "in.bin").string()), 0);
    ASSERT_EQ(d.Finish(), 0) << d.ErrorDetail();
    EXPECT_EQ(d.ch.StatusText(), "Uploading EE <0x0020-0x0083>") << "cut to the file's 100 bytes";
    // The blocks are 0x20 to 0x3F, 0x40 to 0x7F and 0x80 to 0x83: none crosses a multiple of 64.
    // The 40-byte read below splits at 0x40 in the same way, into 32 and 8.
    EXPECT_EQ(d.unit.Stats().commandCount[0x0C] - writes, 3u) << "blocks of 32, 64 and 4 bytes";
    const auto ee = d.unit.Eeprom();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), ee.begin() + 0x20));

    const auto reads = d.unit.Stats().commandCount[0x0D];
    ASSERT_EQ(d.ch.PostReadEe(0x20, 40, (dir / "out.bin").string()), 0);
    ASSERT_EQ(d.Finish(), 0);
    EXPECT_EQ(d.unit.Stats().commandCount[0x0D] - reads, 2u) << "32 and 8 bytes";
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(back, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40));
}

TEST(Eeprom, RangesThatDoNotFitAreRefusedAndLeaveTheFileAlone) {
    ScratchDir dir;
    Device d(sim::Profile("avr-m128"));
    ASSERT_EQ(d.ReadHead(), 0);
    std::ofstream(dir / "keep.bin") << "precious";
    // Posting succeeds although the range does not fit; the refusal arrives as the result of the
    // finished request.
    ASSERT_EQ(d.ch.PostReadEe(0, 40000, (dir / "keep.bin").string()), 0);
    EXPECT_EQ(d.Finish(), 2);
    EXPECT_NE(d.ErrorDetail(), "");
    // Still the 8 bytes of "precious": a read that emptied its output file before checking the
    // range would leave a different size.
    EXPECT_EQ(std::filesystem::file_size(dir / "keep.bin"), 8u);
    ASSERT_EQ(d.ch.PostWriteEe(0, 10, (dir / "missing.bin").string()), 0);
    EXPECT_EQ(d.Finish(), 2);
    EXPECT_EQ(d.ErrorDetail(), "can't open file");
    EXPECT_EQ(d.ErrorText(), "Loading BIN file - failed...");
}

TEST(SingleBytes, LdAndStReachTheDataSpace) {
    Device d(sim::Profile("avr-m128"));
    // The synchronous calls return their outcome directly, so there is nothing to wait for with
    // Finish, and this test needs no head read first.
    ASSERT_EQ(d.ch.WriteByteSync(0x60, 0x3C), 0);
    uint8_t v = 0;
    ASSERT_EQ(d.ch.ReadByteSync(0x60, v), 0);
    EXPECT_EQ(v, 0x3C);
    // Looks into the unit's own memory, so a write and a read that agree on a wrong address would
    // still be caught.
    EXPECT_EQ(d.unit.Data()[0x60], 0x3C);
}

TEST(Progress, RunsSmoothlyFromZeroToTheEnd) {
    ScratchDir dir;
    Device d(Locked(sim::Profile("avr-m328")));
    ASSERT_EQ(d.ReadHead(), 0);
    WriteHex(FamilyImage(d, 8), dir / "261130a_demo_ign.hex");
    // Posted directly because the fixture's Upload waits for the end, which would leave no time to
    // sample the progress.
    ASSERT_EQ(d.ch.PostUpload((dir / "261130a_demo_ign.hex").string()), 0);
    const uint32_t seq = d.ch.PostedSeq();
    int last = 0, maxTotal = 0;
    bool backwards = false;
    // Samples the progress as a front end's timer does, until the request ends.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // Loaded once, so the query and the return value rest on the same answer: after the
            // request has ended, no further sample is taken.
            const bool ended = d.ch.Busy.load() != seq;
            int total = 0, phase = 0;
            if (!ended && d.ch.ProgressQuery(total, phase) == 0) {
                // The verify round trip may start a phase again, never the total.
                if (total < last) backwards = true;
                last = total;
                maxTotal = std::max(maxTotal, total);
                // Both values are in thousandths, with 1000 as the end.
                EXPECT_LE(total, 1000);
                EXPECT_LE(phase, 1000);
            }
            return ended;
        },
        60000));
    // The request is already over, so this returns without a real wait and collects the result the
    // worker published.
    EXPECT_EQ(d.Finish(), 0) << d.Errors();
    EXPECT_FALSE(backwards);
    // Not 1000, because the last steps can pass between two samples.
    EXPECT_GE(maxTotal, 900);
}

} // namespace
