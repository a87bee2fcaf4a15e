// The serial port layer on a pseudo-terminal: what one read can tell apart.
#include "PtyPeer.h"
#include "platform/SerialPort.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using platform::ReadResult;
using platform::SerialPort;
using platform::WriteResult;

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(port.Open(peer.Path())) << port.Error();
        ASSERT_TRUE(port.ApplyLine(57600));
    }
    PtyPeer peer;
    SerialPort port;
};

TEST_F(SerialPortTest, AByteATimeOutOrAPortThatIsGone) {
    uint8_t b = 0;
    port.SetReadTimeout(20);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Timeout);

    peer.Send({0x5A, 0xA5});
    while (peer.PendingAtTool() < 2) std::this_thread::yield();
    // No time left at all: what has arrived is still taken before giving up.
    port.SetReadTimeout(0);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Byte);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Byte);
    EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Timeout);

    // Waiting the time-out out would hang the test: a vanished port is told at once.
    port.SetReadTimeout(60000);
    std::thread far([&] {
        peer.ReadN(1);
        peer.Close();
    });
    EXPECT_EQ(port.WriteByte(0x11), WriteResult::Done);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Gone);
    far.join();
    EXPECT_FALSE(port.Error().empty());
    EXPECT_EQ(port.ReadByte(b), ReadResult::Gone) << "and stays gone";
    EXPECT_EQ(port.WriteByte(0x11), WriteResult::Gone) << "writes report it too";
}

TEST_F(SerialPortTest, StaleBytesAreDroppedAndNamed) {
    peer.Send({1, 2, 3});
    while (peer.PendingAtTool() < 3) std::this_thread::yield();
    uint8_t b = 0;
    port.SetReadTimeout(100);
    ASSERT_EQ(port.ReadByte(b), ReadResult::Byte); // the rest now waits in the port's own buffer
    std::vector<uint8_t> dropped;
    EXPECT_EQ(port.DiscardPending(&dropped), 2u);
    EXPECT_EQ(dropped, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(port.DiscardPending(), 0u);
    port.SetReadTimeout(20);
    EXPECT_EQ(port.ReadByte(b), ReadResult::Timeout);
}

TEST(SerialPortOpenTest, APortHeldByAnotherIsRefused) {
    PtyPeer peer;
    SerialPort first, second;
    ASSERT_TRUE(first.Open(peer.Path()));
    EXPECT_FALSE(second.Open(peer.Path()));
    EXPECT_FALSE(second.Error().empty());
    first.Close();
    EXPECT_TRUE(second.Open(peer.Path())) << second.Error();
}

} // namespace
