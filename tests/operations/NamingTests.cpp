// Firmware naming rules and the hardware table: which file names a unit
// accepts, how version marks are read and ordered, and what IdentifyHw
// leaves in a head record.

#include "operations/HeadRecord.h"
#include "tests/support/TempFolder.h"
#include "operations/HwTable.h"
#include "operations/Naming.h"
#include "container/RunValues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono;

// The arguments come in reading order, but the struct is filled as letter, day, month, year. The
// plus sign is a flag bit in the letter byte: 'a' is 0x61 and 'a' with plus is 0xE1.
VERSION_MARK Mark(int yy, int mm, int dd, char letter, bool plus = false) {
    return VERSION_MARK{static_cast<uint8_t>(static_cast<uint8_t>(letter) | (plus ? PlusFlag : 0)),
                        static_cast<uint8_t>(dd), static_cast<uint8_t>(mm), static_cast<uint8_t>(yy)};
}

// The default-constructed mark stands for "no mark"; VersionMarkTest checks that IsNone() agrees.
const VERSION_MARK NoMark{};

class ScratchDir : public testsupport::TempFolder {
public:
    ScratchDir() : TempFolder("veloxa-naming-") {}

    // A file written at the given UTC time.
    std::string File(const std::string& name, sys_seconds written) const {
        const std::filesystem::path file = path / name;
        std::ofstream(file) << ":00000001FF\n";
        std::filesystem::last_write_time(file, file_clock::from_sys(written));
        return file.string();
    }
};

// ---------------------------------------------------------------- MatchHexName

struct MatchCase {
    const char* name;
    // Alternatives are separated by semicolons. A null pointer means there is no list, and then
    // any name is accepted.
    const char* patterns;
    int customer;
    // Result bits: 0 accepted, 2 made for another customer, 4 no fitting pattern, 8 bootloader
    // image. IdentifyHw adds 1 for a file older than the unit's firmware.
    int expected;
};

// Streaming a null char pointer is undefined, so a case without patterns prints "(none)" instead.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name << " / " << (c.patterns ? c.patterns : "(none)") << " / " << c.customer;
}

class MatchHexNameTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchHexNameTest, GivesResultBits) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(MatchHexName(c.name, c.patterns, c.customer), c.expected);
}

// The first pattern found anywhere in the name decides, even if it then fails. With "ab;abc_v1"
// the name 170101a_abc_v1.hex contains "ab", a 'c' follows it, and the result is 4 without a try
// of "abc_v1". Only the last occurrence is examined, so 170101a_abc_xabc.hex fails on the 'x'
// although its first "abc" would do. A bootloader name counts only right after a path separator:
// /fw/bl128w_abc.hex gives 8, while bootloader_abc.hex without a folder is matched like other
// names.
INSTANTIATE_TEST_SUITE_P(
    Names, MatchHexNameTest,
    testing::Values(
        // first pattern that occurs decides
        MatchCase{"170101a_abc_v1.hex", "abc_v1;abc", 255, 0}, MatchCase{"170101a_abcd.hex", "abc_v1;abc", 255, 4},
        MatchCase{"170101a_abc_v1.hex", "ab;abc_v1", 255, 4}, MatchCase{"170101a_abc.hex", "xyz;abc", 255, 0},
        MatchCase{"170101a_abc.hex", "xyz;;abc", 255, 4}, // an empty pattern occurs everywhere
        MatchCase{"170101a_abc.hex", "xyz;qrs", 255, 4},
        // the last occurrence is examined
        MatchCase{"170101a_xabc_abc.hex", "abc", 255, 0}, MatchCase{"170101a_abc_xabc.hex", "abc", 255, 4},
        // what may stand before and after the pattern
        MatchCase{"abc.hex", "abc", 255, 0}, MatchCase{"fw-abc-1.hex", "abc", 255, 0},
        MatchCase{"fw+abc_1.hex", "abc", 1, 0}, MatchCase{"dir\\abc.hex", "abc", 255, 0},
        MatchCase{"/dir/abc.hex", "abc", 255, 0}, MatchCase{"170101a_xabc.hex", "abc", 255, 4},
        MatchCase{"170101a.abc.hex", "abc", 255, 4}, MatchCase{"170101a_abcx.hex", "abc", 255, 4},
        MatchCase{"170101a_abc", "abc", 255, 4},
        // case folding of name and patterns
        MatchCase{"ABC_V1.HEX", "abc_v1", 255, 0}, MatchCase{"170101a_abc_v1.hex", "ABC_V1", 255, 0},
        // bootloader images, either separator, any case
        MatchCase{"C:\\fw\\bootloader_m128.hex", "abc", 255, 8},
        MatchCase{"C:/fw/BootLoader_m128.hex", "bootloader", 255, 8}, MatchCase{"C:\\fw\\BL128W.hex", "abc", 255, 8},
        MatchCase{"/fw/bl128w_abc.hex", "abc", 255, 8}, MatchCase{"C:\\fw\\mybootloader.hex", "abc", 255, 4},
        MatchCase{"bootloader_abc.hex", "abc", 255, 0},
        // no pattern list accepts everything
        MatchCase{"C:\\fw\\bootloader.hex", nullptr, 255, 0}, MatchCase{"anything.hex", nullptr, 3, 0},
        // customer subversion
        MatchCase{"170101a_abc_C.hex", "abc", 202, 0}, MatchCase{"170101a_abc_C.hex", "abc", 3, 2},
        MatchCase{"170101a_abc_c.hex", "abc", 202, 0}, MatchCase{"170101a_abc.hex", "abc", 3, 0},
        MatchCase{"170101a_abc.hex", "abc", 255, 0}, MatchCase{"170101a_abc_7.hex", "abc", 7, 0},
        MatchCase{"170101a_abc_7.hex", "abc", 255, 2},
        MatchCase{"170101a_abcd_7.hex", "abc", 255, 4}, // a refused name is not asked for its customer
        // a unit without a row: its name is the pattern
        MatchCase{"170101a_abc.hex", "unknown device", 255, 4}));

