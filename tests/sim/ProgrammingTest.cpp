// Page buffer, flash programming, checksums, lock byte, run mark and the
// programming faults, over the line as the tool uses them.
#include "sim/UnitLayout.h"
#include "tests/sim/UnitFixture.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace {

using namespace simtest;

// Adds nothing to the fixture; it only names the suite. Each test starts its own unit, and the
// inherited `index` must follow the unit's answer sequence: Ok and Data advance it and Refused
// leaves it. A test that writes raw frames has to bring `index` up to date before it calls those
// helpers again.
class ProgrammingTest : public UnitTest {};

// Equal seeds give equal bytes on every run, so a failed comparison can be reproduced. Each byte
// is the low eight bits of one generator draw.
Bytes Pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// What a dsPIC flash holds after `bytes` were written at `address`.
Bytes AsStored(const sim::UnitConfig& c, uint32_t address, Bytes bytes) {
    // `bytes` is a copy, so the caller's data stays unmasked. The test uses the absolute address,
    // so a block need not start at the beginning of an instruction word.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (sim::IsPhantom(c.family, address + static_cast<uint32_t>(i))) bytes[i] = 0;
    return bytes;
}

// The probe of the tool: read, write the inverse into the buffer, reload,
// read again; the first difference is the last cell of the page buffer.
TEST_F(ProgrammingTest, PageSizeProbeFindsTheBufferLength) {
    struct Case {
        const char* profile;
        size_t page;
    };
    const Case cases[] = {{"avr-m128", 256}, {"avr-m328", 128}, {"avr-unknown", 128}, {"dspic-4011", 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_NO_FATAL_FAILURE(Start(c.profile));
        // 256 bytes is the longest block one frame can carry. For the profiles with 128-byte pages
        // it spans two pages, so the read goes past the end of the page buffer.
        const Bytes flash = Pattern(256, 5);
        unit->SetFlash(0, flash);
        SetAddress(0);
        Ok(0x10);
        // The length byte 0 asks for 256 bytes, as the size check below confirms.
        const Bytes first = Data(0x09, {0});
        ASSERT_EQ(first.size(), 256u);
        const Bytes stored = AsStored(unit->Config(), 0, flash);
        // Leaves out the last cell of the page, because the load does not fill it. With a 128-byte
        // page, cells 0 to 126 are compared.
        EXPECT_TRUE(std::equal(first.begin(), first.begin() + c.page - 1, stored.begin()));

        Bytes inverted = first;
        // Inverting makes each byte differ from its first reading, whatever the flash held, so a
        // cell the reload skips can't match by chance.
        for (auto& b : inverted) b = static_cast<uint8_t>(~b);
        SetAddress(0);
        Ok(0x08, inverted);
        SetAddress(0);
        // This reload puts flash content back into every page cell but the last. That cell and all
        // those behind the page keep the inverted bytes, which is what marks the page end.
        Ok(0x10);
        const Bytes second = Data(0x09, {0});
        ASSERT_EQ(second.size(), 256u);
        const auto diff = std::mismatch(first.begin(), first.end(), second.begin());
        // Must stop here if the reads are equal: `at` would then be 256 and the page size derived
        // from it meaningless.
        ASSERT_NE(diff.first, first.end());
        const size_t at = static_cast<size_t>(diff.first - first.begin());
        // The difference sits at the last cell, so the size is one more than its index: 127 + 1 =
        // 128 for a 128-byte page.
        EXPECT_EQ(at + 1, c.page);
        // Checks that the reload touched nothing from the last cell onward, not just that one cell
        // differs.
        for (size_t i = at; i < 256; ++i) EXPECT_NE(first[i], second[i]) << i;
        // Nothing was programmed.
        EXPECT_EQ(FlashAt(0, 256), stored);
        EXPECT_EQ(unit->Stats().flashWrites, 0u);
    }
}

TEST_F(ProgrammingTest, BufferCellsFollowTheLastLoad) {
    ASSERT_NO_FATAL_FAILURE(Start("avr-m328")); // page 128
    const Bytes flash = Pattern(0x200, 9);
    unit->SetFlash(0x400, flash);
    SetAddress(0);
    Ok(0x08, Bytes(128, 0xEE));
    // No load has happened yet, and address 0 goes to cell 0. The 0xEE filling also marks cells
    // that later loads leave alone.
    EXPECT_EQ(unit->PageBuffer(), Bytes(128, 0xEE));

    // A load at any address fills all cells but the last.
    SetAddress(0x405, 0x10);
    // The load began at 0x405, five bytes into `flash`, so 127 bytes from there fill cells 0 to
    // 126. Cell 127 still holds 0xEE from the write above.
    Bytes want(flash.begin() + 5, flash.begin() + 5 + 127);
    want.push_back(0xEE);
    EXPECT_EQ(unit->PageBuffer(), want);

    // Reads and buffer writes address cells from the load address.
    SetAddress(0x408);
    // Address 0x408 is cell 3 of a buffer loaded from 0x405, which holds the byte at flash offset
    // 8.
    EXPECT_EQ(Data(0x09, {4}), Bytes(flash.begin() + 8, flash.begin() + 12));
    SetAddress(0x40F);
    Ok(0x08, {1, 2, 3});
    const Bytes buffer = unit->PageBuffer();
    // 0x40F - 0x405 = 10, so the three bytes land in cells 10 to 12. The next check shows that
    // flash itself did not change.
    EXPECT_EQ(Bytes(buffer.begin() + 10, buffer.begin() + 13), (Bytes{1, 2, 3}));
    EXPECT_EQ(FlashAt(0x40F, 3), Bytes(flash.begin() + 0xF, flash.begin() + 0x12));
    // The buffer RAM goes on behind the page and ends after 512 cells.
    SetAddress(0x405 + 500);
    // Starting at cell 500, only 12 of the 32 requested cells exist. The read is cut short, not
    // refused.
    EXPECT_EQ(Data(0x09, {32}).size(), 12u);
    SetAddress(0x405 + 512);
    // Here the first cell asked for is already past the end, so both the read and the write get a
    // NACK, which does not advance the index.
    Refused(0x09, {1});
    Refused(0x08, {1});
    SetAddress(0x400);
    // 0x400 lies below the load address 0x405 and has no cell, so the read is refused even though
    // the flash address is valid.
    Refused(0x09, {4});

    // A page read answers from flash, the last byte too, and loads the buffer.
    EXPECT_EQ(ReadPage(0x480, 128), Bytes(flash.begin() + 0x80, flash.begin() + 0x100));
    const Bytes loaded = unit->PageBuffer();
    // Compares 127 cells only, since a load leaves the last one unfilled; the answer checked above
    // did include that byte.
    EXPECT_EQ(Bytes(loaded.begin(), loaded.begin() + 127), Bytes(flash.begin() + 0x80, flash.begin() + 0xFF));
}

TEST_F(ProgrammingTest, WritesChangeOnlyTheirBytesAndEraseTakesThePage) {
    ASSERT_NO_FATAL_FAILURE(Start("avr-m128"));
    // Three pages of a known filler, so a stray write or erase in a neighbouring page would show.
    unit->SetFlash(0x1000, Bytes(0x300, 0x5A));
    SetAddress(0x1010);
    Ok(0x68, {1, 2, 3, 4, 5});
    Bytes want(0x100, 0x5A);
    // The temporary vector lives until the end of this full expression, so its iterator stays
    // valid during the copy.
    std::copy_n(Bytes{1, 2, 3, 4, 5}.begin(), 5, want.begin() + 0x10);
    EXPECT_EQ(FlashAt(0x1000, 0x100), want);

    const Bytes page = Pattern(256, 3);
    SetAddress(0x1100);
    Ok(0x68, page);
    EXPECT_EQ(FlashAt(0x1100, 0x100), page);
    SetAddress(0x11FE);
    Ok(0x68, {9, 9, 9, 9}); // across a page end
    // The four bytes go to 0x11FE to 0x1201: two end page 0x1100 and two begin page 0x1200. The
    // two before them must still be the pattern.
    EXPECT_EQ(FlashAt(0x11FC, 6), (Bytes{page[0xFC], page[0xFD], 9, 9, 9, 9}));

    // Flag 0x20 turns set-address 0x04 into 0x24, which also erases. The address need not be
    // aligned: 0x1105 clears 0x1100 to 0x11FF.
    SetAddress(0x1105, 0x20);
    EXPECT_EQ(FlashAt(0x1100, 0x100), Bytes(0x100, 0xFF));
    // The bytes on both sides of the erased page survive: 0x1014 is the last of the five written
    // first, and 0x1200 holds the tail of the crossing write.
    EXPECT_EQ(FlashAt(0x1014, 2), (Bytes{5, 0x5A}));
    EXPECT_EQ(FlashAt(0x1200, 3), (Bytes{9, 9, 0x5A}));
    EXPECT_EQ(unit->AddressPointer(), 0x1105u);

    const auto s = unit->Stats();
    // The write across the page end counts as one flash write, although it adds to the counters of
    // two pages.
    EXPECT_EQ(s.flashWrites, 3u);
    EXPECT_EQ(s.erases, 1u);
    // One counter per 256-byte page, indexed by address / 256, so 0x1100 is entry 0x11. The size
    // is asserted first because the lines below index into it.
    ASSERT_EQ(s.pageWrites.size(), 0x200u);
    EXPECT_EQ(s.pageWrites[0x10], 1u);
    // Two writes touched this page: the full page and the start of the crossing write. The erase
    // is not counted here.
    EXPECT_EQ(s.pageWrites[0x11], 2u);
    EXPECT_EQ(s.pageWrites[0x12], 1u);
    EXPECT_EQ(s.pageWrites[0x13], 0u);
    EXPECT_EQ(s.commandCount[0x68], 3u);
}

// The pointer moves past every programmed block, so pages follow one another
// without a new address; an erase leaves it at the erase address.
TEST_F(ProgrammingTest, PointerMovesPastWrittenBytesButNotPastAnErase) {
    // Both programming commands must move the pointer alike. Start builds a fresh unit each round,
    // so the counters at the end cover one command only.
    for (uint8_t command : {uint8_t{0x68}, uint8_t{0x60}}) {
        SCOPED_TRACE(int(command));
        ASSERT_NO_FATAL_FAILURE(Start("avr-m128")); // page 256
        unit->SetFlash(0x1000, Bytes(0x300, 0x5A));
        const Bytes first = Pattern(256, 21), second = Pattern(256, 22);
        SetAddress(0x1000);
        Ok(command, first);
        Ok(command, second);
        EXPECT_EQ(FlashAt(0x1000, 0x100), first);
        EXPECT_EQ(FlashAt(0x1100, 0x100), second);
        // 0x1000 plus two blocks of 256 bytes, with the address set only once.
        EXPECT_EQ(unit->AddressPointer(), 0x1200u);

        // By the bytes written, not by a page.
        Ok(command, {1, 2, 3});
        Ok(command, {4, 5});
        EXPECT_EQ(FlashAt(0x1200, 6), (Bytes{1, 2, 3, 4, 5, 0x5A}));
        EXPECT_EQ(unit->AddressPointer(), 0x1205u);

        // Erases all of page 0x1100 from its middle. Because the pointer stays at 0x1180, the next
        // write lands at offset 0x80 and the first half of the page stays 0xFF.
        SetAddress(0x1180, 0x20);
        EXPECT_EQ(unit->AddressPointer(), 0x1180u);
        const Bytes third = Pattern(16, 23);
        Ok(command, third);
        Bytes want(0x100, 0xFF);
        std::copy(third.begin(), third.end(), want.begin() + 0x80);
        EXPECT_EQ(FlashAt(0x1100, 0x100), want);
        EXPECT_EQ(FlashAt(0x1000, 0x100), first);
        EXPECT_EQ(FlashAt(0x1200, 6), (Bytes{1, 2, 3, 4, 5, 0x5A}));
        EXPECT_EQ(unit->AddressPointer(), 0x1190u);
        // Two pages, two short blocks and the 16 bytes after the erase make five; the erase has
        // its own counter.
        EXPECT_EQ(unit->Stats().flashWrites, 5u);
        EXPECT_EQ(unit->Stats().erases, 1u);
    }
}

// The first dsPIC page: load, fill from byte 8, then program the whole page
// with the plain command.
TEST_F(ProgrammingTest, DspicFirstPageWithThePlainCommand) {
    ASSERT_NO_FATAL_FAILURE(Start("dspic-4011"));
    const Bytes page = Pattern(128, 4);
    SetAddress(0);
    Ok(0x10);
    SetAddress(8);
    // The load at address 0 makes cell numbers equal to addresses, so these 120 bytes go to cells
    // 8 to 127.
    Ok(0x08, Bytes(page.begin() + 8, page.end()));
    SetAddress(0);
    Ok(0x60, page);
    // The page was sent with pattern bytes in the phantom positions, so the expected content has
    // to be masked before comparing.
    EXPECT_EQ(FlashAt(0, 128), AsStored(unit->Config(), 0, page));
    EXPECT_EQ(unit->Stats().flashWrites, 1u);
    EXPECT_EQ(unit->Stats().pageWrites[0], 1u);
}

TEST_F(ProgrammingTest, DspicPhantomBytesReadZero) {
    ASSERT_NO_FATAL_FAILURE(Start("dspic-4011"));
    SetAddress(0x800);
    Ok(0x68, Bytes(128, 0xAB));
    const Bytes got = ReadPage(0x800, 128);
    ASSERT_EQ(got.size(), 128u);
    // The fourth byte of each group, at offsets 3, 7, 11 and so on, reads zero although 0xAB was
    // sent for it.
    for (size_t o = 0; o < got.size(); ++o) EXPECT_EQ(got[o], (o & 3) == 3 ? 0x00 : 0xAB) << o;
    EXPECT_EQ(FlashAt(0x800, 128), got);
    SetAddress(0x800, 0x20);
    // An erase leaves phantom bytes at zero too, so an erased dsPIC page is not uniformly 0xFF.
    EXPECT_EQ(FlashAt(0x800, 8), (Bytes{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00}));
    // Filling flash directly, without the line, follows the same rule.
    unit->SetFlash(0x900, {1, 2, 3, 4});
    EXPECT_EQ(FlashAt(0x900, 4), (Bytes{1, 2, 3, 0}));
}

// The three checksums computed here from the flash bytes, with the frame CRC.
std::array<uint16_t, 3> Sums(const Bytes& page, bool dspic) {
    Bytes all, even, odd;
    for (size_t o = 0; o < page.size(); ++o) {
        // Phantom bytes count as zero and are still included in the sums. Offsets are taken from
        // the page start, so `page` must begin at an address divisible by four.
        const uint8_t b = dspic && o % 4 == 3 ? 0 : page[o];
        all.push_back(b);
        if (o % 2 == 0) even.push_back(b);
        else odd.push_back(b);
    }
    return {sim::FrameCrc(all), sim::FrameCrc(even), sim::FrameCrc(odd)};
}

// Puts each sum low byte first, in the order whole, even, odd, giving the six bytes of the 0x1B
// answer.
Bytes SumBytes(const std::array<uint16_t, 3>& s) {
    Bytes out;
    for (uint16_t v : s) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    return out;
}

TEST_F(ProgrammingTest, ChecksumsCoverPageEvenAndOddBytes) {
    struct Case {
        const char* profile;
        uint32_t page;
    };
    const Case cases[] = {{"avr-m128", 0x1F00}, {"avr-m328", 0x780}, {"dspic-4011", 0x400}, {"sh2-7047", 0xF80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        ASSERT_NO_FATAL_FAILURE(Start(c.profile));
        const uint32_t p = unit->Config().pageSize;
        const bool dspic = unit->Config().family == sim::Family::Dspic;
        // The page address serves as the seed, so each profile gets different content.
        const Bytes content = Pattern(p, c.page);
        SetAddress(c.page);
        Ok(0x68, content);
        // The write moved the pointer past the page, so it must be set back before asking for the
        // sums.
        SetAddress(c.page);
        const Bytes answer = Data(0x1B);
        EXPECT_EQ(answer, SumBytes(Sums(content, dspic)));

        // One byte changed: an even one moves the first two sums, an odd one
        // the first and the last; a phantom byte none.
        const auto before = Sums(content, dspic);
        // 6 is even and 9 is odd. 11 is odd as well, but 11 % 4 = 3 makes it a phantom byte on the
        // dsPIC, where no sum may move.
        for (uint32_t offset : {uint32_t{6}, uint32_t{9}, uint32_t{11}}) {
            SCOPED_TRACE(offset);
            SetAddress(c.page + offset);
            Ok(0x68, {static_cast<uint8_t>(~content[offset])});
            SetAddress(c.page);
            const Bytes now = Data(0x1B);
            ASSERT_EQ(now.size(), 6u);
            const bool phantom = dspic && offset % 4 == 3;
            const bool even = offset % 2 == 0;
            // Reads the k-th little-endian sum; the shift binds tighter than the OR. The size
            // check above keeps the indexes within the answer.
            auto sum = [&](int k) { return now[2 * k] | now[2 * k + 1] << 8; };
            EXPECT_EQ(sum(0) != before[0], !phantom);
            EXPECT_EQ(sum(1) != before[1], !phantom && even);
            EXPECT_EQ(sum(2) != before[2], !phantom && !even);
            SetAddress(c.page + offset);
            // Restores the byte, so the next offset again differs from `content` in one place
            // only.
            Ok(0x68, {content[offset]});
        }
    }
}

TEST_F(ProgrammingTest, LockBitsOnlyGoFromOneToZero) {
    struct Case {
        uint8_t before;
        Bytes sent;
        bool accepted;
        uint8_t after;
    };
    // A request is the value followed by its complement, and the result is old AND value: 0x3C &
    // 0xCF = 0x0C. The refused rows have a wrong complement, the value repeated, or no second
    // byte.
    const Case cases[] = {
        {0xFF, {0xCF, 0x30}, true, 0xCF},  {0xCF, {0xFC, 0x03}, true, 0xCC},  {0x3C, {0xCF, 0x30}, true, 0x0C},
        {0xFF, {0xCF, 0x31}, false, 0xFF}, {0xFF, {0xCF, 0xCF}, false, 0xFF}, {0xFF, {0xCF}, false, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.before));
        sim::UnitConfig config = sim::Profile("avr-m128");
        config.fuses[1] = c.before;
        ASSERT_NO_FATAL_FAILURE(Start(config));
        if (c.accepted) Ok(0x06, c.sent);
        else Refused(0x06, c.sent);
        // The other fuse bytes stay as they were.
        EXPECT_EQ(Data(0x05), (Bytes{config.fuses[0], c.after, config.fuses[2], config.fuses[3]}));
        EXPECT_EQ(unit->Fuses()[1], c.after);
        const auto s = unit->Stats();
        EXPECT_EQ(s.lockWrites, c.accepted ? 1u : 0u);
        // The statistic keeps the value as sent, not the merged result: the third case records
        // 0xCF while the byte becomes 0x0C. It is -1 when nothing was written.
        EXPECT_EQ(s.lastLockWritten, c.accepted ? c.sent[0] : -1);
    }
}

TEST_F(ProgrammingTest, BasicBootloaderLacksTheAdvancedCommands) {
    ASSERT_NO_FATAL_FAILURE(Start("avr-basic"));
    // A command this bootloader lacks is still answered, by a data frame with a single zero byte,
    // and the index advances.
    EXPECT_EQ(Data(0x05), Bytes{0});
    EXPECT_EQ(Data(0x1B), Bytes{0});
    const auto fuses = unit->Fuses();
    ASSERT_NE(fuses[1] & 0xCF, fuses[1]); // the write below would show
    // Acknowledged like a real lock write, so only the fuses and the counter reveal that nothing
    // happened.
    Ok(0x06, {0xCF, 0x30});
    EXPECT_EQ(unit->Fuses(), fuses);
    EXPECT_EQ(unit->Stats().lockWrites, 0u);
    // The SH-2 status command is the SH-2's own.
    EXPECT_EQ(Data(0x07), Bytes{0});
    ASSERT_NO_FATAL_FAILURE(Start("sh2-7047"));
    const Bytes status = Data(0x07);
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status[0], 0x80);
    // Lock writes belong to AVR units.
    Ok(0x06, {0x00, 0xFF});
    // The pair 0x00, 0xFF is a well-formed lock request, so the unchanged byte is due to the
    // unit's family and not to a bad complement.
    EXPECT_EQ(unit->Fuses()[0], 0x80);
}

