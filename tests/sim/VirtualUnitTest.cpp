/*
 * Runs a simulated unit and talks to it through its device path as a real client would, comparing
 * each answer with the expected index, kind and data. The fixture starts the unit, opens the
 * client on it and usually says hello, which puts the index at 1, so the first command after it is
 * answered with 2. What the line cannot show is read from the unit itself: counters, memory, and
 * the bytes it has handled. Waits poll those counters instead of sleeping, so that a test acts
 * only once the unit has got as far as it needs. Later tests inject faults through the
 * configuration or one-shot calls and check how the index sequence recovers.
 */
#include "tests/sim/TestClient.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>

namespace {

using namespace simtest;
using sim::AckByte;
using testsupport::WaitUntil;

// Without beacons the unit counts as running from the start: its first attention byte is answered
// with index 0, where a unit that sends beacons uses that byte up to stop them.
sim::UnitConfig RunningUnit() {
    sim::UnitConfig c;
    c.beacons = false;
    return c;
}

class VirtualUnitTest : public ::testing::Test {
protected:
    // The unit comes first because the client opens its device path. A test may call this again to
    // get a fresh unit, with counters, memory and index back at their start.
    void Start(const sim::UnitConfig& config) {
        unit = std::make_unique<sim::VirtualUnit>(config);
        client = std::make_unique<Client>(unit->DevicePath());
    }
    // Hello to a unit that already runs.
    void Hello() {
        // 0x91 is the ACK for index 1. A failed ASSERT leaves only this helper, so callers wrap it
        // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        const Answer a = Exchange(*client, 0x00);
        ASSERT_EQ(a.kind, Answer::Ack);
        ASSERT_EQ(a.ack, 0x91);
    }
    void ExpectAck(const Answer& a, uint8_t index, bool ack = true) {
        ASSERT_EQ(a.kind, Answer::Ack);
        // Comparing the whole byte covers the index, the ACK or NACK bit and the check bits at
        // once; a NACK with the right index still fails when an ACK is expected.
        EXPECT_EQ(a.ack, AckByte(index, ack)) << "index " << int(a.index);
    }
    void ExpectFrame(const Answer& a, uint8_t command, uint8_t index, const Bytes& data) {
        ASSERT_EQ(a.kind, Answer::Frame);
        EXPECT_TRUE(a.crcOk);
        // The unit sends the command code back without bit 7, so the expected code is masked the
        // same way.
        EXPECT_EQ(a.what, command & 0x7F);
        EXPECT_EQ(a.index, index);
        EXPECT_EQ(a.data, data);
    }
    // The width is the number of address bytes, of which the unit accepts 2 to 4. A good address
    // moves the index on like other commands, so tests must count it in the sequence.
    Answer SetAddress(uint32_t address, int width = 3, uint8_t command = 0x04) {
        return Exchange(*client, command, Le(address, width));
    }

    // Until the unit has taken n more bytes from the line than `before`.
    bool UnitRead(uint64_t before, uint64_t n) {
        return WaitUntil([&] { return unit->Stats().bytesToUnit >= before + n; });
    }
    // Until the unit has handled `bytes`, which it must receive as they are.
    void ExpectHandled(const Bytes& bytes) {
        // TakeReceived hands over what has come since the last call and forgets it, so the pieces
        // are gathered across polls. Bytes left over from a hello would be counted too; callers
        // take them out first.
        Bytes got;
        EXPECT_TRUE(WaitUntil([&] {
            const Bytes more = unit->TakeReceived();
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= bytes.size();
        }));
        EXPECT_EQ(got, bytes);
    }