// ---------------------------------------------------------------- CustomerSubversion

struct SubversionCase {
    const char* name;
    // Digits stand for themselves and letters of either case count from 200, so '7' is 7, 'C' is
    // 202 and 'Z' is 225. -1 means the name carries no customer.
    int expected;
};

class CustomerSubversionTest : public testing::TestWithParam<SubversionCase> {};

TEST_P(CustomerSubversionTest, ReadsCharacterBeforeExtension) {
    EXPECT_EQ(CustomerSubversion(GetParam().name), GetParam().expected) << GetParam().name;
}

// The character has to stand right before the last dot, or at the end if there is no dot, with an
// underscore before it. v1.2_3.hex gives 3, but fw_7.x.hex gives -1 because the part before its
// last dot ends in "x" after a dot. In fw_ab.hex the 'b' follows an 'a', not an underscore.
INSTANTIATE_TEST_SUITE_P(
    Names, CustomerSubversionTest,
    testing::Values(SubversionCase{"170101a_abc_C.hex", 202}, SubversionCase{"fw_b.hex", 201},
                    SubversionCase{"fw_B.hex", 201}, SubversionCase{"fw_A.hex", 200}, SubversionCase{"fw_z.hex", 225},
                    SubversionCase{"fw_Z.hex", 225}, SubversionCase{"fw_0.hex", 0}, SubversionCase{"fw_7.hex", 7},
                    SubversionCase{"_7.hex", 7}, SubversionCase{"fw_7", 7}, SubversionCase{"v1.2_3.hex", 3},
                    SubversionCase{"fw_7.x.hex", -1}, SubversionCase{"fw-7.hex", -1}, SubversionCase{"fw_#.hex", -1},
                    SubversionCase{"fw_ab.hex", -1}, SubversionCase{"7.hex", -1}, SubversionCase{".hex", -1},
                    SubversionCase{"", -1}));

// ---------------------------------------------------------------- marks from names

struct NameMarkCase {
    const char* path;
    VERSION_MARK expected;
};

// Prints the path alone; the marks are shown as text by the first check of the test.
void PrintTo(const NameMarkCase& c, std::ostream* os) { *os << c.path; }

class MarkOfNameTest : public testing::TestWithParam<NameMarkCase> {};

