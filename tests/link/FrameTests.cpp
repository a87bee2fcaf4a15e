// The frame layer against a scripted far end: exact bytes on the wire, every
// link status with its message and trace.
#include "PtyPeer.h"
#include "link/Link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes DataFrame(int index, const Bytes& plain, uint8_t what = 0x19) {
    const int dlen = static_cast<int>(plain.size()) & 0xFF;
    Bytes f{what, static_cast<uint8_t>(index), static_cast<uint8_t>(dlen)};
    for (size_t i = 0; i < plain.size(); ++i)
        f.push_back(static_cast<uint8_t>((plain[i] ^ DataMask) + (dlen - static_cast<int>(i))));
    uint16_t crc = FrameCrc(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// The far end answers only what it has heard, so a time-out here is never
// the far end's thread being slow: it is a field that does not come.
constexpr int kTimeoutMs = 1000;

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(link.Open(peer.Path()), 0) << link.SystemError();
        link.SetReadTimeout(kTimeoutMs);
    }
    PtyPeer peer;
    CTKZlink link;
};

TEST(FrameCrcTest, WorkedValues) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(FrameCrc(abc, 3), 0x7BE7);
    const uint8_t hello[] = {0x00, 0x01, 0x00};
    EXPECT_EQ(FrameCrc(hello, 3), 0x1BB3);
    EXPECT_EQ(FrameCrc(abc, 0), 1);
}

TEST_F(FrameTest, HelloFrameBytesAndAck) {
    peer.AnswerNext({PtyPeer::Ack(1)});
    EXPECT_EQ(link.SendCommand(cmdHello), lsOk);
    EXPECT_EQ(peer.Heard(), (std::vector<Bytes>{{0x00, 0x01, 0x00, 0xB3, 0x1B}}));
    EXPECT_STREQ(link.LinkMessage, "<ACK 1>");
    EXPECT_EQ(link.ExpectedIndex, 1);
}

TEST_F(FrameTest, FullPagePayloadIsScrambledAndSentWithLengthZero) {
    Bytes page(256);
    for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(i * 7);
    link.ExpectedIndex = 1;
    peer.AnswerNext({PtyPeer::Ack(2)});
    EXPECT_EQ(link.SendFrame(cmdWritePage, 300, page.data()), lsOk); // cut to 256
    const Bytes wire = peer.Heard().at(0);
    ASSERT_EQ(wire.size(), 260u);
    EXPECT_EQ(wire[0], 0x68);
    EXPECT_EQ(wire[1], 0x00);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(wire[2 + i], static_cast<uint8_t>((page[i] ^ DataMask) + i + 1)) << i;
    uint16_t crc = FrameCrc(wire.data(), 258);
    EXPECT_EQ(wire[258], crc & 0xFF);
    EXPECT_EQ(wire[259], crc >> 8);
}

TEST_F(FrameTest, UnscrambledCommandsAndEmptyPayload) {
    peer.AnswerNext({PtyPeer::Ack(1)});
    EXPECT_EQ(link.SendFrame(cmdSetAddress, 0, nullptr), lsOk);
    const Bytes address = peer.Heard().at(0);
    EXPECT_EQ(Bytes(address.begin(), address.begin() + 3), (Bytes{0x04, 0x01, 0x00}));
    link.ExpectedIndex = 1;
    const uint8_t page[3] = {0x11, 0x22, 0x33};
    peer.AnswerNext({PtyPeer::Ack(2)});
    EXPECT_EQ(link.SendFrame(cmdProgramBuffer, 3, page), lsOk); // travels plain
    const Bytes wire = peer.Heard().at(0);
    EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 5), (Bytes{0x11, 0x22, 0x33}));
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
        FrameState f;
        f.ExpectedIndex = c.expectedBefore;
        EXPECT_EQ(CheckAck(f, c.byte), c.status) << std::hex << int(c.byte);
        EXPECT_EQ(f.ExpectedIndex, c.expectedAfter) << std::hex << int(c.byte);
        EXPECT_STREQ(f.LinkMessage, c.message);
    }
}

TEST_F(FrameTest, DataFrameOf256BytesUsesDlenZero) {
    Bytes plain(256);
    for (int i = 0; i < 256; ++i) plain[i] = static_cast<uint8_t>(255 - i);
    link.ExpectedIndex = 4;
    peer.AnswerNext(DataFrame(5, plain));
    EXPECT_EQ(link.SendCommandByte(cmdReadPage, 0), lsOk);
    EXPECT_EQ(link.ReceivedLength, 256);
    EXPECT_EQ(link.ReceivedIndex, 5);
    EXPECT_EQ(Bytes(link.ReceiveData, link.ReceiveData + 256), plain);
}