TEST_F(ProgrammingTest, RunMarkDecidesAtPowerOn) {
    for (const char* profile : {"avr-m128", "dspic-4011", "sh2-7047"}) {
        SCOPED_TRACE(profile);
        sim::UnitConfig config = sim::Profile(profile);
        config.info[47] = sim::RunMarkStable;
        config.bootWaitMs = 200;
        const uint32_t runMark = sim::LayoutOf(config).runMarkAddress;
        // Start can't be used here: it switches beacons off and sends a hello at once, which would
        // hold the unit in the bootloader. The old client is closed before its unit is replaced.
        client.reset();
        unit = std::make_unique<sim::VirtualUnit>(config);
        client = std::make_unique<Client>(unit->DevicePath());
        EXPECT_EQ(unit->Flash()[runMark], sim::RunMarkStable);
        // A stable firmware: the bootloader first waits for a PC, then the
        // application starts, which neither beacons nor answers.
        EXPECT_FALSE(unit->InApplication());
        ASSERT_TRUE(client->WaitBeacon());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return unit->InApplication(); }));
        // Beacons sent before the application started may still be queued and would break the
        // silence check.
        client->Discard();
        EXPECT_TRUE(client->ReadFor(60).empty());
        const Bytes hello = CommandFrame(0x00);
        client->Write({sim::AttentionByte});
        client->Write(hello);
        // Waits until the unit has taken the attention byte and the whole hello; otherwise the
        // silence could merely mean that they had not arrived.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return unit->Stats().bytesToUnit >= 1 + hello.size(); }));
        EXPECT_TRUE(client->ReadFor(60).empty());
        EXPECT_EQ(unit->Stats().framesOk, 0u);

        // A PC that answers the beacon keeps it in the bootloader, however long it waits.
        unit->PowerOff();
        unit->PowerOn();
        ASSERT_TRUE(client->WaitBeacon());
        client->Write({sim::AttentionByte});
        client->Write(CommandFrame(0x00));
        ASSERT_EQ(client->ReadAnswerByte(), sim::AckByte(1, true));
        // 300 ms is longer than the 200 ms boot wait, so a unit that still meant to leave would
        // have done so by the check below.
        EXPECT_TRUE(client->ReadFor(300).empty()) << "no beacons after the hello";
        EXPECT_FALSE(unit->InApplication()) << "past the wait, still in the bootloader";

        // Run mark cleared: the next power-on stays in the bootloader.
        unit->SetFlash(runMark, {0xFF});
        unit->PowerOff();
        unit->PowerOn();
        EXPECT_FALSE(unit->InApplication());
        ASSERT_TRUE(client->WaitBeacon());
        EXPECT_FALSE(client->ReadFor(300).empty()) << "beacons go on past the wait";
        EXPECT_FALSE(unit->InApplication());
        client->Discard();
        client->Write({sim::AttentionByte});
        client->Write(CommandFrame(0x00));
        ASSERT_EQ(client->ReadAnswerByte(), sim::AckByte(1, true));
        // The hello went out as a raw frame, so `index` is set by hand before SetAddress and Ok
        // compare against it.
        index = 1;

        // Written over the line, the run mark starts the application at the
        // next power-on, and only then.
        SetAddress(runMark);
        Ok(0x68, {sim::RunMarkStable});
        EXPECT_FALSE(unit->InApplication());
        Ok(0x0A, {0xA0});
        unit->PowerOff();
        unit->PowerOn();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return unit->InApplication(); }));
        client->Discard();
        EXPECT_TRUE(client->ReadFor(40).empty());
    }
}