// Outside normal mode only the name counts, so these need no files.
TEST_P(MarkOfNameTest, ReadsMarkAtStartOfName) {
    // The text comparison comes first so that a failure shows readable marks. It is not enough
    // alone, since FormatMark prints "none" for different byte patterns; the second check compares
    // the marks themselves.
    EXPECT_EQ(FormatMark(MarkOfFile(GetParam().path, modeUpdater)), FormatMark(GetParam().expected));
    EXPECT_EQ(MarkOfFile(GetParam().path, modeUpdater), GetParam().expected);
}

// The name starts after the last separator of either kind, so C:\fw\170523a.d/120101c.hex gives
// 120101c and a mark in a folder name is ignored. Year 06 is the first one accepted and 05 is
// refused. Months 0 and 13 and days 0 and 32 are refused too, as is '@', which is the letter of
// marks taken from file dates.
INSTANTIATE_TEST_SUITE_P(
    Names, MarkOfNameTest,
    testing::Values(
        NameMarkCase{"170523a.hex", Mark(17, 5, 23, 'a')}, NameMarkCase{"170523a+_abc.hex", Mark(17, 5, 23, 'a', true)},
        NameMarkCase{"C:\\fw\\170523B_abc.hex", Mark(17, 5, 23, 'B')},
        NameMarkCase{"C:\\fw\\170523a.d/120101c.hex", Mark(12, 1, 1, 'c')},
        NameMarkCase{"/fw/170523a\\120101c+.hex", Mark(12, 1, 1, 'c', true)},
        NameMarkCase{"990523z+", Mark(99, 5, 23, 'z', true)}, NameMarkCase{"060101A", Mark(6, 1, 1, 'A')},
        NameMarkCase{"171231a", Mark(17, 12, 31, 'a')}, NameMarkCase{"170523a_fw/abc.hex", NoMark},
        NameMarkCase{"17052a.hex", NoMark}, NameMarkCase{"000101a.hex", NoMark}, NameMarkCase{"050101a.hex", NoMark},
        NameMarkCase{"171301a.hex", NoMark}, NameMarkCase{"170001a.hex", NoMark}, NameMarkCase{"170100a.hex", NoMark},
        NameMarkCase{"170132a.hex", NoMark}, NameMarkCase{"170523@.hex", NoMark}, NameMarkCase{"170523", NoMark},
        NameMarkCase{"0a0523a.hex", NoMark}, NameMarkCase{"abc.hex", NoMark}));

// ---------------------------------------------------------------- marks from file dates

class FileDateMarkTest : public testing::Test {
protected:
    ScratchDir dir;
    // Adds the time of day to midnight UTC, so the expected dates do not depend on the machine's
    // time zone.
    static sys_seconds At(year_month_day date, hours h, minutes m) { return sys_days{date} + h + m; }
};

TEST_F(FileDateMarkTest, DateStandsInNormalModeOnly) {
    const sys_seconds may23 = At(2017y / 5 / 23, 12h, 0min);
    struct Case {
        const char* name;
        VERSION_MARK normal; // RunMode modeNormal
        VERSION_MARK other;  // updater and tester
    };
    // All three files have the same date, so the results differ only by name. 000101a is no valid
    // mark because of its year, so normal mode falls back to the date and gives 170523 with '@'. A
    // valid mark in the name wins over the date in each mode.
    const Case cases[] = {
        {"fw_abc.hex", Mark(17, 5, 23, '@'), NoMark},
        {"000101a_abc.hex", Mark(17, 5, 23, '@'), NoMark},
        {"170101b_abc.hex", Mark(17, 1, 1, 'b'), Mark(17, 1, 1, 'b')},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File(c.name, may23);
        for (int mode : {modeNormal, modeUpdater, modeTester}) {
            EXPECT_EQ(MarkOfFile(path, mode), mode == modeNormal ? c.normal : c.other) << c.name << " mode " << mode;
        }
    }
    // A file whose date can't be read gives no mark.
    EXPECT_EQ(MarkOfFile("/nonexistent-folder/fw_abc.hex", modeNormal), NoMark);
}