struct MissingCase {
    Bytes answer; // what the far end manages to send
    int status;
    std::string message;
};

TEST_F(FrameTest, CutDataFramesNameTheMissingFieldAndTheCommand) {
    auto full = DataFrame(2, {0xA1, 0xA2, 0xA3, 0xA4});
    auto cut = [&](size_t n) { return Bytes(full.begin(), full.begin() + n); };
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
        link.ExpectedIndex = 1;
        peer.AnswerNext(c.answer);
        EXPECT_EQ(link.SendCommandByte(cmdReadPage, 0x10), c.status) << c.message;
        EXPECT_EQ(std::string(link.LinkMessage), c.message);
        peer.Heard();
    }
}

TEST_F(FrameTest, OutOfSequenceDataFrameStillDeliversItsData) {
    link.ExpectedIndex = 1;
    peer.AnswerNext(DataFrame(5, {0x42}));
    EXPECT_EQ(link.SendCommand(cmdReadByte), lsDataOutOfSequence);
    EXPECT_EQ(std::string(link.LinkMessage), "<DATA index error 2 <- 5> [0d|01|00..]");
    EXPECT_EQ(link.ReceiveData[0], 0x42);
    EXPECT_EQ(link.ExpectedIndex, 5);
}

TEST_F(FrameTest, MissingAcknowledgementCarriesThePageWriteTrace) {
    Bytes page(256, 0x0C);
    EXPECT_EQ(link.SendFrame(cmdWritePage, 256, page.data()), lsNoAnswer);
    EXPECT_EQ(std::string(link.LinkMessage), "<NO ack/nack> [68|00|0c..]");
}

// The unit speaks only when spoken to: whatever waits before a command is
// stale (the late answer of an exchange given up on, a beacon, noise) and
// must not be taken for the command's answer.
TEST_F(FrameTest, StaleBytesBeforeACommandDoNotShiftItsAnswer) {
    const Bytes stale[] = {
        {PtyPeer::Ack(2), PtyPeer::Ack(2)},  // acknowledgements of attention bytes
        DataFrame(2, {0x10, 0x20, 0x30}),    // a whole late answer
        Bytes{0x01, 0x03, 0x40, 0x55, 0x66}, // the tail of one, with a huge DLEN
        {0xEF, 0xEF, 0xEF},                  // beacons
    };
    for (const auto& s : stale) {
        link.ExpectedIndex = 1;
        peer.Send(s);
        // Wait until they are in the tool's queue: the case is then real.
        while (peer.PendingAtTool() < static_cast<int>(s.size())) std::this_thread::yield();
        peer.AnswerNext(DataFrame(2, {0xA5, 0x5A}));
        ASSERT_EQ(link.SendCommand(cmdIdentify), lsOk) << link.LinkMessage;
        EXPECT_EQ(link.ReceivedLength, 2);
        EXPECT_EQ(Bytes(link.ReceiveData, link.ReceiveData + 2), (Bytes{0xA5, 0x5A}));
        EXPECT_EQ(peer.Heard().size(), 1u);
    }
}

struct WidthCase {
    int addressBytes;
    size_t frameLength;
};

TEST_F(FrameTest, AddressWidthIsTheChosenOne) {
    const WidthCase cases[] = {{2, 6}, {3, 7}, {4, 8}};
    for (const auto& c : cases) {
        link.AddressBytes = c.addressBytes;
        link.ExpectedIndex = 1;
        peer.AnswerNext({PtyPeer::Ack(2)});
        EXPECT_EQ(link.SetAddress(0x012345, AddressErasePage), 0);
        const Bytes f = peer.Heard().at(0);
        ASSERT_EQ(f.size(), c.frameLength);
        EXPECT_EQ(f[0], 0x24);
        EXPECT_EQ(f[2], 0x45);
        EXPECT_EQ(f[3], 0x23);
        EXPECT_EQ(peer.Read(20), -1) << "no bytes beyond the address";
    }
}