TEST_F(ProgrammingTest, PowerCutAtTheKthFlashWrite) {
    struct Case {
        const char* name;
        uint8_t command; // 0x24: the erase, sent as a set-address flag
        Bytes data;
        uint32_t offset; // of the write inside the page
    };
    const Case cases[] = {
        {"block write", 0x68, {1, 2, 3}, 0x10},
        {"plain page", 0x60, Bytes(256, 0x42), 0},
        {"erase", 0x24, {}, 0x20},
        {"lock write", 0x06, {0xCF, 0x30}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start("avr-m128"));
        const uint8_t lock = unit->Fuses()[1];
        unit->SetFlash(0x1000, Bytes(0x100, 0x5A));
        unit->SetFlash(0x2000, Bytes(0x100, 0x5A));
        // Counts from here: the first send below is write one and the second is write two, where
        // power fails.
        unit->PowerOffAtFlashWrite(2);
        // Sends the last frame raw, since Ok would fail the test on the missing answer. Any
        // SetAddress before it advances `index` itself, but the caller must account for the frame.
        auto send = [&](uint32_t page, Bytes lockValue) {
            Bytes frame;
            if (c.command == 0x24) {
                frame = CommandFrame(0x24, Le(page + c.offset, 3));
            } else if (c.command == 0x06) {
                frame = CommandFrame(0x06, lockValue);
            } else {
                SetAddress(page + c.offset);
                frame = CommandFrame(c.command, c.data);
            }
            client->Write(frame);
            return ReadAnswer(*client, 200);
        };
        // The first write goes through; setting the address does not count.
        const Answer first = send(0x2000, {0xFF, 0x00});
        index = sim::NextIndex(index);
        ASSERT_EQ(first.kind, Answer::Ack);
        EXPECT_EQ(first.ack, sim::AckByte(index, true));
        // `c.data` matters here only as the lock value; the other cases ignore this argument.
        const Answer cut = send(0x1000, c.data);
        EXPECT_EQ(cut.kind, Answer::None);
        EXPECT_FALSE(unit->Powered());
        if (c.command == 0x06) {
            EXPECT_EQ(unit->Fuses()[1], lock);
            // Still the value from the first request, so the interrupted one was not recorded.
            EXPECT_EQ(unit->Stats().lastLockWritten, 0xFF);
            EXPECT_EQ(FlashAt(0x1000, 0x100), Bytes(0x100, 0x5A));
        } else {
            // The interrupted write leaves the whole page erased, even for the three-byte block at
            // offset 0x10, whose neighbours held 0x5A before.
            EXPECT_EQ(FlashAt(0x1000, 0x100), Bytes(0x100, 0xFF));
            if (c.command != 0x24) {
                EXPECT_EQ(FlashAt(0x2000 + c.offset, c.data.size()), c.data);
            }
        }
        // Back on: the bootloader (no run mark) and no further cut.
        unit->PowerOn();
        EXPECT_FALSE(unit->InApplication());
        // Start turned beacons off, so the first byte read here is the answer. The hello restarts
        // the sequence at 1 after the power cycle.
        const Answer hello = Exchange(*client, 0x00);
        ASSERT_EQ(hello.kind, Answer::Ack);
        ASSERT_EQ(hello.ack, sim::AckByte(1, true));
        index = 1;
        SetAddress(0x1000);
        Ok(0x68, {7});
        EXPECT_EQ(FlashAt(0x1000, 1), Bytes{7});
    }
}

