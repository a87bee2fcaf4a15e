// The frame layer against a scripted far end: exact bytes on the wire, every
// link status with its message and trace.
#include "PtyPeer.h"
#include "link/TKZchan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

std::vector<uint8_t> DataFrame(int index, const std::vector<uint8_t>& plain, uint8_t what = 0x19) {
    const int dlen = static_cast<int>(plain.size()) & 0xFF;
    std::vector<uint8_t> f{what, static_cast<uint8_t>(index), static_cast<uint8_t>(dlen)};
    for (size_t i = 0; i < plain.size(); ++i)
        f.push_back(static_cast<uint8_t>((plain[i] ^ DataMask) + (dlen - static_cast<int>(i))));
    uint16_t crc = FrameCrc(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ch.OpenDevice(peer.Path()), 0) << ch.ErrorText;
        ch.SetReadTimeout(60);
    }
    PtyPeer peer;
    CTKZchan ch;
};

TEST(FrameCrcTest, WorkedValues) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(FrameCrc(abc, 3), 0x7BE7);
    const uint8_t hello[] = {0x00, 0x01, 0x00};
    EXPECT_EQ(FrameCrc(hello, 3), 0x1BB3);
    EXPECT_EQ(FrameCrc(abc, 0), 1);
}

TEST_F(FrameTest, HelloFrameBytesAndAck) {
    peer.Send({PtyPeer::Ack(1)});
    EXPECT_EQ(ch.SendCommand(0x00), lsOk);
    EXPECT_EQ(peer.ReadN(5), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0xB3, 0x1B}));
    EXPECT_STREQ(ch.LinkMessage, "<ACK 1>");
    EXPECT_EQ(ch.ExpectedIndex, 1);
}

TEST_F(FrameTest, FullPagePayloadIsScrambledAndSentWithLengthZero) {
    std::vector<uint8_t> page(256);
    for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(i * 7);
    ch.ExpectedIndex = 1;
    peer.Send({PtyPeer::Ack(2)});
    EXPECT_EQ(ch.SendFrame(0x68, 300, page.data()), lsOk); // cut to 256
    auto wire = peer.ReadN(260);
    ASSERT_EQ(wire.size(), 260u);
    EXPECT_EQ(wire[0], 0x68);
    EXPECT_EQ(wire[1], 0x00);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(wire[2 + i], static_cast<uint8_t>((page[i] ^ DataMask) + i + 1)) << i;
    uint16_t crc = FrameCrc(wire.data(), 258);
    EXPECT_EQ(wire[258], crc & 0xFF);
    EXPECT_EQ(wire[259], crc >> 8);
}

TEST_F(FrameTest, UnscrambledCommandsAndEmptyPayload) {
    peer.Send({PtyPeer::Ack(1)});
    EXPECT_EQ(ch.SendFrame(0x04, 0, nullptr), lsOk);
    auto wire = peer.ReadN(5);
    EXPECT_EQ(wire[0], 0x04);
    EXPECT_EQ(wire[1], 0x01);
    EXPECT_EQ(wire[2], 0x00);
    ch.ExpectedIndex = 1;
    const uint8_t page[3] = {0x11, 0x22, 0x33};
    peer.Send({PtyPeer::Ack(2)});
    EXPECT_EQ(ch.SendFrame(0x60, 3, page), lsOk); // 0x60 travels plain
    wire = peer.ReadN(7);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 2, wire.begin() + 5), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
}

struct AckCase {
    uint8_t byte;
    int expectedBefore;
    int status;
    int expectedAfter;
    const char* message;
};