TEST_F(FrameTest, PrimitiveRetriesOnNackButStopsAtOnceOnAckOutOfSequence) {
    link.ExpectedIndex = 3;
    // A NACK, then the ACK: two frames, success.
    std::thread far([&] {
        peer.ReadFrame();
        peer.Send({PtyPeer::Ack(3, false)});
        peer.ReadFrame();
        peer.Send({PtyPeer::Ack(4)});
    });
    EXPECT_EQ(link.SetAddress(0x100), 0);
    far.join();

    // ACK out of sequence: the primitive fails after one frame.
    peer.AnswerNext({PtyPeer::Ack(9)});
    EXPECT_EQ(link.SetAddress(0x100), 1);
    EXPECT_EQ(peer.Heard().at(0).size(), 6u);
    EXPECT_TRUE(peer.ReadFrame(100).empty());
    EXPECT_EQ(link.ExpectedIndex, 9);

    // Three silent attempts, then failure.
    peer.AnswerNext({}, 3);
    EXPECT_EQ(link.ReadBlock(0x200, 16), 1);
    EXPECT_EQ(peer.Heard().size(), 3u) << "three attempts of the address";
    EXPECT_TRUE(peer.ReadFrame(100).empty()) << "and none further";
}

TEST_F(FrameTest, ProbeAcceptsAnAckThatRepeatsTheCurrentIndex) {
    link.ExpectedIndex = 6;
    peer.AnswerNext({PtyPeer::Ack(6)});
    EXPECT_EQ(link.ProbeLink(), 0);
    EXPECT_EQ(peer.Heard(), (std::vector<Bytes>{{0xBF}}));
    EXPECT_EQ(link.ExpectedIndex, 6);
    // A unit that moved on is not the same conversation.
    peer.AnswerNext({PtyPeer::Ack(9)}, 2);
    EXPECT_EQ(link.ProbeLink(), 1);
    EXPECT_EQ(peer.Heard().size(), 2u);
    // Silence: two attention bytes, then failure.
    peer.AnswerNext({}, 2);
    EXPECT_EQ(link.ProbeLink(), 1);
    EXPECT_EQ(peer.Heard(), (std::vector<Bytes>{{0xBF}, {0xBF}}));
    EXPECT_EQ(peer.Read(100), -1);
}

// The handshake of a unit just powered on, when beacons meet the attention byte.
TEST_F(FrameTest, HandshakeAnswersPiledUpBeaconsOnceAndSkipsOneInFlight) {
    // Beacons that piled up while the tool was held up: one handshake answers them all.
    peer.Send({0xEF, 0xEF, 0xEF, 0xEF, 0xEF});
    while (peer.PendingAtTool() < 5) std::this_thread::yield();
    std::thread far([&] {
        EXPECT_EQ(peer.ReadFrame(), (Bytes{0xBF}));
        EXPECT_EQ(peer.ReadFrame(), (Bytes{0x00, 0x01, 0x00, 0xB3, 0x1B}));
        // A beacon sent before the unit saw the attention byte, then the hello's answer.
        peer.Send({0xEF, PtyPeer::Ack(1)});
        EXPECT_EQ(peer.ReadFrame().at(0), cmdIdentify);
        peer.Send(DataFrame(2, {0x3F}, cmdIdentify));
    });
    int connected = 0;
    for (int pass = 0; pass < 10 && !connected; ++pass) connected = link.ConnectStep();
    EXPECT_EQ(connected, 1) << link.LinkMessage;
    EXPECT_EQ(link.ExpectedIndex, 1);
    EXPECT_EQ(link.ReadTimeout(), 500);
    EXPECT_EQ(link.SendCommand(cmdIdentify), lsOk) << link.LinkMessage;
    EXPECT_EQ(link.ReceiveData[0], 0x3F);
    far.join();
    EXPECT_EQ(peer.Read(50), -1) << "one attention byte and one hello, nothing more";
}

TEST_F(FrameTest, AVanishedPortEndsTheExchangeAtOnce) {
    link.SetReadTimeout(60000); // waiting it out would hang the test
    std::thread far([&] {
        peer.ReadFrame();
        peer.Send({0x01, 0x02}); // half an answer, then the port goes
        peer.Close();
    });
    EXPECT_EQ(link.SendCommand(cmdIdentify), lsPortGone);
    far.join();
    EXPECT_EQ(std::string(link.LinkMessage).rfind("<port gone>", 0), 0u) << link.LinkMessage;
    EXPECT_TRUE(link.Gone());
    EXPECT_EQ(link.SetAddress(0x100), 1) << "no retries on a port that is gone";
    EXPECT_EQ(link.SendCommand(cmdIdentify), lsPortGone) << "writes report it too";
}

} // namespace
