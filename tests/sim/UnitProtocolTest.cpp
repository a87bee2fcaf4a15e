/*
 * Checks the protocol helpers on fixed bytes, with no unit or serial line involved. Checksums,
 * acknowledgement bytes and the index sequence come first, then descrambling of command data and
 * building of data frames. The data frame tests compare the trailing CRC with FrameCrc itself, so
 * they rely on the known values tested above them.
 */
#include "sim/UnitProtocol.h"
#include "sim/VirtualUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct CrcCase {
    Bytes bytes;
    uint16_t crc;
};

TEST(UnitProtocol, FrameCrcKnownValues) {
    const std::string abc = "abc";
    const std::vector<CrcCase> cases = {
        {{}, 0x0001},
        {Bytes(abc.begin(), abc.end()), 0x7BE7},
        {{0x00, 0x01, 0x00}, 0x1BB3},
        // Bit 0 enters first: a single set bit ends up 7 or 0 places up.
        {{0x01}, 0x0180},
        {{0x80}, 0x0101},
    };
    for (const auto& c : cases) EXPECT_EQ(sim::FrameCrc(c.bytes), c.crc) << "bytes: " << c.bytes.size();
}

TEST(UnitProtocol, AckByteCarriesIndexKindAndCheckBits) {
    struct Case {
        uint8_t index;
        bool ack;
        uint8_t byte;
    };
    // Bit 7 is set throughout, bit 4 tells ACK from NACK and the low four bits hold the index.
    // Bits 5 and 6 depend on these: index 1 gives 0x91 as ACK but 0xC1 as NACK.
    const Case cases[] = {
        {1, true, 0x91},  {2, true, 0xF2},  {3, true, 0xB3},  {0, true, 0xD0},
        {15, true, 0xDF}, {1, false, 0xC1}, {0, false, 0x80}, {10, false, 0x8A},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::AckByte(c.index, c.ack), c.byte) << int(c.index) << (c.ack ? " ACK" : " NACK");
}

TEST(UnitProtocol, IndexSkipsZeroAndOneAfterFifteen) {
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 1}, {1, 2}, {2, 3}, {14, 15}, {15, 2}};
    for (auto [from, to] : cases) EXPECT_EQ(sim::NextIndex(from), to) << int(from);
}

TEST(UnitProtocol, CommandDataDescrambling) {
    EXPECT_TRUE(sim::CommandIsScrambled(0x08));
    EXPECT_TRUE(sim::CommandIsScrambled(0x68));
    EXPECT_FALSE(sim::CommandIsScrambled(0x60));
    EXPECT_FALSE(sim::CommandIsScrambled(0x09));

    // Each byte loses its position plus one, then the mask 0x3C: 0x3D - 1 = 0x3C gives 0x00, while
    // 0x03 - 4 wraps to 0xFF and gives 0xC3.
    Bytes wire = {0x3D, 0x3E, 0x3F, 0x03};
    sim::DescrambleCommandData(wire);
    EXPECT_EQ(wire, (Bytes{0x00, 0x00, 0x00, 0xC3}));
}

TEST(UnitProtocol, DataFrameLayoutAndScrambling) {
    const Bytes frame = sim::BuildDataFrame(0x83, 2, {0x00, 0x3C, 0xFF});
    ASSERT_EQ(frame.size(), 8u);
    // WHAT loses bit 7; data = (plain XOR mask) + (DLEN - i).
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x03, 0x02, 0x03, 0x3F, 0x02, 0xC4}));
    const uint16_t crc = sim::FrameCrc(frame.data(), 6);
    EXPECT_EQ(frame[6], crc & 0xFF);
    EXPECT_EQ(frame[7], crc >> 8);
}

TEST(UnitProtocol, FullDataFrameUsesLengthByteZero) {
    const Bytes frame = sim::BuildDataFrame(0x19, 5, Bytes(256, sim::DataMask));
    // 3 header bytes, 256 of data and 2 of CRC.
    ASSERT_EQ(frame.size(), 261u);
    EXPECT_EQ(frame[2], 0x00);
    // DLEN 0 in the scrambling: wire = 0 - i.
    EXPECT_EQ(frame[3], 0x00);
    EXPECT_EQ(frame[4], 0xFF);
    EXPECT_EQ(frame[3 + 255], 0x01);
}

} // namespace
