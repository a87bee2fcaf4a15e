// EEPROM behind the AVR's TWI registers, driven register by register as the
// tool does, and the SH-2 bootloader's direct block commands.
#include "tests/sim/UnitFixture.h"

namespace {

using namespace simtest;

// TWI control values.
constexpr uint8_t TwStart = 0xE4, TwSend = 0x84, TwReceiveAck = 0xC4, TwStopRead = 0xD4, TwStopWrite = 0x94;

// Plays the bus master by hand: Address, Write and Read build whole transactions out of Control
// and Transmit. They all use the register addresses in r, so a test must set r before its first
// transfer, through Begin or by itself.
class TwiTest : public UnitTest {
protected:
    void Begin(const std::string& profile) {
        ASSERT_NO_FATAL_FAILURE(UnitTest::Start(profile));
        r = unit->Config().twi;
        Store(r.port, 0x03);
        Store(r.bitRate, 12);
    }
    void Control(uint8_t v) { Store(r.control, v); }
    // The data register has to be loaded first, because the control write is what sends the byte.
    void Transmit(uint8_t v) {
        Store(r.data, v);
        Control(TwSend);
    }
    // Sends the device's write address, then the memory address with its high byte first: 0x3FC
    // goes out as 0xA0, 0x03, 0xFC. The transaction stays open for data bytes or a repeated start.
    void Address(uint16_t address) {
        Control(TwStart);
        Transmit(0xA0);
        Transmit(static_cast<uint8_t>(address >> 8));
        Transmit(static_cast<uint8_t>(address & 0xFF));
    }
    // One bus transaction, without splitting at page ends.
    void Write(uint16_t address, const Bytes& bytes, bool stop = true) {
        Address(address);
        for (uint8_t b : bytes) Transmit(b);
        if (stop) Control(TwStopWrite);
    }
    // Sets the address with a write that carries no data, then turns to reading with a repeated
    // start and 0xA1.
    Bytes Read(uint16_t address, size_t n) {
        Address(address);
        Control(TwStart);
        Transmit(0xA1);
        Bytes out;
        for (size_t i = 0; i < n; ++i) {
            // The last byte is fetched with TwSend, which lacks the 0x40 bit of TwReceiveAck and
            // so gives no acknowledge. With n = 1 this already holds for the first byte.
            Control(i + 1 < n ? TwReceiveAck : TwSend);
            out.push_back(Load(r.data));
        }
        Control(TwStopRead);
        return out;
    }
    sim::TwiRegisters r;
};

TEST_F(TwiTest, WriteWrapsInsideItsPageAndReadsBackAcrossPages) {
    for (const char* profile : {"avr-m128", "avr-m328"}) {
        SCOPED_TRACE(profile);
        ASSERT_NO_FATAL_FAILURE(Begin(profile));
        unit->SetEeprom(0x400, {0x61, 0x62, 0x63, 0x64});
        unit->ClearTwiControlLog();
        const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
        // The page runs from 0x3C0 to 0x3FF, so 1 to 4 fill its last four bytes and 5 to 8 wrap to
        // 0x3C0. The bytes set at 0x400 would change if the write ran on into the next page.
        Write(0x3FC, bytes);
        const Bytes ee = unit->Eeprom();
        ASSERT_EQ(ee.size(), 0x4000u);
        EXPECT_EQ(Bytes(ee.begin() + 0x3FC, ee.begin() + 0x400), (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(Bytes(ee.begin() + 0x3C0, ee.begin() + 0x3C4), (Bytes{5, 6, 7, 8}));
        EXPECT_EQ(Bytes(ee.begin() + 0x400, ee.begin() + 0x404), (Bytes{0x61, 0x62, 0x63, 0x64}));
        EXPECT_EQ(ee[0x3C4], 0xFF);

        // Sequential reads do not wrap.
        EXPECT_EQ(Read(0x3FC, 8), (Bytes{1, 2, 3, 4, 0x61, 0x62, 0x63, 0x64}));
        // One byte is the shortest read, with no acknowledged byte before the last. The read after
        // it folds 0x43C2 to 0x43C2 - 0x4000 = 0x3C2, where the wrapped 7 and 8 lie.
        EXPECT_EQ(Read(0x3C0, 1), Bytes{5});
        // Addresses beyond the 16 KiB fold back.
        EXPECT_EQ(Read(0x43C2, 2), (Bytes{7, 8}));

        const Bytes log = unit->TwiControlLog();
        Bytes want = {TwStart, TwSend, TwSend, TwSend};
        want.insert(want.end(), bytes.size(), TwSend);
        want.push_back(TwStopWrite);
        for (size_t n : {8, 1, 2}) {
            // A read logs a start, three sends for the address, a repeated start and the send of
            // 0xA1. Then come n - 1 acknowledged bytes, the last one without, and the stop.
            want.insert(want.end(), {TwStart, TwSend, TwSend, TwSend, TwStart, TwSend});
            want.insert(want.end(), n - 1, TwReceiveAck);
            want.insert(want.end(), {TwSend, TwStopRead});
        }
        EXPECT_EQ(log, want);
        // The registers hold what was last written to them.
        EXPECT_EQ(unit->Data()[r.port], 0x03);
        EXPECT_EQ(unit->Data()[r.bitRate], 12);
        EXPECT_EQ(unit->Data()[r.control], TwStopRead);
    }
}

TEST_F(TwiTest, WriteLandsOnlyAtTheStop) {
    ASSERT_NO_FATAL_FAILURE(Begin("avr-m128"));
    Write(0x100, {0x11, 0x22}, false);
    EXPECT_EQ(unit->Eeprom()[0x100], 0xFF);
    // A repeated start abandons the bytes; the stop then has nothing to write.
    Control(TwStart);
    Control(TwStopWrite);
    EXPECT_EQ(unit->Eeprom()[0x100], 0xFF);
    Write(0x100, {0x11, 0x22});
    EXPECT_EQ(unit->Eeprom()[0x101], 0x22);
    // Another bus address is nobody: nothing lands, reads give the pull-ups.
    Control(TwStart);
    Transmit(0xA2);
    Transmit(0x01);
    Transmit(0x00);
    Transmit(0x55);
    Control(TwStopWrite);
    EXPECT_EQ(unit->Eeprom()[0x100], 0x11);
    Control(TwStart);
    Transmit(0xA3);
    // Clears the 0xA3 left from the address, so that the 0xFF read below must come from the bus
    // and not from an old register value.
    Store(r.data, 0x00);
    Control(TwSend);
    EXPECT_EQ(Load(r.data), 0xFF);
    Control(TwStopRead);
}

TEST_F(TwiTest, AfterTheLastByteWithoutAcknowledgeTheBusReadsHigh) {
    ASSERT_NO_FATAL_FAILURE(Begin("avr-m328"));
    // The second byte is there to be missed: 0x6B would show up below if the device went on
    // sending after the byte without acknowledge.
    unit->SetEeprom(0x10, {0x5A, 0x6B});
    Address(0x10);
    Control(TwStart);
    Transmit(0xA1);
    Control(TwSend); // the only byte: no acknowledge
    EXPECT_EQ(Load(r.data), 0x5A);
    Control(TwReceiveAck);
    EXPECT_EQ(Load(r.data), 0xFF);
    Control(TwStopRead);
}

TEST_F(TwiTest, UnitsWithoutTwiEepromKeepPlainRegisters) {
    ASSERT_NO_FATAL_FAILURE(UnitTest::Start("avr-unknown"));
    r = unit->Config().twi;
    // With no device behind them the registers are plain memory, so 0xA0 is still there after the
    // start and the send.
    Store(r.data, 0xA0);
    Store(r.control, TwStart);
    Store(r.control, TwSend);
    EXPECT_TRUE(unit->TwiControlLog().empty());
    EXPECT_TRUE(unit->Eeprom().empty());
    EXPECT_EQ(Load(r.data), 0xA0);
}

class DirectEepromTest : public UnitTest {};

TEST_F(DirectEepromTest, BlocksReadAndWrite) {
    ASSERT_NO_FATAL_FAILURE(Start("sh2-7047"));
    Bytes pattern(40);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x80 + i);
    unit->SetEeprom(0x100, pattern);
    // A request is the address, low byte first, and a count; the answer repeats these three bytes
    // before the data. Here 0x00, 0x01 is address 0x100.
    Bytes want = {0x00, 0x01, 32};
    want.insert(want.end(), pattern.begin(), pattern.begin() + 32);
    EXPECT_EQ(Data(0x0D, {0x00, 0x01, 32}), want);
    want = {0x20, 0x01, 8};
    want.insert(want.end(), pattern.begin() + 32, pattern.end());
    EXPECT_EQ(Data(0x0D, {0x20, 0x01, 8}), want);

    // 0x7FF0 + 16 = 0x8000, so this block ends exactly on the last byte and must still be
    // accepted.
    Bytes block = {0xF0, 0x7F, 16};
    for (int i = 0; i < 16; ++i) block.push_back(static_cast<uint8_t>(i));
    Ok(0x0C, block);
    const Bytes ee = unit->Eeprom();
    ASSERT_EQ(ee.size(), 0x8000u);
    EXPECT_EQ(Bytes(ee.begin() + 0x7FF0, ee.end()), Bytes(block.begin() + 3, block.end()));
    EXPECT_EQ(Data(0x0D, {0xF8, 0x7F, 2}), (Bytes{0xF8, 0x7F, 2, 8, 9}));

    // One byte still reaches the data space.
    Store(0x20, 0x99);
    EXPECT_EQ(Load(0x20), 0x99);
    EXPECT_EQ(unit->Eeprom()[0x20], 0xFF);
}

TEST_F(DirectEepromTest, BadBlocksAreRefused) {
    struct Case {
        const char* name;
        uint8_t command;
        Bytes data;
    };
    // The write at 0x7FFF would need one byte beyond the 0x8000, and the read at 0x7FF0 would end
    // at 0x8010. A count of 254 plus the three repeated bytes makes 257, one more than the 256
    // that pass below.
    const Case cases[] = {
        {"count longer than the data", 0x0C, {0x20, 0x00, 5, 1, 2}},
        {"count shorter than the data", 0x0C, {0x20, 0x00, 1, 1, 2}},
        {"write past the end", 0x0C, {0xFF, 0x7F, 2, 1, 2}},
        {"read past the end", 0x0D, {0xF0, 0x7F, 32}},
        {"read longer than a frame", 0x0D, {0x00, 0x00, 254}},
        {"read without count", 0x0D, {0x00, 0x00}},
    };
    ASSERT_NO_FATAL_FAILURE(Start("sh2-7047"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Refused(c.command, c.data);
    }
    // A refused write leaves no part behind, not even the byte at 0x7FFF that would have fitted.
    EXPECT_EQ(unit->Eeprom(), Bytes(0x8000, 0xFF));
    EXPECT_EQ(Data(0x0D, {0x00, 0x00, 253}).size(), 256u);

    // Without the ADVANCED REV command set the bootloader has no such commands.
    sim::UnitConfig older = sim::Profile("sh2-7047");
    older.blVersion = 18;
    ASSERT_NO_FATAL_FAILURE(Start(older));
    Refused(0x0D, {0x00, 0x00, 4});
    Refused(0x0C, {0x00, 0x00, 1, 5});
    EXPECT_EQ(unit->Eeprom()[0], 0xFF);
}

} // namespace