TEST(CheckAckTest, StatusesIndexesAndMessages) {
    const AckCase cases[] = {
        {0xEF, 0, lsNack, 0, "<BAD NACK 15 (0xef)>"}, // the beacon is no acknowledgement
        {0xBF, 0, lsNack, 0, "<BAD ACK 15 (0xbf)>"},  // nor is the attention byte
        {0x91, 0, lsOk, 1, "<ACK 1>"},
        {PtyPeer::Ack(2), 1, lsOk, 2, "<ACK 2>"},
        {PtyPeer::Ack(2), 15, lsOk, 2, "<ACK 2>"}, // 15 wraps to 2
        {PtyPeer::Ack(15), 14, lsOk, 15, "<ACK 15>"},
        {PtyPeer::Ack(3), 1, lsAckOutOfSequence, 3, "<ACK index error 2 <= 3>"},
        {PtyPeer::Ack(1), 9, lsAckOutOfSequence, 1, "<ACK index error 10 <= 1>"},
        {PtyPeer::Ack(5, false), 5, lsNack, 5, "<NACK 5>"},
        {PtyPeer::Ack(7, false), 5, lsNackOutOfSequence, 7, "<NACK index error 5 <= 7>"},
        {static_cast<uint8_t>(PtyPeer::Ack(4) ^ 0x40), 3, lsNack, 3, "<BAD ACK 4 (0xd4)>"},
    };
    for (const auto& c : cases) {
        CTKZchan ch;
        ch.ExpectedIndex = c.expectedBefore;
        EXPECT_EQ(ch.CheckAck(c.byte), c.status) << std::hex << int(c.byte);
        EXPECT_EQ(ch.ExpectedIndex, c.expectedAfter) << std::hex << int(c.byte);
        EXPECT_STREQ(ch.LinkMessage, c.message);
    }
}

TEST_F(FrameTest, DataFrameOf256BytesUsesDlenZero) {
    std::vector<uint8_t> plain(256);
    for (int i = 0; i < 256; ++i) plain[i] = static_cast<uint8_t>(255 - i);
    ch.ExpectedIndex = 4;
    peer.Send(DataFrame(5, plain));
    EXPECT_EQ(ch.SendCommandByte(0x19, 0), lsOk);
    EXPECT_EQ(ch.ReceivedLength, 256);
    EXPECT_EQ(ch.ReceivedIndex, 5);
    EXPECT_EQ(std::vector<uint8_t>(ch.ReceiveData, ch.ReceiveData + 256), plain);
}

struct MissingCase {
    std::vector<uint8_t> answer; // what the far end manages to send
    int status;
    std::string message;
};

TEST_F(FrameTest, CutDataFramesNameTheMissingFieldAndTheCommand) {
    auto full = DataFrame(2, {0xA1, 0xA2, 0xA3, 0xA4});
    auto cut = [&](size_t n) { return std::vector<uint8_t>(full.begin(), full.begin() + n); };
    auto badCrc = full;
    badCrc.back() ^= 0x01;
    const std::string trace = " [19|01|10..]";
    const MissingCase cases[] = {
        {{}, lsNoAnswer, "<error rdmsg WHAT>" + trace},
        {cut(1), lsNack, "<error rdmsg INDEX>" + trace},
        {cut(2), lsNoLength, "<error rdmsg DLEN>" + trace},
        {cut(5), lsNoData, "<error rdmsg D 2>" + trace},
        {cut(7), lsNoCrcLow, "<error rdmsg CRCLO>" + trace},
        {cut(8), lsNoCrcHigh, "<error rdmsg CRCHI>" + trace},
        {badCrc, lsCrcError, "<CRC_ER>" + trace},
        {{PtyPeer::Ack(2)}, lsAckInsteadOfData + lsOk, "<ACK 2>" + trace},
        {{PtyPeer::Ack(1, false)}, lsAckInsteadOfData + lsNack, "<NACK 1>" + trace},
    };
    for (const auto& c : cases) {
        ch.ExpectedIndex = 1;
        peer.Send(c.answer);
        EXPECT_EQ(ch.SendCommandByte(0x19, 0x10), c.status) << c.message;
        EXPECT_EQ(std::string(ch.LinkMessage), c.message);
        peer.Drain();
    }
}