TEST_F(ProgrammingTest, StuckByteShowsInEveryReadButNotInTheStore) {
    ASSERT_NO_FATAL_FAILURE(Start("avr-m328"));
    const Bytes page = Pattern(128, 11);
    unit->SetFlash(0x780, page);
    // The complement guarantees that the stuck value differs from the stored one.
    unit->StuckFlashByte(0x785, static_cast<uint8_t>(~page[5]));
    Bytes seen = page;
    seen[5] = static_cast<uint8_t>(~page[5]);

    EXPECT_EQ(ReadPage(0x780, 128), seen);
    EXPECT_EQ(ReadAt(0x780, 16), Bytes(seen.begin(), seen.begin() + 16));
    SetAddress(0x780);
    // The checksum is computed from what reads return, so it matches `seen` and exposes the stuck
    // byte.
    EXPECT_EQ(Data(0x1B), SumBytes(Sums(seen, false)));
    // Programming does not cure it.
    SetAddress(0x785);
    Ok(0x68, {page[5]});
    EXPECT_EQ(ReadPage(0x780, 128), seen);
    // FlashAt looks at the store, which keeps the programmed value while reads over the line show
    // the stuck one.
    EXPECT_EQ(FlashAt(0x780, 128), page);

    unit->ClearStuck();
    EXPECT_EQ(ReadPage(0x780, 128), page);
    SetAddress(0x780);
    EXPECT_EQ(Data(0x1B), SumBytes(Sums(page, false)));
}