    // Members are destroyed in reverse order of declaration, so the unit has to stay declared
    // above the client.
    std::unique_ptr<sim::VirtualUnit> unit;
    std::unique_ptr<Client> client; // closed before the unit goes
};

bool AllBeacons(const Bytes& bytes, uint8_t beacon = sim::BeaconByte) {
    // True for an empty list as well, so callers check the size first. Another beacon value can be
    // passed for a line that corrupts them.
    return std::all_of(bytes.begin(), bytes.end(), [beacon](uint8_t b) { return b == beacon; });
}

TEST_F(VirtualUnitTest, BeaconsStopAtAttentionWithoutAnswer) {
    Start({});
    const Bytes early = client->ReadBytes(2);
    ASSERT_EQ(early.size(), 2u);
    EXPECT_TRUE(AllBeacons(early));

    client->Write({sim::AttentionByte});
    ASSERT_TRUE(WaitUntil([&] { return unit->Stats().attentions == 1; }));
    // Only beacons that were already on their way; no acknowledgement.
    const Bytes after = client->ReadFor(80);
    for (uint8_t b : after) EXPECT_EQ(b, sim::BeaconByte);
    // The read before this one has drained what was in flight, so a byte arriving now would mean
    // that the beacons went on or that the attention byte was answered after all.
    EXPECT_TRUE(client->ReadFor(40).empty());
    EXPECT_EQ(unit->Stats().attentions, 1u);

    // Now running: the attention byte is acknowledged with index 0.
    client->Write({sim::AttentionByte});
    EXPECT_EQ(client->ReadByte(), AckByte(0, true));
}

TEST_F(VirtualUnitTest, AttentionAndHelloGiveAckOne) {
    Start({});
    ASSERT_TRUE(client->WaitBeacon());
    unit->TakeReceived();
    // The attention byte followed by a hello frame: command 0, length 1, one data byte 0, then the
    // CRC 0x1BB3 with its low byte first. Sent in one write, the attention byte ends the beacons
    // unanswered and only the hello is acknowledged.
    const Bytes sent = {sim::AttentionByte, 0x00, 0x01, 0x00, 0xB3, 0x1B};
    client->Write(sent);
    EXPECT_EQ(client->ReadAnswerByte(), 0x91);
    EXPECT_TRUE(client->ReadFor(40).empty());
    EXPECT_EQ(unit->TakeReceived(), sent);
    // The first call emptied the record, so a second one finds nothing.
    EXPECT_TRUE(unit->TakeReceived().empty());
    EXPECT_EQ(unit->Stats().commandCount[0x00], 1u);
}

TEST_F(VirtualUnitTest, IndexRunsTwoToFifteenThenTwo) {
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    // Even and odd commands share one sequence.
    const uint8_t expected[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 2, 3};
    for (size_t k = 0; k < std::size(expected); ++k) {
        const bool odd = k % 2 == 1;
        const Answer a = Exchange(*client, odd ? 0x03 : 0x0A, {odd ? uint8_t{0} : uint8_t{0xA0}});
        if (odd) ExpectFrame(a, 0x03, expected[k], {0});
        else ExpectAck(a, expected[k]);
    }
    // A new hello starts the sequence again.
    ASSERT_NO_FATAL_FAILURE(Hello());
    ExpectAck(Exchange(*client, 0x0A, {0xA0}), 2);
    // Two hellos, eight 0x0A and eight 0x03 in the loop and one more 0x0A after it: 2 + 9 + 8 = 19
    // good frames.
    const auto stats = unit->Stats();
    EXPECT_EQ(stats.commandCount[0x00], 2u);
    EXPECT_EQ(stats.commandCount[0x0A], 9u);
    EXPECT_EQ(stats.commandCount[0x03], 8u);
    EXPECT_EQ(stats.framesOk, 19u);
}

TEST_F(VirtualUnitTest, BadCrcGivesNackWithCurrentIndex) {
    for (uint8_t command : {uint8_t{0x0A}, uint8_t{0x09}, uint8_t{0x68}}) {
        SCOPED_TRACE(int(command));
        Start(RunningUnit());
        ASSERT_NO_FATAL_FAILURE(Hello());
        ExpectAck(SetAddress(0), 2);
        Bytes frame = CommandFrame(command, {0x10});
        // The last byte is the high half of the CRC; one flipped bit there leaves command, length
        // and data intact, so the refusal can come only from the checksum.
        frame.back() ^= 0x40;
        client->Write(frame);
        // One NACK byte, also where a data frame would answer.
        ExpectAck(ReadAnswer(*client), 2, false);
        EXPECT_TRUE(client->ReadFor(30).empty());
        EXPECT_EQ(unit->Stats().framesBadCrc, 1u);
        EXPECT_EQ(unit->Stats().commandCount[command], 0u);
        // The refused frame did not use up an index: the address took 2, the NACK repeated 2, and
        // the next good command gets 3.
        ExpectAck(Exchange(*client, 0x0A, {0xA0}), 3);
    }
}

TEST_F(VirtualUnitTest, FullPageWrittenScrambledAndReadBack) {
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    Bytes page(256);
    // Counting up from 0x37 wraps past 0xFF, so the page holds each byte value once. A shifted or
    // wrongly descrambled byte cannot pass for its neighbour.
    std::iota(page.begin(), page.end(), uint8_t{0x37});

    ExpectAck(SetAddress(0x0100, 2), 2);
    const Bytes frame = CommandFrame(0x68, page);
    ASSERT_EQ(frame[1], 0x00); // 256 bytes travel as length 0
    client->Write(frame);
    ExpectAck(ReadAnswer(*client), 3);

    const Bytes flash = unit->Flash();
    EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x200), page);
    // The bytes just before and after the page are still erased, so the write kept to its 256
    // bytes.
    EXPECT_EQ(flash[0xFF], 0xFF);
    EXPECT_EQ(flash[0x200], 0xFF);
    // The write moved the pointer from 0x100 to 0x200, which is why the address is set again
    // before reading back.
    EXPECT_EQ(unit->AddressPointer(), 0x200u);

    ExpectAck(SetAddress(0x0100, 2), 4);
    // The data byte is the length to read, and 0 stands for 256 here too; the answer's own length
    // byte is 0 for the same reason.
    const Answer a = Exchange(*client, 0x19, {0x00});
    EXPECT_EQ(a.dlen, 0x00);
    ExpectFrame(a, 0x19, 5, page);

    // A plain read at the pointer, off the page start.
    ExpectAck(SetAddress(0x0180, 3), 6);
    // Address 0x180 lies 0x80 into the page, so the first of the 16 bytes is 0x37 + 0x80 = 0xB7.
    ExpectFrame(Exchange(*client, 0x09, {16}), 0x09, 7, Bytes(page.begin() + 0x80, page.begin() + 0x90));
}