TEST_F(FileDateMarkTest, DateIsTakenInUtc) {
    // Far east of UTC, 23:30 UTC is already the next day in local time.
    const char* oldTz = std::getenv("TZ");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> savedTz = oldTz ? std::optional<std::string>(oldTz) : std::nullopt;
    // POSIX counts offsets westward, so XYZ-14 is 14 hours ahead of UTC. 23:30 UTC on the 23rd is
    // 13:30 on the 24th there, while 00:30 UTC is still the 23rd. A mark built from local time
    // would get the first file wrong.
    setenv("TZ", "XYZ-14", 1);
    tzset();
    const VERSION_MARK late = MarkOfFile(dir.File("late.hex", At(2017y / 5 / 23, 23h, 30min)), modeNormal);
    const VERSION_MARK early = MarkOfFile(dir.File("early.hex", At(2017y / 5 / 23, 0h, 30min)), modeNormal);
    // The zone is put back before the checks, so the tests that follow run under the original
    // setting even if a check here fails.
    if (savedTz) {
        setenv("TZ", savedTz->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(late, Mark(17, 5, 23, '@'));
    EXPECT_EQ(early, Mark(17, 5, 23, '@'));
}

TEST_F(FileDateMarkTest, DatesTheYearByteCannotHoldGiveNoMark) {
    // The year byte counts from 2000, so 2000 is stored as 0. A file date may give year 0,
    // although a name starting with 00 is refused. 1999 would need -1, which does not fit an
    // unsigned byte.
    EXPECT_EQ(MarkOfFile(dir.File("y2000.hex", At(2000y / 1 / 1, 0h, 0min)), modeNormal), Mark(0, 1, 1, '@'));
    EXPECT_EQ(MarkOfFile(dir.File("y1999.hex", At(1999y / 12 / 31, 12h, 0min)), modeNormal), NoMark);
    EXPECT_EQ(MarkOfFile(dir.File("y1990.hex", At(1990y / 6 / 1, 12h, 0min)), modeNormal), NoMark);
    // The unit's info-block check ends with 2100: a later date would read as corrupted.
    EXPECT_EQ(MarkOfFile(dir.File("y2100.hex", At(2100y / 12 / 31, 12h, 0min)), modeNormal), Mark(100, 12, 31, '@'));
    EXPECT_EQ(MarkOfFile(dir.File("y2101.hex", At(2101y / 1 / 1, 0h, 0min)), modeNormal), NoMark);
    std::array<uint8_t, 48> info{};
    // The block is 0xFF apart from the mark, and the mask 0x10 looks only at the firmware mark's
    // bit.
    info.fill(0xFF);
    MarkToBytes(Mark(100, 12, 31, '@'), &info[info::FirmwareMark]);
    EXPECT_EQ(CheckInfoBytes(info) & 0x10, 0) << "the last dated mark still passes the unit's check";
}

// ---------------------------------------------------------------- CompareMarks and FormatMark

struct CompareCase {
    VERSION_MARK a, b;
    // 1 when a is newer, -1 when it is older, 0 when both rank the same.
    int expected;
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << FormatMark(c.a) << " vs " << FormatMark(c.b); }

class CompareMarksTest : public testing::TestWithParam<CompareCase> {};

// Each pair is compared in both orders, so a comparison that favours one side fails even if the
// listed order comes out right.
TEST_P(CompareMarksTest, OrdersBothWays) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(CompareMarks(c.a, c.b), c.expected);
    EXPECT_EQ(CompareMarks(c.b, c.a), -c.expected);
}

// Year, month and day decide first, in that order. Within one day a plus beats any letter, so
// 170523a+ is newer than 170523z. Letters without a plus compare by character code: 'B' (0x42) is
// older than 'a' (0x61), and '@' (0x40) is older than 'A', so a mark from a file date loses to a
// lettered mark of the same day. In the last two cases year 30 would win over 17, but the 0xFF in
// another byte makes the mark lose first.
INSTANTIATE_TEST_SUITE_P(Marks, CompareMarksTest,
                         testing::Values(CompareCase{Mark(17, 5, 23, 'a', true), Mark(17, 5, 23, 'b'), 1},
                                         CompareCase{Mark(17, 5, 23, 'a', true), Mark(17, 5, 23, 'z'), 1},
                                         CompareCase{Mark(17, 5, 23, 'B'), Mark(17, 5, 23, 'a'), -1},
                                         CompareCase{Mark(17, 5, 24, 'A'), Mark(17, 5, 23, 'z', true), 1},
                                         CompareCase{Mark(17, 6, 1, 'a'), Mark(17, 5, 31, 'z'), 1},
                                         CompareCase{Mark(18, 1, 1, 'a'), Mark(17, 12, 31, 'z', true), 1},
                                         CompareCase{Mark(17, 5, 23, '@'), Mark(17, 5, 23, 'A'), -1},
                                         CompareCase{Mark(17, 5, 23, 'a'), Mark(17, 5, 23, 'a'), 0},
                                         CompareCase{NoMark, Mark(6, 1, 1, 'A'), -1}, CompareCase{NoMark, NoMark, 0},
                                         // a missing byte loses before any date is looked at
                                         CompareCase{VERSION_MARK{0x61, 0xFF, 5, 30}, Mark(17, 5, 23, 'a'), -1},
                                         CompareCase{VERSION_MARK{0xFF, 23, 5, 30}, Mark(17, 5, 23, 'a'), -1}));

TEST(FormatMarkTest, PrintsYymmddLetterAndFlag) {
    struct Case {
        VERSION_MARK mark;
        const char* text;
    };
    // 0xE1 is 0x61 with the plus flag 0x80, which prints as 'a' and '+'; without the flag an
    // underscore takes the place of the plus. One byte of 0xFF, here the year, is enough for
    // "none".
    const Case cases[] = {
        {VERSION_MARK{0xE1, 23, 5, 17}, "170523a+"}, {VERSION_MARK{0x61, 23, 5, 17}, "170523a_"},
        {VERSION_MARK{0x40, 1, 2, 6}, "060201@_"},   {NoMark, "none"},
        {VERSION_MARK{0x61, 23, 5, 0xFF}, "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatMark(c.mark), c.text);
}

TEST(VersionMarkTest, BytesAreLetterDayMonthYear) {
    // The mark is exchanged with the unit as four raw bytes, so padding or an extra field would
    // break the layout.
    static_assert(sizeof(VERSION_MARK) == 4);
    const uint8_t stored[4] = {0xE1, 23, 5, 17};
    const VERSION_MARK mark = MarkFromBytes(stored);
    EXPECT_EQ(mark, Mark(17, 5, 23, 'a', true));
    uint8_t back[4] = {};
    MarkToBytes(mark, back);
    EXPECT_EQ(std::memcmp(back, stored, 4), 0);
    EXPECT_TRUE(NoMark.IsNone());
    // IsNone is stricter than the text form: three bytes of 0xFF with a year of 0 do not count as
    // no mark.
    EXPECT_FALSE((VERSION_MARK{0xFF, 0xFF, 0xFF, 0}).IsNone());
}

// ---------------------------------------------------------------- IdentifyHw

class IdentifyHwTest : public testing::Test {
protected:
    // The cases of a test share this record, so each IdentifyHw call has to overwrite what the
    // call before it left.
    HEAD_RECORD head;
};

TEST_F(IdentifyHwTest, FillsLookupFieldsFromTableOrDefaults) {
    // A row without patterns is looked up in the table rather than named by key, so the test keeps
    // working when rows change. The assertion below has to come before the pointer is used in the
    // cases.
    const HW_TABLE_ROW* bare = nullptr;
    for (const HW_TABLE_ROW& row : HwTableRows()) {
        if (!row.Patterns) bare = &row;
    }
    ASSERT_NE(bare, nullptr);
    // These keys have to stay out of the table, or the cases below would meet a real row instead
    // of the defaults.
    for (uint16_t key : {0x7FFF, 0x8000, 0x9000}) ASSERT_EQ(FindHwRow(key), nullptr);

    struct Case {
        uint16_t key;
        uint8_t customer;
        std::string name, patterns;
    };
    // Without patterns the unit's name serves as its own pattern, both for the row found above and
    // for unknown keys. 0x7FFF gets the ignition default, while 0x8000 and above get the device
    // default.
    const Case cases[] = {
        {0x1010, 3, "AVR ignition demo unit", "demo_ign;ign_a"}, {bare->HwKey, 255, bare->Name, bare->Name},
        {0x7FFF, 0, "unknown ignition", "unknown ignition"},     {0x8000, 7, "unknown device", "unknown device"},
        {0x9000, 201, "unknown device", "unknown device"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IdentifyHw(head, c.key, c.customer), 0);
        EXPECT_EQ(std::string(head.HwName), c.name) << c.key;
        EXPECT_EQ(std::string(head.HwPatterns), c.patterns) << c.key;
        EXPECT_EQ(head.HwCustomer, c.customer) << c.key;
    }
}

TEST_F(IdentifyHwTest, ChecksFileNameAgainstUnit) {
    const VERSION_MARK unit170601 = Mark(17, 6, 1, 'a');
    const VERSION_MARK unit170101 = Mark(17, 1, 1, 'a');
    struct Case {
        uint16_t key;
        uint8_t customer;
        // nullopt becomes a null pointer and leaves out the age check. NoMark is different: the
        // check runs, but an unmarked file is not older than a unit without a mark.
        std::optional<VERSION_MARK> unitMark;
        std::string path;
        // The bits add up: a file that is older (1) and for another customer (2) gives 3, and an
        // older bootloader (1 and 8) gives 9.
        int expected;
    };
    // These paths name no real files, so even in normal mode there is no file date, and
    // demo_ign.hex counts as older than any dated unit. An equal mark, 170101a on both sides, is
    // not older. Patterns are matched against the file name only, but the bootloader test also
    // looks at folders: C:\fw\Bootloader\170101a_demo_ign.hex gives 8 although its name would fit.
    const Case cases[] = {
        {0x1010, 3, std::nullopt, "C:\\fw\\170101a_demo_ign.hex", 0},
        {0x1010, 3, std::nullopt, "/fw/170101a_IGN_A-x.hex", 0},
        {0x1010, 3, unit170601, "C:\\fw\\170101a_demo_ign.hex", 1},
        {0x1010, 3, unit170101, "C:\\fw\\170101a_demo_ign.hex", 0},
        {0x1010, 3, unit170101, "C:\\fw\\170101a+_demo_ign.hex", 0},
        {0x1010, 3, NoMark, "C:\\fw\\demo_ign.hex", 0},
        {0x1010, 3, unit170101, "C:\\fw\\demo_ign.hex", 1}, // no mark at all counts as older
        {0x1010, 3, unit170101, "C:\\170601a\\demo_ign.hex", 1},
        {0x1010, 3, std::nullopt, "C:\\fw\\170101a_demo_ign_B.hex", 2},
        {0x1010, 201, std::nullopt, "C:\\fw\\170101a_demo_ign_B.hex", 0},
        {0x1010, 255, std::nullopt, "C:\\fw\\170101a_demo_ign_B.hex", 2},
        {0x1010, 3, unit170601, "C:\\fw\\170101a_demo_ign_B.hex", 3},
        {0x1010, 3, std::nullopt, "C:\\fw\\170101a_other.hex", 4},
        {0x1010, 3, std::nullopt, "C:\\demo_ign.d\\170101a_other.hex", 4}, // folders are not matched
        {0x1010, 3, std::nullopt, "C:\\fw\\Bootloader\\170101a_demo_ign.hex", 8},
        {0x1010, 3, std::nullopt, "/fw/BL128W_demo_ign.hex", 8},
        {0x1010, 3, unit170601, "/fw/bootloader_demo_ign.hex", 9},
        {0x9000, 3, std::nullopt, "C:\\fw\\170101a_demo_ign.hex", 4},
    };
    for (const Case& c : cases) {
        // Points into the case itself, which outlives the call.
        const VERSION_MARK* mark = c.unitMark ? &*c.unitMark : nullptr;
        EXPECT_EQ(IdentifyHw(head, c.key, c.customer, mark, &c.path, modeNormal), c.expected) << c.path;
        // The customer is stored in the record even when the file is refused.
        EXPECT_EQ(head.HwCustomer, c.customer) << c.path;
    }
}

TEST_F(IdentifyHwTest, FileDateDecidesOlderWhenNameHasNoMark) {
    ScratchDir dir;
    // Neither name has a mark, so the dates decide. The 23rd gives 170523@, older than the unit's
    // 170523a because '@' sorts before 'a'; the 24th is a later day and passes.
    const std::string dated23 = dir.File("demo_ign.hex", sys_days{2017y / 5 / 23} + 12h);
    const std::string dated24 = dir.File("demo_ign-2.hex", sys_days{2017y / 5 / 24} + 12h);
    const VERSION_MARK unit = Mark(17, 5, 23, 'a');
    EXPECT_EQ(IdentifyHw(head, 0x1010, 3, &unit, &dated23, modeNormal), 1);
    EXPECT_EQ(IdentifyHw(head, 0x1010, 3, &unit, &dated24, modeNormal), 0);
}

// ---------------------------------------------------------------- the table itself

TEST(HwTableTest, RowsAreWellFormed) {
    const auto rows = HwTableRows();
    // A new row needs this total raised, and an ignition row the count of 34 below as well.
    EXPECT_EQ(rows.size(), 35u);
    std::set<uint16_t> keys;
    int ignitionKeys = 0;
    for (const HW_TABLE_ROW& row : rows) {
        EXPECT_TRUE(keys.insert(row.HwKey).second) << "duplicate key " << row.HwKey;
        if (row.HwKey < FirstTestDeviceKey) ++ignitionKeys;
        // Comparing addresses shows that the lookup returns this very row and not another one with
        // equal content.
        EXPECT_EQ(FindHwRow(row.HwKey), &row);
        ASSERT_NE(row.Name, nullptr);
        const std::string_view name = row.Name;
        // Name and pattern list are each limited to 99 characters.
        EXPECT_TRUE(!name.empty() && name.size() <= 99) << row.HwKey;
        // Names become parts of file names, patterns are matched in file names.
        EXPECT_EQ(name.find_first_of("\\/:*?\"<>|;"), std::string_view::npos) << name;
        if (row.Patterns) {
            const std::string_view patterns = row.Patterns;
            EXPECT_TRUE(!patterns.empty() && patterns.size() <= 99) << row.HwKey;
            // The semicolon is left out of this set, unlike the one for names, because it
            // separates the patterns.
            EXPECT_EQ(patterns.find_first_of("\\/ ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos) << patterns;
        }
    }
    EXPECT_EQ(ignitionKeys, 34);
    for (uint16_t key : {0x1010, 0x1088, 0x2040, 0x3050}) EXPECT_NE(FindHwRow(key), nullptr) << key;
    ASSERT_NE(FindHwRow(0x1010), nullptr);
    EXPECT_STREQ(FindHwRow(0x1010)->Patterns, "demo_ign;ign_a");
}

// A firmware named after one unit's pattern must not be taken by another unit.
TEST(HwTableTest, EachPatternIsAcceptedByItsOwnRowOnly) {
    const auto rows = HwTableRows();
    for (const HW_TABLE_ROW& owner : rows) {
        if (!owner.Patterns) continue;
        std::string_view rest = owner.Patterns;
        for (;;) {
            // For the last pattern end is npos, and substr(0, npos) then takes all that is left.
            const size_t end = rest.find(';');
            // The ending "_fw" keeps the customer check out of the result: the character before
            // the extension is 'w' after an 'f', so the name carries no customer and bit 2 cannot
            // appear.
            const std::string file = "170101a_" + std::string(rest.substr(0, end)) + "_fw.hex";
            for (const HW_TABLE_ROW& other : rows) {
                // A row without patterns is matched by its name, as IdentifyHw does, so it is
                // tested against foreign firmware too.
                const char* patterns = other.Patterns ? other.Patterns : other.Name;
                // The row's address tells whether it is the owner. The owner has to give 0 and
                // each other row exactly 4, so a new pattern that also fits another unit's files
                // shows up here.
                EXPECT_EQ(MatchHexName(file, patterns, 255), &other == &owner ? 0 : 4)
                    << file << " against " << other.HwKey;
            }
            // The loop has to end before remove_prefix: npos + 1 wraps to 0, which would remove
            // nothing and repeat the last pattern without end.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
}

} // namespace
