// The named profiles as the tool meets them over the line, the flash records
// of each family, and profile files.
#include "sim/UnitLayout.h"
#include "tests/sim/UnitFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using namespace simtest;

class ProfileTest : public UnitTest {};

// One profile and the answers expected from it. An empty descriptor skips the flash read, as for
// dsPIC and SH-2, whose longer identify answer is compared whole.
struct IdentifyCase {
    const char* profile;
    Bytes identify;
    // AVR: where the tool finds the descriptor, and its bytes.
    uint32_t descriptorAt;
    Bytes descriptor;
    // Answer of 0x05; {0} where the command set has no fuse read.
    Bytes fuses;
};

TEST_F(ProfileTest, EachProfileIdentifiesWithItsRecords) {
    const Bytes dspicFuses = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The 1-byte answer is the number of 512-byte blocks less one: 0x20000 / 512 - 1 = 255 for
    // avr-m128. The 2-byte answer counts in 256-byte steps, low byte first: (0x8000 - 256) / 256 =
    // 0x7F for avr-m328. The AVR descriptor is the last six bytes of the flash, hence 0x1FFFA,
    // 0x7FFA and 0xFFFA.
    const std::vector<IdentifyCase> cases = {
        {"avr-m128", {255}, 0x1FFFA, {0x06, 16, 0x10, 0x10, 0, 7}, {0x2E, 0xFC, 0xFF, 0xC9}},
        {"avr-m328", {0x7F, 0x00}, 0x7FFA, {0x06, 8, 0x10, 0x10, 0, 21}, {0xE6, 0xFC, 0xFC, 0xD9}},
        {"avr-calib", {0x7F, 0x00}, 0x7FFA, {0x06, 8, 0x88, 0x10, 0, 21}, {0xE6, 0xFC, 0xFC, 0xD9}},
        {"avr-basic", {255}, 0x1FFFA, {0x05, 16, 0x10, 0x10, 0, 7}, {0}},
        {"avr-unknown", {127}, 0xFFFA, {0x06, 8, 0x10, 0x10, 0, 50}, {0xFF, 0xFF, 0xFF, 0xD9}},
        {"dspic-4011", {0xC0, 0x00, 0x06, 8, 0x40, 0x20, 0xFF, 0, 114, 36, 0x01, 0x01, 0xFF, 0xFF}, 0, {}, dspicFuses},
        {"sh2-7047", {0x00, 0x04, 19, 16, 0x50, 0x30, 0xFF, 0, 130, 71, 0xFF, 0xFF, 0xFF, 0xFF}, 0, {}, {0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_NO_FATAL_FAILURE(Start(c.profile));
        EXPECT_EQ(Data(0x01), c.identify);
        if (!c.descriptor.empty()) {
            EXPECT_EQ(ReadAt(c.descriptorAt, 6), c.descriptor);
        }
        EXPECT_EQ(Data(0x05), c.fuses);
    }
}

TEST_F(ProfileTest, AllProfilesAreListedAndUnknownNamesRefused) {
    std::vector<std::string> names;
    for (const auto& p : sim::ProfileNames()) {
        names.push_back(p.name);
        EXPECT_FALSE(p.description.empty());
        // CheckConfig returns an empty string for a configuration that can be built and a message
        // otherwise.
        EXPECT_EQ(sim::CheckConfig(sim::Profile(p.name)), "") << p.name;
    }
    // The vectors are compared in order, so a new profile has to be entered here at the place
    // where ProfileNames lists it.
    const std::vector<std::string> expected = {"avr-m128",    "avr-m328",   "avr-calib", "avr-basic",
                                               "avr-unknown", "dspic-4011", "sh2-7047"};
    EXPECT_EQ(names, expected);
    EXPECT_THROW(sim::Profile("avr-m8"), std::invalid_argument);
    // The registers of the TWI EEPROM follow the processor.
    EXPECT_EQ(sim::Profile("avr-m328").twi.control, 0xBC);
    EXPECT_EQ(sim::Profile("avr-m128").twi.control, 0x74);
}

// The info block as the tool reads it: AVR 48 bytes below the bootloader,
// dsPIC and SH-2 44 packed bytes.
TEST_F(ProfileTest, InfoBlockStandsWhereEachFamilyKeepsIt) {
    struct Case {
        const char* profile;
        uint32_t address;
        int length;
        uint32_t runMark;
    };
    // For avr-m128 the bootloader starts at 0x20000 - 0x1000 = 0x1F000, so the block lies at
    // 0x1EFD0 and its last byte, the run mark, at 0x1EFFF. In the packed form info byte 47 is the
    // second byte of the ninth word: 8 + 8 * 4 + 1 = 41, which gives 4052 + 41 = 4093 for SH-2.
    const Case cases[] = {
        {"avr-m128", 0x20000 - 16 * 256 - 48, 48, 0x20000 - 16 * 256 - 1},
        {"avr-m328", 0x8000 - 8 * 256 - 48, 48, 0x8000 - 8 * 256 - 1},
        {"dspic-4011", 0xC000 - 8 * 256 - 44, 44, 0xC000 - 8 * 256 - 44 + 41},
        {"sh2-7047", 4052, 44, 4093},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        sim::UnitConfig config = sim::Profile(c.profile);
        // Gives each byte its own value, 0x40 to 0x6E before the run mark, so that a shifted or
        // swapped byte shows up and none can pass for erased flash.
        for (size_t i = 0; i < config.info.size(); ++i) config.info[i] = static_cast<uint8_t>(0x40 + i);
        config.info[47] = 0x00; // any run mark but 0xA5 keeps the bootloader
        // The packed block starts with the first eight firmware bytes as reset vector; the ninth
        // must not appear in it.
        config.firmware = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
        ASSERT_NO_FATAL_FAILURE(Start(config));
        const Bytes got = ReadAt(c.address, c.length);
        Bytes want;
        if (c.length == 48) {
            want.assign(config.info.begin(), config.info.end());
        } else {
            // On dsPIC the fourth byte of each program word is a phantom that reads 0x00, so 0x44
            // and 0x88 vanish there while SH-2 keeps them.
            const bool dspic = config.family == sim::Family::Dspic;
            // Reset vector, then info bytes 30..47 two to a program word.
            want = {0x11, 0x22, 0x33, uint8_t(dspic ? 0x00 : 0x44), 0x55, 0x66, 0x77, uint8_t(dspic ? 0x00 : 0x88)};
            // Nine words carry the 18 info bytes, each filled up with 0xFF and 0x00: 8 + 9 * 4 =
            // 44 bytes in all.
            for (int i = 30; i < 48; i += 2) {
                want.insert(want.end(), {config.info[i], config.info[i + 1], 0xFF, 0x00});
            }
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(unit->Flash()[c.runMark], 0x00);
        EXPECT_EQ(sim::LayoutOf(config).runMarkAddress, c.runMark);
        // Info() gives the block as the tool unpacks it.
        const auto info = unit->Info();
        // The packed form has no room for info bytes 0 to 29, so they come back as 0xFF whatever
        // the configuration said.
        for (size_t i = 0; i < info.size(); ++i) {
            const bool carried = c.length == 48 || i >= 30;
            EXPECT_EQ(info[i], carried ? config.info[i] : 0xFF) << i;
        }
        // The firmware lies from address 0.
        EXPECT_EQ(ReadPage(0, 3), (Bytes{0x11, 0x22, 0x33}));
    }
}

TEST_F(ProfileTest, EmptyInfoBlockLeavesTheFlashErased) {
    for (const char* profile : {"avr-m128", "dspic-4011", "sh2-7047"}) {
        SCOPED_TRACE(profile);
        ASSERT_NO_FATAL_FAILURE(Start(profile));
        const auto l = sim::LayoutOf(unit->Config());
        const Bytes got = ReadAt(l.infoAddress, static_cast<int>(l.infoLength));
        for (size_t i = 0; i < got.size(); ++i) {
            // Whether a byte is a phantom depends on its flash address and not on its place in the
            // block, so the block's address is added before asking. Phantoms read 0x00 even when
            // the flash around them is erased.
            const bool phantom = sim::IsPhantom(unit->Config().family, l.infoAddress + static_cast<uint32_t>(i));
            EXPECT_EQ(got[i], phantom ? 0x00 : 0xFF) << i;
        }
    }
}

TEST_F(ProfileTest, MissingDescriptorReadsAllErased) {
    sim::UnitConfig avr = sim::Profile("avr-m328");
    avr.descriptorPresent = false;
    ASSERT_NO_FATAL_FAILURE(Start(avr));
    EXPECT_EQ(Data(0x01), (Bytes{0x7F, 0x00})); // the size stays known
    EXPECT_EQ(ReadAt(0x7FFA, 6), Bytes(6, 0xFF));

    sim::UnitConfig sh2 = sim::Profile("sh2-7047");
    sh2.descriptorPresent = false;
    ASSERT_NO_FATAL_FAILURE(Start(sh2));
    // Here the identify answer itself is drawn from the descriptor, so without one all 14 bytes
    // read erased. The AVR above still answers with its size.
    EXPECT_EQ(Data(0x01), Bytes(14, 0xFF));
}

// An AVR may answer with the 14-byte form; its first two bytes then give the
// start of the last 256 bytes, as in the 2-byte form.
TEST_F(ProfileTest, AvrWithTheExtendedIdentifyAnswer) {
    sim::UnitConfig c = sim::Profile("avr-m328");
    c.identifyForm = sim::IdentifyForm::Extended;
    c.cpuType = 160;
    ASSERT_NO_FATAL_FAILURE(Start(c));
    const Bytes id = Data(0x01);
    ASSERT_EQ(id.size(), 14u);
    // The shift binds tighter than the or, so this is the low byte plus 256 times the high byte:
    // 0x7F and 0x00 give 127.
    EXPECT_EQ(id[0] | id[1] << 8, (0x8000 - 256) / 256);
    EXPECT_EQ(id[8], 160);
    // The changed processor type must show in both places, as byte 8 of the answer and as the last
    // byte of the descriptor, where the profile has 21.
    EXPECT_EQ(ReadAt(0x7FFA, 6), (Bytes{0x06, 8, 0x10, 0x10, 0, 160}));
}

TEST(ProfileConfig, UnbuildableConfigsAreRefused) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; a case
        // that needs a capture would need std::function.
        void (*change)(sim::UnitConfig&);
    };
    // Each case breaks one thing in a default configuration. 0x40000 / 512 - 1 = 511 does not fit
    // the 1-byte answer, 0x1F00 is fifteen and a half blocks of 512, and 0x20001 firmware bytes
    // are one more than the default flash holds.
    const Case cases[] = {
        {"page of 512", [](sim::UnitConfig& c) { c.pageSize = 512; }},
        {"page of 1", [](sim::UnitConfig& c) { c.pageSize = 1; }},
        {"flash beyond the 1-byte answer", [](sim::UnitConfig& c) { c.flashSize = 0x40000; }},
        {"flash not in 512-byte blocks", [](sim::UnitConfig& c) { c.flashSize = 0x1F00; }},
        {"bootloader larger than flash", [](sim::UnitConfig& c) { c.flashSize = 0x1000; }},
        {"dsPIC with a 1-byte answer", [](sim::UnitConfig& c) { c.family = sim::Family::Dspic; }},
        {"TWI registers outside the data space", [](sim::UnitConfig& c) { c.dataSize = 0x70; }},
        {"direct EEPROM on AVR", [](sim::UnitConfig& c) { c.eepromKind = sim::EepromKind::Direct; }},
        {"firmware larger than flash", [](sim::UnitConfig& c) { c.firmware.assign(0x20001, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::UnitConfig config;
        // The untouched configuration has to pass first, otherwise the refusal below would not
        // prove that the change caused it.
        EXPECT_EQ(sim::CheckConfig(config), "");
        c.change(config);
        EXPECT_NE(sim::CheckConfig(config), "");
        // The constructor must refuse the same configurations by itself, for callers that have not
        // asked CheckConfig.
        EXPECT_THROW(sim::VirtualUnit unit(config), std::invalid_argument);
    }
}

// Gives each test a new folder, so that the profile files and the firmware they name can lie side
// by side.
class ProfileFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs six X at the end and writes the chosen name over them, which is why the
        // pattern is a changeable string and is copied to dir only after the call.
        std::string pattern = (fs::temp_directory_path() / "veloxa-profile-").string() +
                              std::string(6, 'X') /* mkdtemp template */;
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a file that
        // cannot be removed does not fail the test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path Write(const std::string& name, const std::string& text) {
        // The stream is a temporary that ends with this statement, so the text is flushed and the
        // file closed before the path is returned. Binary mode keeps firmware bytes unchanged.
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
    fs::path dir;
};

TEST_F(ProfileFileTest, OverridesApplyToTheBase) {
    Write("fw.bin", std::string("\x0C\x94\x34\x12", 4));
    // Mixes the accepted spellings: spaces around the equals sign or none, decimal and hex, lists
    // split by commas or blanks. The firmware is named without a folder and lies beside the
    // profile file.
    const fs::path file = Write("unit.txt", "# a unit for the calibration tests\n"
                                            "base = avr-m328\n"
                                            "\n"
                                            "hwKey=0x1234\n"
                                            "customerVersion = 203\n"
                                            "fuses = 0xE2, 0x3F\n"
                                            "fuse.3=0x99\n"
                                            "info.47=0xA5\n"
                                            "info=1 2 3\n"
                                            "firmware=fw.bin\n"
                                            "eeprom=none\n"
                                            "pageProgramMs=7\n"
                                            "descriptor=empty\n"
                                            "twiRegisters=0x2B,0xB8,0xBB,0xBC\n"
                                            "family=avr\n");
    const sim::UnitConfig c = sim::LoadProfile(file);
    EXPECT_EQ(c.cpuType, 21); // from the base
    EXPECT_EQ(c.flashSize, 0x8000u);
    EXPECT_EQ(c.hwKey, 0x1234);
    EXPECT_EQ(c.customerVersion, 203);
    EXPECT_EQ(c.fuses[0], 0xE2);
    EXPECT_EQ(c.fuses[1], 0x3F);
    // A list replaces as many bytes as it has: two fuses were given, so the third keeps the 0xFC
    // of avr-m328 while fuse.3 changes the fourth alone.
    EXPECT_EQ(c.fuses[2], 0xFC);
    EXPECT_EQ(c.fuses[3], 0x99);
    EXPECT_EQ(c.info[0], 1);
    EXPECT_EQ(c.info[2], 3);
    EXPECT_EQ(c.info[3], 0xFF);
    // The line info=1 2 3 comes after info.47 in the file and still leaves byte 47 as it was set.
    EXPECT_EQ(c.info[47], 0xA5);
    EXPECT_EQ(c.firmware, (Bytes{0x0C, 0x94, 0x34, 0x12}));
    EXPECT_EQ(c.eepromKind, sim::EepromKind::None);
    EXPECT_EQ(c.pageProgramMs, 7);
    EXPECT_FALSE(c.descriptorPresent);
    // The first of the four registers is the port and the last the control register.
    EXPECT_EQ(c.twi.port, 0x2B);
    EXPECT_EQ(c.twi.control, 0xBC);

    // Turns an AVR base into an SH-2 unit key by key. Version 18 leads to the Advanced set, the
    // one in which the direct EEPROM block commands are refused.
    const sim::UnitConfig sh2 = sim::LoadProfile(Write("sh2.txt", "base=avr-m128\nfamily=sh2\nidentifyForm=14\n"
                                                                  "flashSize=0x40000\neeprom=direct\n"
                                                                  "eepromSize=0x8000\nblVersion=18\n"));
    EXPECT_EQ(sh2.family, sim::Family::Sh2);
    EXPECT_EQ(sh2.identifyForm, sim::IdentifyForm::Extended);
    EXPECT_EQ(sim::CommandSetOf(sh2), sim::CommandSet::Advanced);
}

TEST_F(ProfileFileTest, MistakesNameTheLine) {
    struct Case {
        const char* text;
        const char* where; // expected in the message
    };
    const Case cases[] = {
        {"hwKey=1\n", ":1: the first key must be base"},
        {"base=avr-m999\n", ":1: unknown profile"},
        {"base=avr-m128\nhwkey=1\n", ":2: unknown key 'hwkey'"},
        {"base=avr-m128\n\nblPages=0x1x\n", ":3: not a number"},
        {"base=avr-m128\ncpuType=256\n", ":2: value too large"},
        {"base=avr-m128\nfuse.16=1\n", ":2: value too large"},
        {"base=avr-m128\nfuses=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", ":2: more than 16 bytes"},
        {"base=avr-m128\nfamily=pic\n", ":2: family must be"},
        {"base=avr-m128\nidentifyForm=3\n", ":2: identifyForm must be"},
        {"base=avr-m128\nfirmware=missing.bin\n", ":2: cannot read firmware"},
        {"base=avr-m128\nno equals sign\n", ":2: expected key=value"},
        {"# only a comment\n", "no base profile"},
        {"base=avr-m128\nflashSize=0x1000\n", "do not fit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path file = Write("bad.txt", c.text);
        // The message is needed as well as the type, which EXPECT_THROW would not give. Profile
        // reports an unknown name with std::invalid_argument, which is not a std::runtime_error;
        // if it came through LoadProfile unchanged, it would slip past this catch and fail the
        // test.
        try {
            sim::LoadProfile(file);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("bad.txt"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(sim::LoadProfile(dir / "absent.txt"), std::runtime_error);
}

} // namespace