TEST_F(VirtualUnitTest, DataSpaceByteWriteAndRead) {
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    ExpectAck(SetAddress(0x0055, 2), 2);
    ExpectAck(Exchange(*client, 0x0C, {0xA7}), 3);
    EXPECT_EQ(unit->Data()[0x55], 0xA7);
    // Placed from the test's side rather than over the line, so the read is checked on its own and
    // not against the unit's own write.
    unit->SetData(0x56, {0x3C});
    ExpectAck(SetAddress(0x0056, 2), 4);
    ExpectFrame(Exchange(*client, 0x0D), 0x0D, 5, {0x3C});
}

TEST_F(VirtualUnitTest, IdentifyGivesFlashSizeInBlocks) {
    // The answer is the number of 512-byte blocks less one: 0x8000 / 512 = 64 gives 63, and
    // 0x20000 gives 255, the most one byte can hold.
    const std::pair<uint32_t, uint8_t> cases[] = {{0x8000, 63}, {0x20000, 255}, {0x1000, 7}};
    for (auto [size, blocks] : cases) {
        SCOPED_TRACE(size);
        sim::UnitConfig c = RunningUnit();
        c.flashSize = size;
        c.blPages = 1;
        Start(c);
        ASSERT_NO_FATAL_FAILURE(Hello());
        ExpectFrame(Exchange(*client, 0x01), 0x01, 2, {blocks});
    }
}