// The answer to a write waits for the modelled programming time; bytes sent
// meanwhile are taken afterwards, in order.
TEST_F(ProgrammingTest, ProgrammingTimeHoldsTheAnswer) {
    using Ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        const char* profile;
        int pageProgramMs;
        bool pace;
        uint8_t command;
        Bytes data;
        Ms least;
    };
    // `least` is a lower bound. The paced case adds 45 ms for the transfer to the 40 ms of
    // programming, and the SH-2 commit takes 300 ms even with the page time set to zero.
    const Case cases[] = {
        {"block write", "avr-m128", 80, false, 0x68, {1, 2}, Ms(80)},
        {"page erase", "avr-m128", 80, false, 0x24, Le(0x1000, 3), Ms(80)},
        {"paced page write", "avr-m128", 40, true, 0x68, Bytes(256, 3), Ms(40 + 45)},
        {"SH-2 commit", "sh2-7047", 0, false, 0x0A, {0xAA}, Ms(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::UnitConfig config = sim::Profile(c.profile);
        config.pageProgramMs = c.pageProgramMs;
        config.pace = c.pace;
        ASSERT_NO_FATAL_FAILURE(Start(config));
        SetAddress(0x1000);
        // Taken after the address exchange, so only the command under test is timed.
        const auto start = std::chrono::steady_clock::now();
        client->Write(CommandFrame(c.command, c.data));
        client->Write(CommandFrame(0x0A, {0xA0})); // right behind, unread
        const Answer a = ReadAnswer(*client);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(a.kind, Answer::Ack);
        EXPECT_EQ(a.ack, sim::AckByte(sim::NextIndex(index), true));
        // Only the minimum is checked, because a busy machine can lengthen the wait but not
        // shorten it.
        EXPECT_GE(took, c.least);
        const Answer b = ReadAnswer(*client);
        ASSERT_EQ(b.kind, Answer::Ack);
        // Two steps past `index`, which the raw frames above did not advance: the queued command
        // was answered second and in sequence.
        EXPECT_EQ(b.ack, sim::AckByte(sim::NextIndex(sim::NextIndex(index)), true));
        EXPECT_EQ(unit->Stats().framesDropped, 0u);
    }
}

} // namespace