TEST_F(FrameTest, OutOfSequenceDataFrameStillDeliversItsData) {
    ch.ExpectedIndex = 1;
    peer.Send(DataFrame(5, {0x42}));
    EXPECT_EQ(ch.SendCommand(0x0D), lsDataOutOfSequence);
    EXPECT_EQ(std::string(ch.LinkMessage), "<DATA index error 2 <- 5> [0d|01|00..]");
    EXPECT_EQ(ch.ReceiveData[0], 0x42);
    EXPECT_EQ(ch.ExpectedIndex, 5);
}

TEST_F(FrameTest, MissingAcknowledgementCarriesThePageWriteTrace) {
    std::vector<uint8_t> page(256, 0x0C);
    EXPECT_EQ(ch.SendFrame(0x68, 256, page.data()), lsNoAnswer);
    EXPECT_EQ(std::string(ch.LinkMessage), "<NO ack/nack> [68|00|0c..]");
}

struct WidthCase {
    int family;
    int topAddress;
    size_t frameLength;
};

TEST_F(FrameTest, AddressWidthFollowsFamilyAndFlashSize) {
    const WidthCase cases[] = {{familyAvr, 0xFF00, 6}, {familyAvr, 0x1FF00, 7}, {familyDsPic, 0x10000, 7},
                               {familySh2, 0x1000, 8}};
    for (const auto& c : cases) {
        ch.Family = c.family;
        ch.TopAddress = c.topAddress;
        ch.ExpectedIndex = 1;
        peer.Send({PtyPeer::Ack(2)});
        EXPECT_EQ(ch.SetAddress(0x012345, 0x20), 0);
        auto f = peer.ReadN(c.frameLength, 100);
        ASSERT_EQ(f.size(), c.frameLength);
        EXPECT_EQ(f[0], 0x24);
        EXPECT_EQ(f[2], 0x45);
        EXPECT_EQ(f[3], 0x23);
        EXPECT_EQ(peer.Read(20), -1) << "no bytes beyond the address";
    }
}

TEST_F(FrameTest, PrimitiveRetriesOnNackButStopsAtOnceOnAckOutOfSequence) {
    ch.ExpectedIndex = 3;
    // A NACK, then the ACK: two frames, success.
    std::thread far([&] {
        peer.ReadFrame();
        peer.Send({PtyPeer::Ack(3, false)});
        peer.ReadFrame();
        peer.Send({PtyPeer::Ack(4)});
    });
    EXPECT_EQ(ch.SetAddress(0x100), 0);
    far.join();

    // ACK out of sequence: the primitive fails after one frame.
    peer.Send({PtyPeer::Ack(9)});
    EXPECT_EQ(ch.SetAddress(0x100), 1);
    EXPECT_EQ(peer.ReadFrame(100).size(), 6u);
    EXPECT_TRUE(peer.ReadFrame(100).empty());
    EXPECT_EQ(ch.ExpectedIndex, 9);

    // Three silent attempts, then failure.
    EXPECT_EQ(ch.ReadBlock(0x200, 16), 1);
    EXPECT_EQ(peer.ReadFrame(100).size(), 6u);
    EXPECT_EQ(peer.ReadFrame(100).size(), 6u);
    EXPECT_EQ(peer.ReadFrame(100).size(), 6u);
    EXPECT_TRUE(peer.ReadFrame(100).empty());
}

TEST_F(FrameTest, ProbeAcceptsAnAckThatRepeatsTheCurrentIndex) {
    ch.ExpectedIndex = 6;
    peer.Send({PtyPeer::Ack(6)});
    EXPECT_EQ(ch.ProbeLink(), 0);
    EXPECT_EQ(peer.Read(), 0xBF);
    EXPECT_EQ(ch.ExpectedIndex, 6);
    // A unit that moved on is not the same conversation.
    peer.Send({PtyPeer::Ack(9), PtyPeer::Ack(9)});
    EXPECT_EQ(ch.ProbeLink(), 1);
    // Silence: two attention bytes, then failure.
    peer.Drain();
    EXPECT_EQ(ch.ProbeLink(), 1);
    EXPECT_EQ(peer.ReadN(2), (std::vector<uint8_t>{0xBF, 0xBF}));
}

} // namespace