TEST_F(VirtualUnitTest, FixedAnswersOfOtherCommands) {
    struct Case {
        uint8_t command;
        bool frame;
    };
    // 0x0A programming control, 0x0F farewell, 0x03, and unknown codes.
    const Case cases[] = {{0x0A, false}, {0x2A, false}, {0x03, true}, {0x2B, true}, {0x0F, true}};
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    uint8_t index = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.command));
        index = sim::NextIndex(index);
        const Answer a = Exchange(*client, c.command);
        if (c.frame) ExpectFrame(a, c.command, index, {0});
        else ExpectAck(a, index);
    }
    // After the farewell the unit still runs.
    client->Write({sim::AttentionByte});
    EXPECT_EQ(client->ReadByte(), AckByte(index, true));
}

TEST_F(VirtualUnitTest, AddressesOutsideMemoryAreRefused) {
    struct Case {
        const char* name;
        uint32_t dataSize;
        uint32_t address;
        uint8_t command; // sent after a good 0x04 with the address; 0 = none
        Bytes data;
        bool ack;
    };
    // Flash is 0x1000 bytes throughout.
    const std::vector<Case> cases = {
        {"pointer beyond both", 0x1100, 0x1100, 0, {}, false},
        {"pointer in the data space only", 0x1100, 0x1080, 0, {}, true},
        {"data write beyond flash", 0x1100, 0x1080, 0x0C, {0x11}, true},
        {"data read at the last data byte", 0x1100, 0x10FF, 0x0D, {0}, true},
        {"data read beyond the data space", 0x0800, 0x0900, 0x0D, {0}, false},
        {"data write beyond the data space", 0x0800, 0x0900, 0x0C, {0x11}, false},
        {"buffer read beyond the bootloader RAM", 0x1100, 0x0FF0, 0x09, {0x20}, false},
        {"page read across the flash end", 0x1100, 0x0FF0, 0x19, {0x20}, false},
        {"write across the flash end", 0x1100, 0x0FF0, 0x68, Bytes(0x20, 0x42), false},
        {"buffer fill beyond the bootloader RAM", 0x1100, 0x0FF0, 0x08, Bytes(0x20, 0x42), false},
        {"page load beyond flash", 0x1100, 0x1080, 0x10, {0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::UnitConfig config = RunningUnit();
        config.flashSize = 0x1000;
        config.blPages = 1;
        config.dataSize = c.dataSize;
        Start(config);
        ASSERT_NO_FATAL_FAILURE(Hello());
        const Answer set = SetAddress(c.address, 2);
        if (c.command == 0) {
            // Here the address itself is on trial: accepted it gets index 2, refused the NACK
            // repeats the hello's 1.
            ExpectAck(set, c.ack ? 2 : 1, c.ack);
            continue;
        }
        ExpectAck(set, 2);
        const Answer a = Exchange(*client, c.command, c.data);
        if (!c.ack) {
            ExpectAck(a, 2, false);
            // A refused write leaves even the bytes that would have fitted: 0xFF0 to 0xFFF lie
            // inside flash, yet stay erased. Likewise 0x7FF, the last byte of the smaller data
            // space, must not receive a write aimed beyond it.
            EXPECT_EQ(unit->Flash()[0xFF0], 0xFF);
            EXPECT_EQ(unit->Data()[0x7FF], 0x00);
        } else if (c.command & 1) {
            ASSERT_EQ(a.kind, Answer::Frame);
            EXPECT_EQ(a.index, 3);
        } else {
            ExpectAck(a, 3);
        }
    }
    // Set-address frames carry 2 to 4 address bytes.
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    // One and five address bytes are both refused with index 1, so the four-byte address after
    // them is still the first good command and gets 2.
    ExpectAck(Exchange(*client, 0x04, {0x10}), 1, false);
    ExpectAck(Exchange(*client, 0x04, {0x10, 0, 0, 0, 0}), 1, false);
    ExpectAck(SetAddress(0x10, 4), 2);
    EXPECT_EQ(unit->AddressPointer(), 0x10u);
}

TEST_F(VirtualUnitTest, PartialFrameIsDroppedAfterTheGap) {
    struct Case {
        int gapMs;
        bool dropped;
    };
    // The first part reaches the unit on its own. With a short gap the unit
    // drops it once the gap has passed; within a long one the rest completes it.
    const Case cases[] = {{20, true}, {400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gapMs);
        sim::UnitConfig config = RunningUnit();
        config.frameGapMs = c.gapMs;
        Start(config);
        ASSERT_NO_FATAL_FAILURE(Hello());
        const Bytes frame = CommandFrame(0x0A, {0xA0});
        // Takes out the hello's bytes, so that the wait below sees the first three bytes of the
        // frame and nothing else.
        unit->TakeReceived();
        client->Write(Bytes(frame.begin(), frame.begin() + 3));
        // Waiting here keeps the two parts apart; written back to back they could reach the unit
        // as one whole frame and the gap would never be tested.
        ExpectHandled(Bytes(frame.begin(), frame.begin() + 3));
        if (c.dropped) {
            ASSERT_TRUE(WaitUntil([&] { return unit->Stats().framesDropped == 1; }));
            EXPECT_TRUE(client->ReadFor(20).empty());
            client->Write(frame);
        } else {
            client->Write(Bytes(frame.begin() + 3, frame.end()));
        }
        // Index 2 in both cases: the dropped part was neither answered nor counted in the
        // sequence.
        ExpectAck(ReadAnswer(*client), 2);
        EXPECT_EQ(unit->Stats().framesDropped, c.dropped ? 1u : 0u);
        EXPECT_EQ(unit->Stats().framesBadCrc, 0u);
    }
}

TEST_F(VirtualUnitTest, RunningUnitAnswersAttentionWithCurrentIndex) {
    Start(RunningUnit());
    EXPECT_TRUE(client->ReadFor(40).empty()); // no beacons
    client->Write({sim::AttentionByte});
    EXPECT_EQ(client->ReadByte(), AckByte(0, true));
    ASSERT_NO_FATAL_FAILURE(Hello());
    ExpectAck(Exchange(*client, 0x0A, {0xA0}), 2);
    ExpectAck(Exchange(*client, 0x0A, {0xA0}), 3);
    for (int k = 0; k < 2; ++k) {
        client->Write({sim::AttentionByte});
        EXPECT_EQ(client->ReadByte(), AckByte(3, true));
    }
    ExpectAck(Exchange(*client, 0x0A, {0xA0}), 4);
    // One attention before the hello and two in the loop. None of them moved the index, as the
    // command after the loop got 4.
    EXPECT_EQ(unit->Stats().attentions, 3u);
}

TEST_F(VirtualUnitTest, PowerOffIsSilentAndPowerOnRestarts) {
    Start({});
    ASSERT_TRUE(client->WaitBeacon());
    client->Write({sim::AttentionByte});
    client->Write(CommandFrame(0x00));
    ASSERT_EQ(client->ReadAnswerByte(), 0x91);
    // Puts two known bytes at flash 0x40 and 0x41 and moves the index to 3, so that the restart
    // below has something to keep and something to reset.
    ExpectAck(SetAddress(0x40, 2, 0x14), 2);
    ExpectAck(Exchange(*client, 0x68, {0xC0, 0xDE}), 3);

    unit->PowerOff();
    EXPECT_FALSE(unit->Powered());
    unit->TakeReceived();
    const uint64_t sent = unit->Stats().bytesToUnit;
    const Bytes hello = CommandFrame(0x00);
    client->Write({sim::AttentionByte});
    client->Write(hello);
    // Even without power the bytes are taken off the line and counted, but they are not recorded
    // as received. Waiting for them ensures none is left over to reach the unit after power-on.
    ASSERT_TRUE(UnitRead(sent, 1 + hello.size()));
    EXPECT_TRUE(client->ReadFor(80).empty());
    EXPECT_TRUE(unit->TakeReceived().empty());

    unit->PowerOn();
    EXPECT_TRUE(unit->Powered());
    const Bytes beacons = client->ReadBytes(2);
    ASSERT_EQ(beacons.size(), 2u);
    EXPECT_TRUE(AllBeacons(beacons));
    // Restarted: index 0, page buffer empty, flash kept. The first attention
    // byte ends the beacons, the second is answered.
    const uint64_t attentions = unit->Stats().attentions;
    client->Write({sim::AttentionByte});
    // The second attention byte must not go out before the first is counted, since only a unit
    // that has left its beacons answers. The count is compared with the value read just before,
    // not with a fixed number.
    ASSERT_TRUE(WaitUntil([&] { return unit->Stats().attentions == attentions + 1; }));
    client->Write({sim::AttentionByte});
    EXPECT_EQ(client->ReadAnswerByte(), AckByte(0, true));
    EXPECT_EQ(unit->PageBuffer(), Bytes(256, 0xFF));
    EXPECT_EQ(unit->Flash()[0x40], 0xC0);
    EXPECT_EQ(unit->Flash()[0x41], 0xDE);
}

TEST_F(VirtualUnitTest, ReopenedPortFindsTheUnitWhereItWas) {
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    ExpectAck(Exchange(*client, 0x0A, {0xA0}), 2);
    // Only the client goes; the unit keeps running with its index at 2, so the command after
    // reopening gets 3 without a new hello.
    client.reset();
    // The stimulus: the line stays closed for a while (load only lengthens it).
    SleepMs(20);
    client = std::make_unique<Client>(unit->DevicePath());
    ExpectAck(Exchange(*client, 0x0A, {0xA0}), 3);
}

TEST_F(VirtualUnitTest, UnreadBeaconsDoNotPileUp) {
    sim::UnitConfig config;
    config.beaconPeriodMs = 1;
    // Built without Start, because no client may have the port open while the beacons are sent.
    unit = std::make_unique<sim::VirtualUnit>(config);
    ASSERT_TRUE(WaitUntil([&] { return unit->Stats().beaconsSent > 100; }));
    Client late(unit->DevicePath());
    Bytes stale = late.ReadBytes(1);
    const Bytes rest = late.ReadFor(5);
    stale.insert(stale.end(), rest.begin(), rest.end());
    EXPECT_GE(stale.size(), 1u);
    // Over 100 beacons were sent with nobody reading; no more than 48 bytes may greet a late
    // reader, including the few sent during the 5 ms of reading.
    EXPECT_LE(stale.size(), 48u);
}

TEST_F(VirtualUnitTest, SilentUnitReadsButDoesNotAnswer) {
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    unit->SetSilent(true);
    unit->TakeReceived();
    const Bytes frame = CommandFrame(0x0A, {0xA0});
    client->Write(frame);
    ExpectHandled(frame);
    EXPECT_EQ(ReadAnswer(*client, 80).kind, Answer::None);
    unit->SetSilent(false);
    // The command handled in silence did not move the index: the next one gets 2, as if it were
    // the first after the hello. A lost answer, tested below, does use up its index.
    ExpectAck(Exchange(*client, 0x0A, {0xA0}), 2);
}

TEST_F(VirtualUnitTest, OneShotFaults) {
    struct Case {
        const char* name;
        std::function<void(sim::VirtualUnit&)> arm;
        Answer::Kind kind; // of the faulty exchange
        uint8_t byte;      // the byte that came, for Ack
        uint8_t nextIndex; // of the clean exchange after it
        bool cut;          // the unit is left with part of a frame
    };
    const uint8_t ack2 = AckByte(2, true);
    // Positions count from 1 in the five-byte frame 0x0A, 0x01, 0xA0 and two CRC bytes, so 5 is
    // the last CRC byte and 3 the data. Faults towards the unit stop the command from being
    // carried out, so the clean exchange gets 2. Faults on the answer come after the unit has
    // moved to 2, so the next is 3. The corrupted answer is 0xF2 with bit 0 flipped, 0xF3.
    const std::vector<Case> cases = {
        {"lost CRC byte to the unit", [](sim::VirtualUnit& u) { u.DropToUnit(5); }, Answer::None, 0, 2, true},
        {"corrupt data byte to the unit", [](sim::VirtualUnit& u) { u.CorruptToUnit(3); }, Answer::Ack,
         AckByte(1, false), 2, false},
        {"lost answer", [](sim::VirtualUnit& u) { u.DropFromUnit(1); }, Answer::None, 0, 3, false},
        {"corrupt answer", [](sim::VirtualUnit& u) { u.CorruptFromUnit(1); }, Answer::Ack,
         static_cast<uint8_t>(ack2 ^ 0x01), 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::UnitConfig config = RunningUnit();
        config.frameGapMs = 20;
        Start(config);
        ASSERT_NO_FATAL_FAILURE(Hello());
        // Armed after the hello, since the hello's own bytes would otherwise be counted and use up
        // the fault.
        c.arm(*unit);
        const uint64_t sent = unit->Stats().bytesToUnit;
        const Bytes frame = CommandFrame(0x0A, {0xA0});
        client->Write(frame);
        ASSERT_TRUE(UnitRead(sent, frame.size()));
        const Answer a = ReadAnswer(*client, 150);
        ASSERT_EQ(a.kind, c.kind);
        if (c.kind == Answer::Ack) {
            EXPECT_EQ(a.ack, c.byte);
        }
        // A cut frame is dropped once the frame gap has passed.
        if (c.cut) {
            // Sending the next frame earlier would let its first byte complete the cut one, giving
            // a bad CRC instead of a drop.
            ASSERT_TRUE(WaitUntil([&] { return unit->Stats().framesDropped == 1; }));
        }
        EXPECT_EQ(unit->Stats().framesDropped, c.cut ? 1u : 0u);
        ExpectAck(Exchange(*client, 0x0A, {0xA0}), c.nextIndex);
        ExpectAck(Exchange(*client, 0x0A, {0xA0}), sim::NextIndex(c.nextIndex));
    }
}

TEST_F(VirtualUnitTest, OneShotFaultCountsBytesFromTheCall) {
    Start(RunningUnit());
    ASSERT_NO_FATAL_FAILURE(Hello());
    // The fourth byte of the data frame is its first data byte.
    unit->CorruptFromUnit(4);
    const Answer a = Exchange(*client, 0x03);
    ASSERT_EQ(a.kind, Answer::Frame);
    EXPECT_FALSE(a.crcOk);
    // Wire 0x3D became 0x3C: (0x3C - 1) XOR mask.
    EXPECT_EQ(a.data, Bytes{0x07});
    // The fault is spent after one byte, and the damaged frame had already used index 2.
    ExpectFrame(Exchange(*client, 0x03), 0x03, 3, {0});
}

TEST_F(VirtualUnitTest, AnswersOutOfSequence) {
    struct Case {
        int count;
        std::vector<uint8_t> indexes;
    };
    // Each counted answer skips one index: one skip after the hello's 1 gives 3 and then 4, 5, 6;
    // two give 3 and 5 and then 6, 7. Commands alternate, so acknowledgements and data frames are
    // both covered.
    const Case cases[] = {{1, {3, 4, 5, 6}}, {2, {3, 5, 6, 7}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Start(RunningUnit());
        ASSERT_NO_FATAL_FAILURE(Hello());
        unit->AnswerOutOfSequence(c.count);
        for (size_t k = 0; k < c.indexes.size(); ++k) {
            if (k % 2 == 0) ExpectAck(Exchange(*client, 0x0A, {0xA0}), c.indexes[k]);
            else ExpectFrame(Exchange(*client, 0x03), 0x03, c.indexes[k], {0});
        }
        // The attention byte and NACKs repeat the index the unit now stands at.
        client->Write({sim::AttentionByte});
        EXPECT_EQ(client->ReadByte(), AckByte(c.indexes.back(), true));
    }
    Start(RunningUnit());
    // Armed before the hello, the skip falls on the hello itself, which gets 2 instead of 1.
    // Exchange is used directly because Hello() insists on 0x91.
    unit->AnswerOutOfSequence();
    ExpectAck(Exchange(*client, 0x00), 2);
}

TEST_F(VirtualUnitTest, RateFaultsFollowTheSeed) {
    // Every acknowledgement corrupted or not by the generator; same seed, same run.
    auto run = [this](uint32_t seed) {
        sim::UnitConfig config = RunningUnit();
        config.corruptRateFromUnit = 0.5;
        config.seed = seed;
        Start(config);
        Bytes got;
        // One byte is sent and its answer awaited at a time, which keeps the order of random draws
        // the same from run to run. There was no hello, so a clean answer is 0xD0 and a corrupted
        // one 0xD1. A missing answer returns a short list, which the size check catches.
        for (int k = 0; k < 48; ++k) {
            client->Write({sim::AttentionByte});
            auto b = client->ReadByte();
            if (!b) return got;
            got.push_back(*b);
        }
        return got;
    };
    const Bytes first = run(7);
    ASSERT_EQ(first.size(), 48u);
    const auto corrupted = std::count(first.begin(), first.end(), AckByte(0, true) ^ 0x01);
    EXPECT_EQ(std::count(first.begin(), first.end(), AckByte(0, true)) + corrupted, 48);
    // About 24 of 48 are expected at a rate of 0.5; the wide bounds only rule out a rate that is
    // ignored or taken as nearly all or nothing.
    EXPECT_GT(corrupted, 8);
    EXPECT_LT(corrupted, 40);
    EXPECT_EQ(run(7), first);
    EXPECT_NE(run(8), first);
}

TEST_F(VirtualUnitTest, RateFaultsBothDirections) {
    {
        sim::UnitConfig config;
        config.corruptRateFromUnit = 1.0;
        Start(config);
        const Bytes got = client->ReadBytes(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(AllBeacons(got, sim::BeaconByte ^ 0x01));
    }
    {
        sim::UnitConfig config = RunningUnit();
        config.dropRateToUnit = 1.0;
        Start(config);
        client->Write({sim::AttentionByte});
        ASSERT_TRUE(UnitRead(0, 1));
        EXPECT_TRUE(client->ReadFor(60).empty());
        // The dropped byte is counted as taken from the line but never recorded as received.
        EXPECT_EQ(unit->Stats().bytesToUnit, 1u);
        EXPECT_TRUE(unit->TakeReceived().empty());
    }
    {
        sim::UnitConfig config;
        config.beaconPeriodMs = 1;
        config.dropRateFromUnit = 0.5;
        Start(config);
        // Read as they come; a reader that falls behind on a loaded machine
        // has a backlog flushed, which is no fault of the line.
        size_t got = 0;
        ASSERT_TRUE(WaitUntil([&] {
            while (client->ReadByte(0)) ++got;
            return unit->Stats().beaconsSent >= 200;
        }));
        // Stops the beacons, so that the number sent stays fixed while the last ones are read.
        unit->PowerOff();
        const auto sent = unit->Stats().beaconsSent;
        ASSERT_GE(sent, 200u);
        got += client->ReadFor(20).size();
        // What passed the fault either reached the reader or was flushed unread.
        const double share = double(got + unit->Stats().backlogFlushed) / double(sent);
        EXPECT_GT(share, 0.3);
        EXPECT_LT(share, 0.7);
    }
}

TEST_F(VirtualUnitTest, PacedLineTakesTheByteTime) {
    sim::UnitConfig config = RunningUnit();
    config.pace = true;
    Start(config);
    ASSERT_NO_FATAL_FAILURE(Hello());
    ExpectAck(SetAddress(0), 2);
    // Started after the hello and the address, so only the read itself is timed. There is no upper
    // bound, as a busy machine can stretch the exchange but not shorten it.
    const auto start = std::chrono::steady_clock::now();
    const Answer a = Exchange(*client, 0x09, {0x00});
    const auto took = std::chrono::steady_clock::now() - start;
    ExpectFrame(a, 0x09, 3, Bytes(256, 0xFF));
    // 6 bytes out, 261 back, 10 bits each at 57600 baud.
    EXPECT_GE(took, std::chrono::microseconds(267 * 10 * 1'000'000LL / 57600));
}

} // namespace
