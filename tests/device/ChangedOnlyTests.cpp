// Uploads that write only the pages whose checksums differ from the image,
// end to end against the virtual unit of each family.
#include "DeviceFixture.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"

#include <cctype>

namespace {

int ChangedOnly(Device& d, const std::filesystem::path& file) {
    if (d.ch.PostUpload(file.string(), "", true) != 0) return -100;
    return d.Finish();
}

// Flash programming commands that went into the application area.
struct AreaWrites {
    uint64_t pageWrites = 0, erases = 0;
};
AreaWrites Writes(const sim::UnitStats& s, uint32_t imageSize, int pageSize) {
    AreaWrites w;
    const uint32_t pages = (imageSize + static_cast<uint32_t>(pageSize) - 1) / static_cast<uint32_t>(pageSize);
    for (uint32_t p = 0; p < pages && p < s.pageWrites.size(); ++p) w.pageWrites += s.pageWrites[p];
    w.erases = s.erases;
    return w;
}
// Pages of the application area written between two snapshots, but for the
// page that holds the info block: every upload writes that.
std::vector<uint32_t> PagesWrittenBetween(const Device& d, const sim::UnitStats& a, const sim::UnitStats& b) {
    const uint32_t P = static_cast<uint32_t>(d.Head().PageSize);
    const uint32_t pages = (d.ImageSize() + P - 1) / P;
    const uint32_t infoPage = d.Head().Family == familySh2 ? (4096 - 1) / P : d.ImageSize() / P;
    std::vector<uint32_t> written;
    for (uint32_t p = 0; p < pages && p < b.pageWrites.size(); ++p)
        if (p != infoPage && b.pageWrites[p] != (p < a.pageWrites.size() ? a.pageWrites[p] : 0)) written.push_back(p);
    return written;
}

std::string FamilyCaseName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class ChangedOnlyByFamily : public ::testing::TestWithParam<const char*> {};

// The same firmware again writes nothing but the boot sign and the info
// block; one changed byte writes its page; a page the new image leaves
// empty is erased; each time the unit ends correct and stamped.
TEST_P(ChangedOnlyByFamily, WritesExactlyThePagesThatDiffer) {
    ScratchDir dir;
    Device d(Locked(sim::Profile(GetParam())));
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    const int P = d.Head().PageSize;
    const uint32_t pages = (d.ImageSize() + static_cast<uint32_t>(P) - 1) / static_cast<uint32_t>(P);
    auto img = FamilyImage(d, 21);
    WriteHex(img, dir / "261201a_demo_ign.hex");
    ASSERT_EQ(d.Upload((dir / "261201a_demo_ign.hex").string()), 0) << d.Errors();
    EXPECT_EQ(d.State().PagesWritten, -1) << "a full upload counts no pages";

    WriteHex(img, dir / "261202a_demo_ign.hex");
    auto before = d.unit.Stats();
    ASSERT_EQ(ChangedOnly(d, dir / "261202a_demo_ign.hex"), 0) << d.Errors();
    auto after = d.unit.Stats();
    EXPECT_EQ(d.State().PagesWritten, 0);
    EXPECT_EQ(d.State().PagesSkipped, static_cast<int>(pages));
    EXPECT_TRUE(PagesWrittenBetween(d, before, after).empty());
    EXPECT_EQ(after.erases, before.erases);
    ExpectFlashHolds(d, img);
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    EXPECT_EQ(d.Head().InfoStatus, 0);
    EXPECT_EQ(d.Head().Info.bytes[info::RunMark], 0xA5);
    EXPECT_EQ(FormatMark(d.Head().FirmwareMark()), "261202a_") << "the info block is stamped anew";

    // One byte in the middle of a used page.
    uint32_t changed = (pages / 2) * static_cast<uint32_t>(P) + 5;
    while (img[changed] == 0xFF) changed += static_cast<uint32_t>(P);
    img[changed] ^= 0x21;
    // And a used page that the next version leaves empty.
    uint32_t emptied = static_cast<uint32_t>(P);
    while (img[emptied] == 0xFF && img[emptied + 4] == 0xFF) emptied += static_cast<uint32_t>(P);
    ASSERT_NE(emptied / P, changed / P);
    std::fill(img.begin() + emptied, img.begin() + emptied + static_cast<uint32_t>(P), 0xFF);
    WriteHex(img, dir / "261203a_demo_ign.hex");
    before = d.unit.Stats();
    ASSERT_EQ(ChangedOnly(d, dir / "261203a_demo_ign.hex"), 0) << d.Errors();
    after = d.unit.Stats();
    EXPECT_EQ(d.State().PagesWritten, 2);
    EXPECT_EQ(d.State().PagesSkipped, static_cast<int>(pages) - 2);
    EXPECT_EQ(PagesWrittenBetween(d, before, after), std::vector<uint32_t>{changed / static_cast<uint32_t>(P)});
    EXPECT_EQ(after.erases - before.erases, 1u) << "only the page that held data";
    ExpectFlashHolds(d, img);
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    EXPECT_EQ(d.Head().Info.bytes[info::RunMark], 0xA5);
    EXPECT_EQ(FormatMark(d.Head().FirmwareMark()), "261203a_");
}

INSTANTIATE_TEST_SUITE_P(Profiles, ChangedOnlyByFamily, ::testing::Values("avr-m328", "dspic-4011", "sh2-7047"),
                         FamilyCaseName);

TEST(ChangedOnly, ABasicUnitGetsTheFullUpload) {
    ScratchDir dir;
    Device d(Locked(sim::Profile("avr-basic")));
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    const auto img = FamilyImage(d, 4);
    WriteHex(img, dir / "261201a_demo_ign.hex");
    ASSERT_EQ(d.Upload((dir / "261201a_demo_ign.hex").string()), 0) << d.Errors();
    const int P = d.Head().PageSize;
    const auto before = Writes(d.unit.Stats(), d.ImageSize(), P);
    ASSERT_EQ(ChangedOnly(d, dir / "261201a_demo_ign.hex"), 0) << d.Errors();
    const auto after = Writes(d.unit.Stats(), d.ImageSize(), P);
    EXPECT_EQ(d.State().PagesWritten, -1);
    EXPECT_GT(after.pageWrites + after.erases, before.pageWrites + before.erases);
    ExpectFlashHolds(d, img);
}

// A dsPIC keeps no fourth byte of a program word: a page that differs only
// there is equal, as the verify sees it; a kept byte makes it differ.
TEST(ChangedOnly, TheFourthByteOfADsPicWordIsIgnoredAsTheVerifyIgnoresIt) {
    ScratchDir dir;
    Device d(Locked(sim::Profile("dspic-4011")));
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    const int P = d.Head().PageSize;
    auto img = RandomImage(d.ImageSize(), P, 5, 0.0);
    for (size_t i = 3; i < img.size(); i += 4) img[i] = 0;
    WriteHex(img, dir / "261201a_dspic_d40.hex");
    ASSERT_EQ(d.Upload((dir / "261201a_dspic_d40.hex").string()), 0) << d.Errors();

    const uint32_t page = 3;
    const uint32_t a = page * static_cast<uint32_t>(P);
    d.unit.SetFlash(a + 7, {0x77});
    auto before = d.unit.Stats();
    ASSERT_EQ(ChangedOnly(d, dir / "261201a_dspic_d40.hex"), 0) << d.Errors();
    EXPECT_EQ(d.State().PagesWritten, 0);
    EXPECT_TRUE(PagesWrittenBetween(d, before, d.unit.Stats()).empty());

    d.unit.SetFlash(a + 6, {static_cast<uint8_t>(img[a + 6] ^ 1)});
    before = d.unit.Stats();
    ASSERT_EQ(ChangedOnly(d, dir / "261201a_dspic_d40.hex"), 0) << d.Errors();
    EXPECT_EQ(d.State().PagesWritten, 1);
    EXPECT_EQ(PagesWrittenBetween(d, before, d.unit.Stats()), std::vector<uint32_t>{page});
    EXPECT_EQ(d.unit.Flash()[a + 6], img[a + 6]);
}

// A page that a written page's fault made differ is found by the verify and
// written again; the unit ends correct.
TEST(ChangedOnly, AVerifyMismatchWritesThePageAgain) {
    ScratchDir dir;
    Device d(Locked(sim::Profile("avr-m328")));
    ASSERT_EQ(d.ReadHead(), 0) << d.Errors();
    auto img = FamilyImage(d, 8);
    WriteHex(img, dir / "261201a_demo_ign.hex");
    ASSERT_EQ(d.Upload((dir / "261201a_demo_ign.hex").string()), 0) << d.Errors();
    uint32_t bad = 0x1234;
    while (img[bad] == 0xFF) bad += 128;
    img[bad] ^= 0x10;
    WriteHex(img, dir / "261202a_demo_ign.hex");
    // Cured by the second programming of its page.
    d.unit.StuckFlashByte(bad, static_cast<uint8_t>(~img[bad]), 2);
    const auto before = d.unit.Stats();
    ASSERT_EQ(ChangedOnly(d, dir / "261202a_demo_ign.hex"), 0) << d.Errors();
    EXPECT_EQ(d.State().PagesWritten, 1) << "one page, written twice";
    EXPECT_EQ(PagesWrittenBetween(d, before, d.unit.Stats()), std::vector<uint32_t>{bad / 128});
    EXPECT_EQ(d.unit.Stats().pageWrites[bad / 128] - before.pageWrites[bad / 128], 2u);
    ExpectFlashHolds(d, img);
}

} // namespace
